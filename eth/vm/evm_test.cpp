#include "eth/vm/evm.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <thread>
#include <pthread.h>

#include "eth/common/boundary.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/common/stack.hpp"
#include "eth/common/unit.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/types/contract_address.hpp"
#include "eth/vm/bytecode.hpp"

namespace eth::vm {
namespace {

Address addr(uint8_t b) {
  Address a;
  a[0] = 0xc0;
  a[19] = b;
  return a;
}

struct World {
  db::MemoryDB store;
  state::StateDB st = *state::StateDB::open(&store);
  TxContext ctx;
  Rules rules = Rules::Istanbul;

  // Set by call: what the machine kept of the run (a machine failure's text, whether any frame aborted).
  std::string fault;
  bool aborted = false;

  ExecResult call(const Address& to, int64_t gas, BytesView input = {}, const uint256& value = 0,
                  std::shared_ptr<CallGuard> unit = nullptr) {
    std::optional<UnitScope> scope;  // none: the unit the calling thread runs, if any
    if (unit) scope.emplace(std::move(unit));
    Evm evm(st, rules, ctx);
    struct Keep {
      World& w;
      Evm& e;
      ~Keep() {
        w.fault = e.machineFault();
        w.aborted = e.aborted();
      }
    } keep{*this, evm};
    Message m;
    m.kind = CallKind::Call;
    m.gas = gas;
    m.sender = addr(0xee);
    m.recipient = to;
    m.codeAddress = to;
    m.input = input;
    m.value = value;
    return evm.call(m);
  }
  ExecResult create(BytesView init, int64_t gas) {
    Evm evm(st, rules, ctx);
    Message m;
    m.kind = CallKind::Create;
    m.gas = gas;
    m.sender = addr(0xee);
    m.input = init;
    return evm.call(m);
  }
};

// The net-metered SSTORE table: gas used and refund for each original value and sequence of writes.
TEST(Evm, SstoreNetGasMetering) {
  struct Case { const char* code; int64_t used; uint64_t refund; uint64_t original; };
  const Case cases[] = {
      {"60006000556000600055", 1612, 0, 0},         {"60006000556001600055", 20812, 0, 0},
      {"60016000556000600055", 20812, 19200, 0},    {"60016000556002600055", 20812, 0, 0},
      {"60016000556001600055", 20812, 0, 0},        {"60006000556000600055", 5812, 15000, 1},
      {"60006000556001600055", 5812, 4200, 1},      {"60006000556002600055", 5812, 0, 1},
      {"60026000556000600055", 5812, 15000, 1},     {"60026000556003600055", 5812, 0, 1},
      {"60026000556001600055", 5812, 4200, 1},      {"60026000556002600055", 5812, 0, 1},
      {"60016000556000600055", 5812, 15000, 1},     {"60016000556002600055", 5812, 0, 1},
      {"60016000556001600055", 1612, 0, 1},         {"600160005560006000556001600055", 40818, 19200, 0},
      {"600060005560016000556000600055", 10818, 19200, 1},
  };
  for (const auto& c : cases) {
    World w;
    const Address target = addr(1);
    w.st.setCode(target, *fromHex(c.code));
    w.st.setState(target, 0, c.original);
    w.st.intermediateRoot(true);  // the original value is the committed one
    auto r = w.call(target, 100000);
    ASSERT_EQ(r.status, Status::Success) << c.code;
    EXPECT_EQ(100000 - r.gasLeft, c.used) << c.code << " original " << c.original;
    EXPECT_EQ(w.st.getRefund(), c.refund) << c.code << " original " << c.original;
  }
  // With no more than the stipend left a store fails.
  World w;
  w.st.setCode(addr(1), *fromHex("6001600055"));
  EXPECT_EQ(w.call(addr(1), 2306).status, Status::OutOfGas);
}

// A contract that calls itself as deep as it can, recording each depth it reaches.
TEST(Evm, CallDepthStopsAt1024) {
  const Address self = addr(7);
  // depth = calldata[0] ; sstore(depth, depth + 1) ; call(self, gas, data = depth + 1)
  Code c;
  c.push(0).op(OP_CALLDATALOAD);                           // d
  c.op(OP_DUP1).push(1).op(OP_ADD).op(OP_DUP2).op(OP_SSTORE);  // slot d = d + 1
  c.push(1).op(OP_ADD).push(0).op(OP_MSTORE);              // memory[0] = d + 1
  c.push(0).push(0).push(32).push(0).push(0).op(OP_ADDRESS).op(OP_GAS).op(OP_CALL).op(OP_STOP);
  const int64_t gas = int64_t(1) << 50;  // enough for every level despite the 63/64 rule
  // Also from a thread whose own stack holds only a few frames: the machine must not overflow it.
  for (size_t stackSize : {size_t(0), size_t(512) << 10}) {
    World w2;
    w2.st.setCode(self, c.bytes());
    ExecResult r;
    if (stackSize == 0) {
      r = w2.call(self, gas, Bytes(32, 0));
    } else {
      struct Job { World* w; Address self; int64_t gas; ExecResult r; } job{&w2, self, gas, {}};
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, stackSize);
      pthread_t th;
      ASSERT_EQ(pthread_create(&th, &attr, [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->r = j->w->call(j->self, j->gas, Bytes(32, 0));
        return nullptr;
      }, &job), 0);
      pthread_attr_destroy(&attr);
      pthread_join(th, nullptr);
      r = job.r;
    }
    ASSERT_EQ(r.status, Status::Success) << stackSize;
    EXPECT_EQ(w2.st.getState(self, 1024), uint256(1025)) << stackSize;  // the frame at depth 1024 ran
    EXPECT_TRUE(w2.st.getState(self, 1025).isZero()) << stackSize;      // its call was refused
  }
}

TEST(Evm, CreateDepositsCodeWithinTheLimit) {
  struct Case { const char* name; size_t runtimeSize; int64_t gas; Status status; };
  const Case cases[] = {
      {"small contract", 10, 200000, Status::Success},
      {"exactly the limit", kMaxCodeSize, 10'000'000, Status::Success},
      {"one byte over", kMaxCodeSize + 1, 10'000'000, Status::CodeSizeExceeded},
      {"cannot pay the deposit", 1000, 100000, Status::OutOfGas},
  };
  for (const auto& c : cases) {
    World w;
    Bytes runtime(c.runtimeSize, OP_STOP);
    auto init = Code::deployer(runtime);
    auto r = w.create(init, c.gas);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == Status::Success) {
      EXPECT_EQ(r.createAddress, CreateAddress(addr(0xee), 0)) << c.name;
      EXPECT_EQ(w.st.getCodeSize(r.createAddress), c.runtimeSize) << c.name;
      EXPECT_EQ(w.st.getNonce(r.createAddress), 1u) << c.name;
    } else {
      EXPECT_EQ(r.gasLeft, 0) << c.name;
      EXPECT_FALSE(w.st.exist(CreateAddress(addr(0xee), 0))) << c.name;
    }
    EXPECT_EQ(w.st.getNonce(addr(0xee)), 1u) << c.name;  // the creator's nonce counts even on failure
  }
}

