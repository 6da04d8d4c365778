#pragma once
// What a connection is answered in place of what the process has no room for, beside the server's error
// answers: a JSON-RPC answer that finds no room in its connection's queue or in the process's send budget is
// replaced by a refusal carrying its request's ids (the connection stays); a stream client dropped is told why.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace eth::rpc {

// The text of a refused answer, and of a connection dropped for a notification that found no room.
inline constexpr std::string_view kSendBusyText = "server busy: too many answers waiting to be read";
// The text of a connection closed for the room its unfinished request wants of the process's read budget.
inline constexpr std::string_view kReadBusyText = "server busy: too many unfinished requests";

// What a stream client dropped for not reading is told.
std::string queueFullText(size_t maxBytes);

// The answer that goes out in place of a JSON-RPC answer (a response, or a batch of them) that found no room:
// kSendBusyText for each of its requests, with each one's id. Nullopt for what is no answer of this server's.
std::optional<std::string> refusedAnswer(std::string_view answer);

// An error answer to no request in particular (id null): what a stream connection is told as it is closed.
std::string connectionError(int code, std::string_view message);

}  // namespace eth::rpc
