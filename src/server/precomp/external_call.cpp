// ExternalCall: a read-only call of a contract at a block through the node's own JSON-RPC endpoint, then a
// constant answer. The call is bounded in time and in the number of calls in flight (nesting included).
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "eth/common/bigint.hpp"
#include "eth/common/boundary.hpp"
#include "eth/common/chain_work.hpp"
#include "eth/common/deadline_timer.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/nesting.hpp"
#include "eth/net/http_client.hpp"
#include "src/server/precomp/precomp.hpp"

namespace vyn::server::precomp {

namespace {

using eth::fail;

// Calls in flight, counted apart for the chain's own work (blocks built and imported) and for everyone else
// (clients' calls): a client can use up only its own side.
std::atomic<int> gInFlight[2]{0, 0};

struct Slot {
  std::atomic<int>& count;
  bool ok;
  explicit Slot(int max) : count(gInFlight[eth::onChainWork() ? 1 : 0]), ok(count.fetch_add(1) < max) {}
  ~Slot() { count.fetch_sub(1); }
};

// The endpoint's answer is an eth_call result whose data the call never returns: a few megabytes are more
// than any real one needs.
constexpr size_t kMaxReplyBytes = 4 << 20;

// A JSON-RPC error code: an integer within 32 bits.
bool codeOf(const nlohmann::json& j, int& out) {
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > uint64_t(std::numeric_limits<int>::max())) return false;
  } else if (!j.is_number_integer()) {
    return false;
  }
  const int64_t v = j.get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = int(v);
  return true;
}

// The result of eth_call: a text of "0x" and an even number of hex digits.
bool isHexData(const nlohmann::json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || s.size() % 2 != 0) return false;
  return std::all_of(s.begin() + 2, s.end(), [](char c) { return eth::hexDigit(c) >= 0; });
}

// A failure of the way to the endpoint or of the machine behind it, not of the call: what the call would
// give is unknown here. The text stays as it was; only the kind says so.
std::unexpected<eth::Error> machine(eth::Error e) {
  e.kind = eth::ErrorKind::MachineFault;
  return std::unexpected(std::move(e));
}

// An error answer that tells of the endpoint's machine rather than of the call: the call ran out of its time
// or was stopped, the server is stopped or full, a handler failed inside, or the callee's own machine failed.
bool isMachineAnswer(int code, std::string_view message) {
  constexpr int kInternalError = -32603, kServerBusy = -32005;
  if (code == kInternalError || code == kServerBusy) return true;
  for (std::string_view head : {"execution aborted", "machine failure", "server stopped", "server busy",
                                "blockchain is stopped", "external call aborted"})
    if (message.starts_with(head)) return true;
  return false;
}

// Reads the endpoint's answer to eth_call: the call's error (the node's message and code) when it failed.
// Every answer that is not a JSON-RPC response of the expected shape, and every answer with an HTTP status
// other than 200, is a machine fault.
eth::Result<void> readReply(const std::string& out, long status) {
  if (!eth::jsonDepthWithin(out)) return machine(eth::Error("invalid JSON-RPC reply: " + eth::nestingError()));
  auto reply = nlohmann::json::parse(out, nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    return machine(eth::Error(status != 200 ? std::to_string(status) + " " + out : "invalid JSON-RPC reply"));
  // Every field read is checked for its type first: a reply of another shape fails the call, it never throws.
  auto bad = [](std::string why) { return machine(eth::Error("invalid JSON-RPC reply" + why)); };
  if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) {
    if (!e->is_object()) return bad(": error is not an object");
    std::string msg = "external call failed";
    if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
      if (!m->is_string()) return bad(": error message is not a string");
      msg = m->get_ref<const std::string&>();
    }
    int code = 0;
    if (auto c = e->find("code"); c != e->end() && !c->is_null()) {
      if (!codeOf(*c, code)) return bad(": error code is not a 32-bit integer");
    }
    if (status != 200 || isMachineAnswer(code, msg)) return machine(eth::Error(std::move(msg), code));
    return fail(std::move(msg), code);
  }
  auto result = reply.find("result");
  if (result == reply.end()) return bad("");
  if (!isHexData(*result)) return bad(": result is not hex data");
  if (status != 200) return machine(eth::Error(std::to_string(status) + " " + out));
  return {};
}