TEST(Evm, RevertUndoesTheFrameButReturnsData) {
  World w;
  const Address a = addr(1), b = addr(2);
  // b stores, logs and reverts with a word; a calls b, then returns b's return data and its status.
  w.st.setCode(b, Code().sstore(5, 5).push(0).push(0).op(OP_LOG0).mstore(0, 0xbeef).revert(0, 32).bytes());
  Code ca;
  ca.push(32).push(0).push(0).push(0).push(0).push(b).op(OP_GAS).op(OP_CALL);  // success flag
  ca.push(32).op(OP_MSTORE);
  ca.ret(0, 64);
  w.st.setCode(a, ca.bytes());
  auto r = w.call(a, 100000);
  ASSERT_EQ(r.status, Status::Success);
  ASSERT_EQ(r.output.size(), 64u);
  EXPECT_EQ(uint256::load32(r.output.data()), uint256(0xbeef));
  EXPECT_TRUE(uint256::load32(r.output.data() + 32).isZero());
  EXPECT_TRUE(w.st.getState(b, 5).isZero());
  EXPECT_TRUE(w.st.logs().empty());
}

// Registered contracts are called like the built-in ones; a Run error fails the call and uses its gas.
TEST(Evm, RegisteredPrecompileRunsAndFails) {
  struct Echo final : PrecompiledContract {
    uint64_t RequiredGas(BytesView) const override { return 0; }
    Result<Bytes> Run(BytesView in) const override {
      if (in.empty()) return fail("no input");
      return Bytes(in.rbegin(), in.rend());
    }
  };
  const Address at = precompileAddress(0xfd);
  registerPrecompile(PrecompileSet::Istanbul, at, std::make_shared<Echo>());
  EXPECT_TRUE(precompiles(Rules::Istanbul)->contains(at));
  EXPECT_FALSE(precompiles(Rules::Homestead)->contains(at));
  World w;
  auto ok = w.call(at, 5000, Bytes{1, 2, 3});
  EXPECT_EQ(ok.status, Status::Success);
  EXPECT_EQ(ok.output, (Bytes{3, 2, 1}));
  EXPECT_EQ(ok.gasLeft, 5000);
  auto bad = w.call(at, 5000);
  EXPECT_EQ(bad.status, Status::PrecompileFailure);
  EXPECT_EQ(bad.gasLeft, 0);
  // Under the older rules the address is an ordinary empty account.
  w.rules = Rules::Petersburg;
  EXPECT_EQ(w.call(at, 5000).status, Status::Success);
}

