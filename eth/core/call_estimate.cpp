#include "eth/core/call_estimate.hpp"

#include <cstring>

#include "eth/common/unit.hpp"

namespace eth::core {
namespace {

constexpr int kServerErrorCode = -32000;
constexpr uint64_t kTxGas = 21000;

uint64_t defaultGas(const CallEnv& env) { return env.gasCap ? env.gasCap : uint64_t(INT64_MAX); }

std::unexpected<Error> abortedRun() { return fail(ErrorKind::Stopped, "execution aborted"); }

// An error of a trial run that is no verdict on the gas tried: the run was stopped, or this machine failed.
bool noVerdict(const Error& e) { return e.is(ErrorKind::Stopped) || e.is(ErrorKind::MachineFault); }

}  // namespace

void sealingSeconds(CallEnv& env, uint64_t parentTime) {
  const uint64_t t = env.block.timestamp;
  env.otherTimestamp = t == parentTime + 1 ? parentTime : t + 1;
}

Result<ExecutionResult> doCall(const state::StateDB& st, const CallEnv& env, const CallArgs& args) {
  state::StateDB copy = st.copy();
  Message msg;
  msg.from = args.from.value_or(Address());
  msg.to = args.to;
  msg.gasLimit = args.gas.value_or(defaultGas(env));
  if (env.gasCap && msg.gasLimit > env.gasCap) msg.gasLimit = env.gasCap;
  if (msg.gasLimit > uint64_t(INT64_MAX)) msg.gasLimit = uint64_t(INT64_MAX);
  msg.gasPrice = args.gasPrice;
  msg.value = args.value;
  msg.data = args.data;
  msg.checkNonce = false;
  vm::TxContext ctx = env.block;
  ctx.origin = msg.from;
  ctx.gasPrice = msg.gasPrice;
  vm::Evm evm(copy, env.rules, ctx, env.blockHash, env.ancestor);
  GasPool pool(UINT64_MAX);
  auto r = applyMessage(evm, msg, pool);
  if (!r) return r;  // the message's own fault, or this machine's
  // A run stopped anywhere (the unit's abort, or a stop that ended a nested contract's wait while the flag stayed
  // down) has no result: the frames above the stopped one saw a failure that was not the call's, and whatever
  // they made of it (a revert, a success) is no answer.
  if (evm.aborted() || unitAborted()) return abortedRun();
  // A creation answers what its init code returned: the code it left at the new address.
  if (r->contractAddress) r->returnData = copy.getCode(*r->contractAddress);
  return r;
}

Result<Bytes> callOutput(const ExecutionResult& r) {
  if (r.status == vm::Status::Success) return r.returnData;
  if (r.status == vm::Status::Revert) return std::unexpected(Error("execution reverted", kServerErrorCode, r.returnData));
  return std::unexpected(Error(std::string(vm::statusText(r.status)), kServerErrorCode));
}

std::optional<std::string> revertReason(BytesView d) {
  // Error(string): selector 08c379a0, offset word, length word, text.
  static constexpr uint8_t kSelector[4] = {0x08, 0xc3, 0x79, 0xa0};
  if (d.size() < 4 + 64 || std::memcmp(d.data(), kSelector, 4) != 0) return std::nullopt;
  uint256 off = uint256::load32(d.data() + 4);
  if (!off.fitsU64() || off.w[0] > d.size() - 4 - 32) return std::nullopt;
  uint256 len = uint256::load32(d.data() + 4 + off.w[0]);
  uint64_t start = 4 + off.w[0] + 32;
  if (!len.fitsU64() || len.w[0] > d.size() - start) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(d.data() + start), len.w[0]);
}

namespace {

// The least gas in (lo, hi] with which the call succeeds in env's second, hi when none below it does.
Result<uint64_t> search(const state::StateDB& st, const CallEnv& env, const CallArgs& args, uint64_t lo, uint64_t hi,
                        uint64_t cap) {
  CallArgs trial = args;
  auto run = [&](uint64_t gas) {
    trial.gas = gas;
    return doCall(st, env, trial);
  };
  while (lo + 1 < hi) {
    if (unitAborted()) return abortedRun();
    uint64_t mid = lo + (hi - lo) / 2;
    auto r = run(mid);
    if (!r && noVerdict(r.error())) return std::unexpected(r.error());
    if (!r || r->failed())
      lo = mid;
    else
      hi = mid;
  }
  if (unitAborted()) return abortedRun();
  if (hi == cap) {
    auto r = run(hi);
    if (!r) return std::unexpected(r.error());
    if (r->status == vm::Status::Revert)
      return std::unexpected(Error("execution reverted", kServerErrorCode, r->returnData));
    if (r->failed())
      return std::unexpected(Error("gas required exceeds allowance (" + std::to_string(cap) + ")", kServerErrorCode));
  }
  return hi;
}

}  // namespace

Result<uint64_t> estimateGas(const state::StateDB& st, const CallEnv& env, const CallArgs& args) {
  uint64_t lo = kTxGas - 1;
  uint64_t hi = args.gas && *args.gas >= kTxGas ? *args.gas : env.block.gasLimit;
  if (hi < kTxGas) hi = defaultGas(env);
  // A paying sender can buy no more gas than its balance allows, and no transaction with less than the
  // least any transaction needs.
  if (!args.gasPrice.isZero()) {
    state::StateDB probe = st.copy();
    uint256 balance = probe.getBalance(args.from.value_or(Address()));
    if (balance < args.value) return fail(kErrInsufficientFunds);
    uint256 allowance = (balance - args.value) / args.gasPrice;
    if (allowance.fitsU64() && allowance.w[0] < hi) hi = allowance.w[0];
    if (hi < kTxGas) return fail(kErrInsufficientFunds);
  }
  if (env.gasCap && hi > env.gasCap) hi = env.gasCap;
  const uint64_t cap = hi;

  auto gas = search(st, env, args, lo, hi, cap);
  if (!gas || !env.otherTimestamp || *env.otherTimestamp == env.block.timestamp) return gas;
  // The same in the other second the block may be sealed in: from what the first found, up.
  CallEnv other = env;
  other.block.timestamp = *env.otherTimestamp;
  other.otherTimestamp.reset();
  CallArgs check = args;
  check.gas = *gas;
  auto r = doCall(st, other, check);
  if (!r && noVerdict(r.error())) return std::unexpected(r.error());
  if (r && !r->failed()) return gas;
  if (*gas == cap) return gas;
  auto again = search(st, other, args, *gas, cap, cap);
  if (!again && !noVerdict(again.error())) return gas;  // fails there whatever the gas
  return again;
}

}  // namespace eth::core