// eth_call of {to, data} at the block; the call's error (the node's message) when it fails. A failure to
// reach the endpoint or to read its answer, and an answer of the endpoint's own trouble, are
// ErrorKind::MachineFault: the same input may well succeed on another machine or later.
eth::Result<void> callAt(const std::string& url, std::chrono::milliseconds timeout, const eth::Address& to,
                         eth::BytesView data, uint32_t block, const std::atomic<bool>& abort) {
  nlohmann::json req = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "eth_call"},
                        {"params", nlohmann::json::array({nlohmann::json{{"to", eth::toHex0x(to.view())},
                                                                         {"data", eth::toHex0x(data)}},
                                                          "0x" + eth::BigInt(uint64_t(block)).toHex()})}};
  const std::string body = req.dump();
  eth::net::Request post{.method = "POST", .url = url, .headers = {"Content-Type: application/json"}, .body = body};
  // A block's call of the node's own endpoint stays the chain's work there (no client load can refuse it).
  if (eth::onChainWork())
    if (auto own = eth::chainWorkHeaderFor(url)) post.headers.push_back(std::move(*own));
  post.protocols.clear();
  post.maxReplyBytes = kMaxReplyBytes;
  post.timeout = timeout;
  post.connectTimeout = timeout;
  // In a block being built and in a client's call the flag is the unit's: its stop token wakes the wait.
  post.abort = &abort;
  auto reply = eth::net::fetch(post);
  if (!reply) {
    switch (reply.error().why) {
      // The unit's abort or deadline, or the process's stop of every transfer: this moment's doing, never a
      // verdict on the call, whatever the transaction's own flag says.
      case eth::net::Why::Aborted:
      case eth::net::Why::Stopped: return fail(eth::ErrorKind::Stopped, "external call aborted");
      // The answer's size follows from the call's own output: the same on every node.
      case eth::net::Why::TooLarge:
        return fail("invalid JSON-RPC reply: larger than " + std::to_string(kMaxReplyBytes) + " bytes");
      default: return machine(eth::Error("Post \"" + url + "\": " + reply.error().text));
    }
  }
  return readReply(reply->body, reply->status);
}

}  // namespace

eth::Result<eth::Bytes> ExternalCall::Run(eth::BytesView in) const {
  static const std::atomic<bool> kNever{false};
  return RunWithAbort(in, kNever);
}

eth::Result<eth::Bytes> ExternalCall::RunWithAbort(eth::BytesView in, const std::atomic<bool>& abort) const {
  // It waits on the node's endpoint: never on a thread that serves connections. There the attempt is
  // abandoned (its flag is raised) and the call runs again on a worker.
  if (!eth::mayWaitOnOutside()) return fail(eth::ErrorKind::Stopped, "external call: not run on a connection's thread");
  if (in.size() < 100) return fail("invalid function invocation: bad input length or bad signature");
  eth::Address target = eth::BytesToAddress(in.subspan(48, 20));
  uint32_t block = uint32_t(in[96]) << 24 | uint32_t(in[97]) << 16 | uint32_t(in[98]) << 8 | uint32_t(in[99]);
  {
    Slot slot(MaxInFlight);
    // How many run at once depends on this machine's other work, not on the input alone.
    if (!slot.ok)
      return fail(eth::ErrorKind::MachineFault, "external call refused: too many external calls in flight (nested or concurrent)");
    if (auto ok = callAt(Endpoint, Timeout, target, in.subspan(100), block, abort); !ok)
      return std::unexpected(ok.error());
  }
  const auto& sel = selectors();
  auto is = [&](const std::array<uint8_t, 4>& s) { return std::equal(s.begin(), s.end(), in.begin()); };
  // The target call succeeded; the answer is the constant 100.
  if (is(sel.callString)) return TextResult("100", 2);
  if (is(sel.callUint)) {
    std::array<uint8_t, 32> w{};
    w[31] = 100;
    return NumberResult(w);
  }
  if (is(sel.callAddress)) return fail("invalid map type for getAddress");
  return fail("should not happen - signatures are checked in isValidSig");
}

}  // namespace vyn::server::precomp