std::vector<std::string> gEscapes;
void recordEscape(std::string_view where, std::string_view what) {
  gEscapes.push_back(std::string(where) + ": " + std::string(what));
}

// A contract that throws is a boundary: the exception is reported once with the contract's address. One that
// depends on the input alone fails the call as a failed Run does (its gas used, the value it got given back),
// and the caller's code and the calls after it run on. One that tells of the machine (out of memory, no
// thread) is no outcome of the call: the machine keeps it as its failure, whatever the caller's code does
// next, and any further call stops at once.
TEST(Evm, APrecompileThatThrowsFailsItsCallOrTheMachine) {
  struct Thrower final : PrecompiledContract {
    uint64_t RequiredGas(BytesView in) const override {
      if (!in.empty() && in[0] == 'g') throw std::runtime_error("gas of secret-input");
      return 10;
    }
    Result<Bytes> Run(BytesView in) const override {
      switch (in.empty() ? 0 : in[0]) {
        case 's': throw std::out_of_range("stoi");
        case 'm': throw std::bad_alloc();
        case 't': throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        case 'f': return fail(ErrorKind::MachineFault, "no memory for the answer");
        case 'n': throw 42;
        default: return Bytes{1};
      }
    }
  };
  const Address at = precompileAddress(0xf9);
  registerPrecompile(PrecompileSet::Istanbul, at, std::make_shared<Thrower>());
  setEscapeSink(recordEscape);
  World w;
  w.st.addBalance(addr(0xee), 1000);
  const Address caller = addr(0x01);
  // Calls the contract with the one input byte at memory 31 and 1 wei; returns the call's success flag.
  auto callerCode = [&](uint8_t b) {
    Code c;
    c.mstore(0, b).push(0).push(0).push(1).push(31).push(1).push(at).push(50000).op(OP_CALL);
    c.push(0).op(OP_MSTORE).ret(0, 32);
    return c.bytes();
  };
  struct Case {
    uint8_t input;
    std::string report;  // "": no exception
    bool machine;        // a failure of the machine, not of the call
  };
  for (const auto& c : std::vector<Case>{{'s', "stoi", false},
                                         {'m', "std::bad_alloc", true},
                                         {'t', "Resource temporarily unavailable", true},
                                         {'f', "", true},
                                         {'n', "non-standard exception", false},
                                         {'g', "gas of secret-input", false},
                                         {'x', "", false}}) {
    const bool fails = !c.report.empty() || c.machine;
    gEscapes.clear();
    auto direct = w.call(at, 5000, Bytes{c.input}, 7);
    EXPECT_EQ(direct.status, c.machine ? Status::Aborted : fails ? Status::PrecompileFailure : Status::Success)
        << c.input;
    EXPECT_EQ(direct.gasLeft, fails ? 0 : 4990) << c.input;
    EXPECT_EQ(!w.fault.empty(), c.machine) << c.input << " " << w.fault;
    if (c.machine) {
      EXPECT_NE(w.fault.find(at.hex()), std::string::npos) << w.fault;
    }
    if (!c.report.empty()) {
      ASSERT_EQ(gEscapes.size(), 1u) << c.input;
      EXPECT_EQ(gEscapes[0].rfind("precompiled contract " + at.hex() + ": ", 0), 0u) << gEscapes[0];
      EXPECT_NE(gEscapes[0].find(c.report), std::string::npos) << gEscapes[0];
    }
    if (fails) {
      EXPECT_TRUE(w.st.getBalance(at).isZero()) << c.input;
    }
    // From contract code: the inner call fails and the caller goes on and returns the flag; after a machine
    // failure the run is kept as one, though its top frame ends well.
    w.st.setCode(caller, callerCode(c.input));
    w.st.addBalance(caller, 1);
    auto viaCode = w.call(caller, 100000);
    ASSERT_EQ(viaCode.status, Status::Success) << c.input;
    EXPECT_EQ(uint256::load32(viaCode.output.data()), uint256(fails ? 0 : 1)) << c.input;
    EXPECT_EQ(!w.fault.empty(), c.machine) << c.input;
  }
  setEscapeSink(nullptr);
  auto fine = w.call(at, 5000, Bytes{'x'});
  EXPECT_EQ(fine.status, Status::Success);
  EXPECT_EQ(fine.output, Bytes{1});
}

