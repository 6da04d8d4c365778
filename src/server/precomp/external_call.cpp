// ExternalCall: a read-only call of a contract at a block through the node's own JSON-RPC endpoint, then a
// constant answer. The call is bounded in time and in the number of calls in flight (nesting included): a
// client's call waits its turn for a place (external_call_slots.hpp).
#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "eth/common/bigint.hpp"
#include "eth/common/boundary.hpp"
#include "eth/common/deadline_timer.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/nesting.hpp"
#include "eth/net/http_client.hpp"
#include "eth/vm/host.hpp"
#include "src/server/precomp/external_call_slots.hpp"
#include "src/server/precomp/precomp.hpp"

namespace vyn::server::precomp {

namespace {

using eth::fail;

// The endpoint's answer is an eth_call result whose data the call never returns: a few megabytes are more
// than any real one needs.
constexpr size_t kMaxReplyBytes = 4 << 20;

// How long every place may be held by calls back into this process, none freed, while a call waits before the
// waiting call is taken for one nested in them and refused (at most half the call's own time limit, so that
// it ends before its ancestors' calls run out of time).
constexpr std::chrono::milliseconds kStallLimit{1000};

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

// The JSON-RPC code of the node's eth_call when running the call failed.
constexpr int kServerError = -32000;

// Whether an error answer is the failure of the call's own execution, as the node's eth_call words it: the
// server error code with the text of the status the call ended in (a revert, running out of gas, an invalid
// instruction...). An abort is none of them: the call was stopped (its time limit, the node's stop) or the
// machine under it failed. Every other answer (another code: the method is absent or not enabled, the server
// is busy, the answer too large, our request refused; or another text: the node is stopping, the block is
// not known there) is about the endpoint, not the call.
bool isCallsOwnFailure(int code, std::string_view message) {
  static const std::set<std::string_view> kTexts = [] {
    std::set<std::string_view> out;
    const auto unknown = eth::vm::statusText(eth::vm::Status(std::numeric_limits<uint8_t>::max()));
    for (int s = 0; s <= std::numeric_limits<uint8_t>::max(); ++s) {
      const auto st = eth::vm::Status(s);
      if (st == eth::vm::Status::Success || st == eth::vm::Status::Aborted) continue;
      if (auto t = eth::vm::statusText(st); t != unknown) out.insert(t);
    }
    return out;
  }();
  return code == kServerError && kTexts.contains(message);
}

// Reads the endpoint's answer to eth_call: the call's error (the node's message and code) when it failed.
// Only a JSON-RPC 2.0 answer to this request (id 1), with HTTP status 200, holding hex data or the failure of
// the call's own execution, is the call's answer; everything else is a machine fault.
eth::Result<void> readReply(const std::string& out, long status) {
  if (!eth::jsonDepthWithin(out)) return machine(eth::Error("invalid JSON-RPC reply: " + eth::nestingError()));
  auto reply = nlohmann::json::parse(out, nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    return machine(eth::Error(status != 200 ? std::to_string(status) + " " + out : "invalid JSON-RPC reply"));
  // Every field read is checked for its type first: a reply of another shape fails the call, it never throws.
  auto bad = [](std::string why) { return machine(eth::Error("invalid JSON-RPC reply" + why)); };
  if (auto v = reply.find("jsonrpc"); v == reply.end() || *v != "2.0") return bad(": not JSON-RPC 2.0");
  if (auto id = reply.find("id"); id == reply.end() || !id->is_number_integer() || *id != 1)
    return bad(": not the answer to this call");
  auto result = reply.find("result");
  if (auto e = reply.find("error"); e != reply.end() && !e->is_null()) {
    if (!e->is_object()) return bad(": error is not an object");
    if (result != reply.end() && !result->is_null()) return bad(": both a result and an error");
    std::string msg = "external call failed";
    if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
      if (!m->is_string()) return bad(": error message is not a string");
      msg = m->get_ref<const std::string&>();
    }
    int code = 0;
    if (auto c = e->find("code"); c != e->end() && !c->is_null()) {
      if (!codeOf(*c, code)) return bad(": error code is not a 32-bit integer");
    }
    if (auto d = e->find("data"); d != e->end() && !d->is_null() && !isHexData(*d))
      return bad(": error data is not hex data");
    if (status != 200 || !isCallsOwnFailure(code, msg)) return machine(eth::Error(std::move(msg), code));
    return fail(std::move(msg), code);
  }
  if (result == reply.end()) return bad("");
  if (!isHexData(*result)) return bad(": result is not hex data");
  if (status != 200) return machine(eth::Error(std::to_string(status) + " " + out));
  return {};
}

// eth_call of {to, data} at the block; the call's error (the node's message) when its execution fails. A
// failure to reach the endpoint or to read its answer, and an answer about the endpoint rather than the call,
// are ErrorKind::MachineFault: the same input may well succeed on another machine or later.
eth::Result<void> callAt(const std::string& url, std::chrono::milliseconds timeout, const eth::Address& to,
                         eth::BytesView data, nlohmann::json block) {
  nlohmann::json req = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "eth_call"},
                        {"params", nlohmann::json::array({nlohmann::json{{"to", eth::toHex0x(to.view())},
                                                                         {"data", eth::toHex0x(data)}},
                                                          std::move(block)})}};
  const std::string body = req.dump();
  eth::net::Request post{.method = "POST", .url = url, .headers = {"Content-Type: application/json"}, .body = body};
  post.protocols.clear();
  post.maxReplyBytes = kMaxReplyBytes;
  post.timeout = timeout;
  post.connectTimeout = timeout;
  auto reply = eth::net::fetch(post);
  if (!reply) {
    switch (reply.error().why) {
      // The unit's abort or deadline, or the process's stop of every transfer: this moment's doing, never a
      // verdict on the call, whatever the transaction's own flag says.
      case eth::net::Why::Aborted:
      case eth::net::Why::Stopped: return fail(eth::ErrorKind::Stopped, "external call aborted");
      // An answer past what this client reads: the call's output may be larger than any endpoint sends whole,
      // so what it gives is unknown here.
      case eth::net::Why::TooLarge:
        return machine(eth::Error("invalid JSON-RPC reply: larger than " + std::to_string(kMaxReplyBytes) + " bytes"));
      default: return machine(eth::Error("Post \"" + url + "\": " + reply.error().text));
    }
  }
  return readReply(reply->body, reply->status);
}

