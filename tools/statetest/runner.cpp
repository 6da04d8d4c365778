/*
 * Executes Ethereum state-test fixtures against the EVM and compares the resulting state root and
 * logs hash with the expected ones. runPaths gathers files and shares them among worker threads;
 * runFile parses one file and calls runVector for each post entry of the chosen fork. Each
 * runVector call builds its own in-memory database, so entries cannot affect one another. Results
 * travel upward as Summary values, which are merged only after the workers have joined.
 */
#include "tools/statetest/runner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/core/state_transition.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/db/kv.hpp"
#include "eth/state/statedb.hpp"
#include "eth/vm/evm.hpp"
#include "eth/vm/opcodes.hpp"

namespace vyn::tools::statetest {

namespace fs = std::filesystem;
using nlohmann::json;

// A function-local static is initialised once even when several workers call this at the same
// time. The list is empty, so only Options::exclude skips anything at present.
const std::vector<std::pair<std::string, std::string>>& skipList() {
  static const std::vector<std::pair<std::string, std::string>> kSkips = {};
  return kSkips;
}

namespace {

// A number of the fixtures: hex with "0x" (possibly "0x:bigint 0x..."), or decimal. nullopt when it does not
// fit 256 bits.
std::optional<eth::uint256> parseNumber(const json& j) {
  // Negative or fractional JSON numbers do not match here; they reach get<std::string>(), which
  // throws, and runFile records the entry as failed.
  if (j.is_number_unsigned()) return eth::uint256(j.get<uint64_t>());
  std::string s = j.get<std::string>();
  // This marker itself begins with "0x", so it must go before the hex test below.
  if (s.starts_with("0x:bigint ")) s = s.substr(10);
  if (s.starts_with("0x") || s.starts_with("0X")) {
    std::string digits = s.substr(2);
    // Zero padding is dropped before conversion: "0x00ff" becomes "ff", while "0x" and "0x00" both
    // become "0".
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    return eth::uint256::fromHex(digits);
  }
  return eth::uint256::fromDecimal(s);
}

// A ":raw " marker is removed before decoding, so ":raw 0x1234" yields two bytes. Text that
// fromHex0x rejects yields empty bytes, not an error.
eth::Bytes parseData(const json& j) {
  std::string s = j.get<std::string>();
  if (s.starts_with(":raw ")) s = s.substr(5);
  auto b = eth::fromHex0x(s);
  return b ? *b : eth::Bytes{};
}

eth::Hash testBlockHash(uint64_t n) { return eth::keccak256(std::to_string(n)); }

// The message is filled only when ok is false.
struct VectorResult {
  bool ok = true;
  std::string message;
};

// Runs one post entry of one test.
// Prints one line per instruction: depth, pc, name, gas before it, stack height and top.
class StderrTracer final : public eth::vm::Tracer {
 public:
  void onStep(const eth::vm::Step& s) override {
    // The temporary strings live until fprintf returns, which keeps the c_str() pointers valid
    // during the call.
    std::fprintf(stderr, "d=%d pc=%llu %s gas=%lld h=%zu top=%s\n", s.depth, (unsigned long long)s.pc,
                 std::string(eth::vm::opName(s.op)).c_str(), (long long)s.gas, s.stack.size(),
                 s.stack.empty() ? "-" : s.stack.back().toHex().c_str());
  }
  void onEnd(const eth::vm::ExecResult& r, int depth) override {
    std::fprintf(stderr, "d=%d end %s gasLeft=%lld\n", depth, std::string(eth::vm::statusText(r.status)).c_str(),
                 (long long)r.gasLeft);
  }
};

// Builds the pre-state, assembles the message that post["indexes"] selects, applies it and
// compares the outcome. A rejected transaction is not a failure in itself: the hashes are still
// compared, since a vector may expect the rejection.
VectorResult runVector(const json& tc, const json& post, eth::vm::Rules rules, bool trace) {
  eth::db::MemoryDB store;
  auto initial = eth::state::StateDB::open(&store);
  for (auto& [addrText, acc] : tc["pre"].items()) {
    eth::Address a = eth::HexToAddress(addrText);
    initial->setBalance(a, parseNumber(acc["balance"]).value_or(eth::uint256()));
    initial->setNonce(a, parseNumber(acc["nonce"]).value_or(eth::uint256()).low64());
    eth::Bytes code = parseData(acc["code"]);
    if (!code.empty()) initial->setCode(a, std::move(code));
    for (auto& [k, v] : acc["storage"].items()) initial->setState(a, *parseNumber(json(k)), *parseNumber(v));
  }
  auto preRoot = initial->commit(false);
  if (!preRoot) return {false, "pre-state: " + preRoot.error().message};
  // The transaction runs on a second StateDB opened at the committed root, so it starts from
  // stored state and not from the setup's pending writes.
  auto st = eth::state::StateDB::open(&store, *preRoot);
  if (!st) return {false, "pre-state: " + st.error().message};

  const json& env = tc["env"];
  const json& tx = tc["transaction"];
  // The transaction holds lists of data, gas limits and values, and the indexes pick one of each:
  // data 1, gas 0, value 2 means data[1], gasLimit[0], value[2].
  const json& idx = post["indexes"];

  eth::core::Message msg;
  bool validFields = true;
  if (tx.contains("sender")) {
    msg.from = eth::HexToAddress(tx["sender"].get<std::string>());
  } else {
    auto key = eth::PrivateKey::fromHex(tx["secretKey"].get<std::string>().substr(2));
    if (!key) return {false, "secret key: " + key.error().message};
    msg.from = key->address();
  }
  if (tx.contains("to") && !tx["to"].get<std::string>().empty()) msg.to = eth::HexToAddress(tx["to"].get<std::string>());
  auto nonce = parseNumber(tx["nonce"]);
  // Fee-market transactions carry no gasPrice; the default lets them get as far as the typed check
  // below.
  auto gasPrice = parseNumber(tx.value("gasPrice", json("0x00")));
  auto gasLimit = parseNumber(tx["gasLimit"][idx["gas"].get<size_t>()]);
  auto value = parseNumber(tx["value"][idx["value"].get<size_t>()]);
  msg.data = parseData(tx["data"][idx["data"].get<size_t>()]);
  // Nonce and gas limit must fit 64 bits before low64() is used, or 2^64+1 would pass as 1. Price
  // and value may use all 256 bits.
  validFields = nonce && gasPrice && gasLimit && value && nonce->fitsU64() && gasLimit->fitsU64();
  if (validFields) {
    msg.nonce = nonce->low64();
    msg.gasPrice = *gasPrice;
    msg.gasLimit = gasLimit->low64();
    msg.value = *value;
  }
  // Typed transactions (access lists, fee markets, blobs) do not exist under these rules.
  bool typed = tx.contains("maxFeePerGas") || tx.contains("blobVersionedHashes");
  if (tx.contains("accessLists")) {
    auto& lists = tx["accessLists"];
    size_t d = idx["data"].get<size_t>();
    // Access lists run parallel to the data list, and a null entry leaves that data index untyped.
    if (lists.is_array() && d < lists.size() && !lists[d].is_null()) typed = true;
  }
  if (post.contains("txbytes")) {
    auto raw = eth::fromHex0x(post["txbytes"].get<std::string>());
    // A legacy transaction is an RLP list, whose first byte is at least 0xc0; a typed envelope
    // starts with its type byte, such as 0x01.
    if (raw && !raw->empty() && (*raw)[0] < 0x80) typed = true;
  }

  eth::vm::TxContext ctx;
  ctx.origin = msg.from;
  ctx.gasPrice = msg.gasPrice;
  ctx.coinbase = eth::HexToAddress(env["currentCoinbase"].get<std::string>());
  ctx.number = parseNumber(env["currentNumber"]).value_or(eth::uint256()).low64();
  ctx.timestamp = parseNumber(env["currentTimestamp"]).value_or(eth::uint256()).low64();
  auto blockGas = parseNumber(env["currentGasLimit"]).value_or(eth::uint256());
  // A block gas limit beyond 64 bits is capped at the maximum instead of being truncated to its
  // low bits.
  ctx.gasLimit = blockGas.fitsU64() ? blockGas.low64() : UINT64_MAX;
  ctx.difficulty = parseNumber(env.value("currentDifficulty", json("0x00"))).value_or(eth::uint256());
  ctx.chainId = 1;

  eth::vm::Evm evm(*st, rules, ctx, testBlockHash);
  StderrTracer tracer;
  if (trace) evm.setTracer(&tracer);
  std::string applied = "applied";
  // Otherwise the message is never applied, and the root below is computed from the pre-state plus
  // the coinbase touch.
  if (validFields && !typed) {
    eth::core::GasPool pool(ctx.gasLimit);
    auto r = eth::core::applyMessage(evm, msg, pool);
    if (!r) applied = "invalid: " + r.error().message;
  } else {
    applied = typed ? "invalid: typed transaction" : "invalid: field out of range";
  }
  // The block rewards nothing here, but the coinbase is touched as block processing would.
  st->addBalance(ctx.coinbase, eth::uint256());
  // Spurious Dragon introduced the removal of touched empty accounts, so the flag follows the rule
  // set; it decides whether a coinbase touched with zero stays in the root.
  eth::Hash root = st->intermediateRoot(rules >= eth::vm::Rules::SpuriousDragon);
  eth::Hash logs = eth::core::logsHash(st->logs());

  VectorResult res;
  std::string wantRoot = post["hash"].get<std::string>();
  std::string wantLogs = post["logs"].get<std::string>();
  if (root.hex() != wantRoot) {
    res.ok = false;
    res.message = "state root " + root.hex() + " want " + wantRoot;
  }
  if (logs.hex() != wantLogs) {
    res.ok = false;
    res.message += (res.message.empty() ? "" : "; ") + std::string("logs ") + logs.hex() + " want " + wantLogs;
  }
  if (st->error()) {
    res.ok = false;
    res.message += "; state error: " + st->error()->message;
  }
  // Tells whether a mismatch came from an executed transaction or from a rejected one.
  if (!res.ok) res.message += " (" + applied + ")";
  return res;
}

// Entries of opts.exclude must equal the whole name, while skipList() entries match as suffixes,
// so a path relative to the suite matches under any root. The exclude list is searched first and
// its reason wins; why is written only on a match.
bool skippedName(const std::string& name, std::string* why, const Options& opts) {
  for (const auto& [n, reason] : opts.exclude) {
    if (name == n) {
      *why = reason;
      return true;
    }
  }
  for (const auto& [n, reason] : skipList()) {
    if (name.ends_with(n)) {
      *why = reason;
      return true;
    }
  }
  return false;
}

void merge(Summary& into, Summary&& s) {
  into.passed += s.passed;
  into.failed += s.failed;
  for (auto& f : s.failures) into.failures.push_back(std::move(f));
  for (auto& k : s.skipped) into.skipped.push_back(std::move(k));
}

}  // namespace

// Each failure adds one to failed and one line to failures, so the two stay in step. An unknown
// fork is reported once per file, before the skip lists are consulted.
Summary runFile(const fs::path& file, const Options& opts) {
  Summary sum;
  const auto rules = eth::vm::parseRules(opts.fork);
  if (!rules) {
    ++sum.failed;
    sum.failures.push_back("unknown rule set " + opts.fork);
    return sum;
  }
  std::string why;
  if (skippedName(file.generic_string(), &why, opts)) {
    sum.skipped.emplace_back(file.generic_string(), why);
    return sum;
  }
  std::ifstream in(file);
  // Exceptions are turned off, so malformed, empty or unreadable input comes back as a discarded
  // value and counts as one failure.
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    ++sum.failed;
    sum.failures.push_back(file.generic_string() + ": not a JSON object");
    return sum;
  }
  for (auto& [name, tc] : doc.items()) {
    if (skippedName(name, &why, opts)) {
      sum.skipped.emplace_back(name, why);
      continue;
    }
    // Tests with no expectation for this fork are passed over without being counted, not even as
    // skipped.
    if (!tc.contains("post") || !tc["post"].contains(opts.fork)) continue;
    const json& posts = tc["post"][opts.fork];
    for (size_t i = 0; i < posts.size(); ++i) {
      VectorResult r;
      // Catching per entry lets the remaining entries run, and keeps the exception from leaving a
      // worker thread, which would terminate the program.
      try {
        r = runVector(tc, posts[i], *rules, opts.trace);
      } catch (const std::exception& e) {  // malformed fixture JSON
        r = {false, std::string("fixture: ") + e.what()};
      }
      std::string label = file.filename().string() + " " + name + " [" + std::to_string(i) + "]";
      if (r.ok) {
        ++sum.passed;
      } else {
        ++sum.failed;
        sum.failures.push_back(label + ": " + r.message);
      }
    }
  }
  return sum;
}

