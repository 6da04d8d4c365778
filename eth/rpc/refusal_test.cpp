// A JSON-RPC answer that finds no room goes out as a refusal that carries each of its requests' ids; what is no
// answer of this server's has none.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "eth/rpc/refusal.hpp"

namespace eth::rpc {
namespace {

const std::string kBusy = "server busy: too many answers waiting to be read";

TEST(Refusal, ARefusedAnswerCarriesItsIds) {
  const struct {
    const char* what;
    std::string answer;
    std::optional<std::string> refused;
  } rows[] = {
      {"a result", R"({"jsonrpc":"2.0","id":7,"result":"xxxx"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":")" + kBusy + "\"}}"},
      {"an error, a string id", R"({"jsonrpc":"2.0","id":"a,b]","error":{"code":-32601,"message":"no"}})",
       R"({"jsonrpc":"2.0","id":"a,b]","error":{"code":-32000,"message":")" + kBusy + "\"}}"},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":")" + kBusy + "\"}}"},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"result":["]}",{"id":9}]}, {"jsonrpc":"2.0","id":"x","result":1}])",
       R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")" + kBusy +
           R"("}},{"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":")" + kBusy + "\"}}]"},
      {"a notification", R"({"jsonrpc":"2.0","method":"eth_subscription","params":{}})", std::nullopt},
      {"a batch cut short", R"([{"jsonrpc":"2.0","id":1,"result":1},)", std::nullopt},
      {"no JSON", "xyz", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(refusedAnswer(row.answer), row.refused) << row.what;
}

}  // namespace
}  // namespace eth::rpc