// A contract that honours the abort flag ends its work when it rises: the call ends as aborted (never as a
// failed call), and the machine keeps that a frame aborted even when the caller's code went on and succeeded.
TEST(Evm, APrecompileStoppedByTheAbortFlagAbortsTheRun) {
  struct Waiter final : PrecompiledContract {
    uint64_t RequiredGas(BytesView) const override { return 0; }
    Result<Bytes> Run(BytesView in) const override {
      if (in.empty()) return Bytes{1};  // nothing to wait for
      const std::atomic<bool>* abort = unitAbortFlag();
      if (!abort) return Bytes{3};  // outside a unit: nothing stops it
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!abort->load(std::memory_order_relaxed))
        if (std::chrono::steady_clock::now() > until) return Bytes{2};
      return fail(ErrorKind::Stopped, "stopped");
    }
  };
  const Address at = precompileAddress(0xf8);
  registerPrecompile(PrecompileSet::Istanbul, at, std::make_shared<Waiter>());
  World w;
  const Address caller = addr(0x02);
  Code c;
  // CALL(50000, at, 0, input at 31 (one byte), 0, 0), then the flag is returned.
  c.mstore(0, 1).push(0).push(0).push(1).push(31).push(0).push(at).push(50000).op(OP_CALL);
  c.push(0).op(OP_MSTORE).ret(0, 32);
  w.st.setCode(caller, c.bytes());
  for (const Address& to : {at, caller}) {
    auto unit = std::make_shared<CallGuard>();
    std::jthread raiser([&] { unit->abort(); });
    auto r = w.call(to, 100000, Bytes{1}, 0, unit);
    raiser.join();
    EXPECT_TRUE(w.aborted) << to.hex();
    EXPECT_TRUE(w.fault.empty());
    if (to == at) {
      EXPECT_EQ(r.status, Status::Aborted);
    }
  }
  // Without a flag it works to its end.
  auto plain = w.call(at, 100000);
  EXPECT_EQ(plain.status, Status::Success);
  EXPECT_FALSE(w.aborted);
}