Summary runPaths(const std::vector<fs::path>& paths, const Options& opts) {
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    // A file named directly is taken whatever its extension; the .json filter applies only inside
    // folders. Paths that are neither file nor folder are ignored, and a file reached twice runs
    // twice.
    if (fs::is_regular_file(p)) {
      files.push_back(p);
      continue;
    }
    if (!fs::is_directory(p)) continue;
    for (const auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // Sized before the threads start, so each worker writes only its own slots and no lock is
  // needed.
  std::vector<Summary> results(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to one worker. Every worker overshoots once to stop:
    // with 3 files and 2 workers, next ends at 5.
    for (size_t i = next++; i < files.size(); i = next++) results[i] = runFile(files[i], opts);
  };
  {
    // The jthreads join when this scope closes, so all results are complete before the merge.
    std::vector<std::jthread> pool;
    // Counting starts at 1 because the calling thread works too: threads = 4 starts three more,
    // and 0 behaves like 1.
    for (unsigned t = 1; t < std::max(1u, opts.threads); ++t) pool.emplace_back(work);
    work();
  }
  Summary all;
  // Merging by slot keeps the report in sorted file order, whichever worker finished first.
  for (auto& r : results) merge(all, std::move(r));
  return all;
}

}  // namespace vyn::tools::statetest