// The block number the input names (bytes 96 to 99, big-endian).
uint32_t blockOf(eth::BytesView in) {
  return uint32_t(in[96]) << 24 | uint32_t(in[97]) << 16 | uint32_t(in[98]) << 8 | uint32_t(in[99]);
}

constexpr size_t kMinInput = 100;

// What keeps an input from being sent at all.
eth::Result<void> refused(eth::BytesView in) {
  if (in.size() < kMinInput) return fail("invalid function invocation: bad input length or bad signature");
  return {};
}

}  // namespace

eth::Result<eth::Bytes> ExternalCall::Run(eth::BytesView in) const {
  if (auto r = refused(in); !r) return std::unexpected(r.error());
  return call(in, "0x" + eth::BigInt(uint64_t(blockOf(in))).toHex());
}

eth::Result<eth::Bytes> ExternalCall::RunIn(eth::BytesView in, eth::vm::Host& host) const {
  if (auto r = refused(in); !r) return std::unexpected(r.error());
  // The block of the chain the execution runs on, never the canonical one of that number: a block of a side
  // branch reads the branch as its builder did. A number past the block the execution stands on, a chain not
  // all there, or the walk stopped: no verdict, whatever the endpoint would say.
  auto block = host.ancestorHash(blockOf(in));
  if (!block) {
    if (block.error().is(eth::ErrorKind::Stopped)) return std::unexpected(block.error());
    return machine(eth::Error("external call: " + block.error().message));
  }
  return call(in, nlohmann::json{{"blockHash", block->hex()}, {"requireCanonical", false}});
}

eth::Result<eth::Bytes> ExternalCall::call(eth::BytesView in, const nlohmann::json& block) const {
  eth::Address target = eth::BytesToAddress(in.subspan(48, 20));
  {
    auto slot = CallSlot::take(MaxInFlight, Endpoint, std::min<std::chrono::milliseconds>(kStallLimit, Timeout / 2));
    if (!slot) return std::unexpected(slot.error());
    if (auto ok = callAt(Endpoint, Timeout, target, in.subspan(kMinInput), block); !ok)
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