// A run whose calls continue on another thread, as they do when the calling thread's stack runs low, runs in its
// unit there too: a contract there reads the unit's abort and its chain-work mark, and the unit's abort ends the
// run; outside a unit nothing ends it.
TEST(Evm, ACallContinuedOnALargeStackRunsInTheCallersUnit) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    std::thread::id thread;
    const std::atomic<bool>* flag = nullptr;
    bool chainWork = false;
  };
  // Tells what it saw, then waits for the unit's abort (when it has a unit).
  struct Witness final : PrecompiledContract {
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    uint64_t RequiredGas(BytesView) const override { return 0; }
    Result<Bytes> Run(BytesView) const override {
      const std::atomic<bool>* flag = unitAbortFlag();
      {
        std::lock_guard lk(seen->mu);
        seen->ran = true;
        seen->thread = std::this_thread::get_id();
        seen->flag = flag;
        seen->chainWork = onChainWork();
      }
      seen->cv.notify_all();
      if (!flag) return Bytes{1};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!flag->load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > until) return Bytes{2};
        std::this_thread::yield();
      }
      return fail(ErrorKind::Stopped, "stopped");
    }
  };
  enum class In { Nothing, Unit, ChainWork };
  const std::pair<In, const char*> rows[] = {{In::Nothing, "outside a unit"},
                                             {In::Unit, "in a unit"},
                                             {In::ChainWork, "in a unit, as the chain's work"}};
  for (auto [in, name] : rows) {
    SCOPED_TRACE(name);
    auto witness = std::make_shared<Witness>();
    const Address at = precompileAddress(0xf7);
    registerPrecompile(PrecompileSet::Istanbul, at, witness);
    World w;
    auto unit = in == In::Unit || in == In::ChainWork ? std::make_shared<CallGuard>() : nullptr;
    std::jthread raiser([&] {
      std::unique_lock lk(witness->seen->mu);
      if (unit && witness->seen->cv.wait_for(lk, std::chrono::seconds(30), [&] { return witness->seen->ran; }))
        unit->abort();
    });
    ExecResult r;
    std::thread::id runner;
    // A thread whose stack is all below the machine's reserve: its first call continues on another.
    runOnStack(size_t(1) << 20, [&] {
      runner = std::this_thread::get_id();
      std::optional<ChainWork> mark;
      if (in == In::ChainWork) mark.emplace();
      r = w.call(at, 100000, Bytes{1}, 0, unit);
    });
    raiser.join();
    const Seen& seen = *witness->seen;
    ASSERT_TRUE(seen.ran);
    EXPECT_NE(seen.thread, runner);  // it did continue on another thread
    EXPECT_EQ(seen.flag, unit ? &unit->flag() : nullptr);
    EXPECT_EQ(seen.chainWork, in == In::ChainWork);
    EXPECT_EQ(r.status, unit ? Status::Aborted : Status::Success);
    EXPECT_EQ(w.aborted, unit != nullptr);
  }
}

// The work of blake2f grows with its rounds (2^32 - 1 at most): a raised abort flag ends it early, as an abort.
TEST(Precompiles, Blake2fStopsOnTheAbortFlag) {
  auto table = precompiles(Rules::Istanbul);
  const auto& blake = *table->at(precompileAddress(9));
  Bytes in(213, 0);
  in[0] = in[1] = in[2] = in[3] = 0xff;
  auto unit = std::make_shared<CallGuard>();
  unit->abort();
  UnitScope scope(unit);
  auto r = blake.Run(in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Stopped));
  auto pr = runPrecompile(blake, in, int64_t(UINT32_MAX));
  EXPECT_EQ(pr.outcome, PrecompileResult::Outcome::Aborted);
  in[0] = in[1] = in[2] = 0;
  in[3] = 12;  // a few rounds finish before any look at the flag
  EXPECT_TRUE(blake.Run(in));
}

TEST(Precompiles, KnownVectors) {
  auto key = *PrivateKey::fromHex("45a915e4d060149eb4365960e6a7a45f334393093061116b197e3240065ff2d8");
  Hash32 digest = keccak256("message");
  auto sig = *Sign(digest, key);
  Bytes ecInput(128, 0);
  std::copy(digest.begin(), digest.end(), ecInput.begin());
  ecInput[63] = uint8_t(27 + sig[64]);
  std::copy(sig.begin(), sig.begin() + 64, ecInput.begin() + 64);
  Bytes ecWant(12, 0);
  const Address signer = key.address();
  ecWant.insert(ecWant.end(), signer.begin(), signer.end());
  Bytes ecBadV = ecInput;
  ecBadV[63] = 29;

  const std::string blakeIn =
      "0000000c48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e511f6c3e2b8c68059b6bbd41fb"
      "abd9831f79217e1319cde05b6162630000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000300000000000000000000000000000001";
  const std::string blakeOut =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925a"
      "b92386edd4009923";
  // modexp 3^5 mod 7 = 5 with one-byte lengths
  Bytes modIn(96, 0);
  modIn[31] = 1;
  modIn[63] = 1;
  modIn[95] = 1;
  modIn.insert(modIn.end(), {3, 5, 7});

  struct Case { const char* name; uint8_t at; Bytes input; uint64_t gas; std::optional<Bytes> output; };
  const Case cases[] = {
      {"ecrecover", 1, ecInput, 3000, ecWant},
      {"ecrecover bad v gives nothing", 1, ecBadV, 3000, Bytes{}},
      {"sha256 empty", 2, {}, 60, *fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
      {"ripemd160 empty", 3, {}, 600, *fromHex("0000000000000000000000009c1185a5c5e9fc54612808977ee8f548b2258d31")},
      {"identity", 4, Bytes(33, 7), 15 + 3 * 2, Bytes(33, 7)},
      {"modexp", 5, modIn, 0, Bytes{5}},  // minimum complexity 1 * 2 / 20 rounds to 0
      {"blake2f 12 rounds", 9, *fromHex(blakeIn), 12, *fromHex(blakeOut)},
      {"blake2f bad final flag", 9, [&] { auto b = *fromHex(blakeIn); b.back() = 2; return b; }(), 12, std::nullopt},
      {"blake2f short input", 9, Bytes(212, 0), 0, std::nullopt},
  };
  auto table = precompiles(Rules::Istanbul);
  for (const auto& c : cases) {
    const auto& pc = *table->at(precompileAddress(c.at));
    EXPECT_EQ(pc.RequiredGas(c.input), c.gas) << c.name;
    auto out = pc.Run(c.input);
    if (c.output) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message;
      EXPECT_EQ(toHex(*out), toHex(*c.output)) << c.name;
    } else {
      EXPECT_FALSE(out) << c.name;
    }
  }
  // Lengths far beyond any gas make the modexp price saturate instead of wrapping around.
  Bytes huge(96, 0xff);
  EXPECT_EQ(table->at(precompileAddress(5))->RequiredGas(huge), UINT64_MAX);
  EXPECT_EQ(precompiles(Rules::Byzantium)->size(), 8u);
  EXPECT_EQ(precompiles(Rules::SpuriousDragon)->size(), 4u);
}

}  // namespace
}  // namespace eth::vm
