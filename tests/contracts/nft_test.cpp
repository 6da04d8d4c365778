// The NFT collections and their proxy registry through the generated bindings on a simulated chain, in the
// flows of the administrators' tool: deployment of either collection, plain and signed mints, token URIs reset
// through a registry in batches, and the minter, contract-URI and burn operations.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "src/contracts/build/tradable/TransferProxyRegistry.hpp"
#include "src/contracts/build/tradable/VynToken.hpp"
#include "src/contracts/build/tradable/VynTokenHelper.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"
#include "tests/contracts/chain.hpp"
#include "eth/types/contract_address.hpp"

namespace vyn::tests::contracts {
namespace {

namespace tr = vyn::contracts::build::tradable;
using ::testing::HasSubstr;

// An event's first topic is the keccak hash of its signature text, so types must be spelled in
// full without spaces or parameter names. Writing uint for uint256 would give another hash, and
// logsOf would then find nothing.
const eth::Hash kTransfer = topicOf("Transfer(address,address,uint256)");
const eth::Hash kSetTokenURI = topicOf("SetTokenURI(uint256,string,string)");
const eth::Hash kSetProxyAddress = topicOf("SetProxyAddress(int256,address,address)");
const eth::Hash kMinterAdded = topicOf("MinterAdded(address)");

// Gives failure output the text of a refused send. A transaction that was sent gives an empty
// string, so the call is fine on either outcome.
std::string refusal(const eth::Result<eth::Transaction>& tx) { return tx ? std::string() : tx.error().message; }
using Send = std::function<eth::Result<eth::Transaction>(const eth::bind::TransactOpts&)>;

// Searches deployed code for the byte 0x63, the PUSH4 instruction, followed by the selector, which
// is how a contract's dispatcher usually loads a selector to compare it with the call data. The
// selector must be eight hex digits without 0x. For "938e3d7b" the probe is the five bytes 63 93
// 8e 3d 7b.
bool codeHolds(const Bytes& code, std::string_view push4Selector) {
  const Bytes probe = *eth::fromHex(std::string("63") + std::string(push4Selector));
  return std::search(code.begin(), code.end(), probe.begin(), probe.end()) != code.end();
}

// One simulated chain serves all tests of the suite, so nonces, balances, block height and clock
// carry over from one test to the next. Tests stay independent because each deploys its own
// contracts and compares only their state, or balances those contracts hold.
class Nft : public ::testing::Test {
 protected:
  // These values index the chain's accounts, so their number must match the 4 passed to Chain.
  // kOwner deploys every contract here, and the tests rely on it being owner and first minter.
  enum { kOwner, kHolder, kStranger, kOther };
  void SetUp() override {
    // Only the first test builds the chain; later ones find the pointer set and go on with the
    // same state.
    if (!c_) c_ = new Chain(4);
  }
  static void TearDownTestSuite() {
    delete c_;
    // Cleared so that a repeated run of the suite in the same process builds a new chain instead
    // of using the deleted one.
    c_ = nullptr;
  }
  static const Account& acct(int i) { return c_->acct[i]; }
  // The revert reason of a transaction of the account ("" when it would succeed); nothing is sent.
  static std::string reason(int who, const Send& send) { return c_->wouldRevert(acct(who), send).value_or(""); }

  // A collection as the tool deploys it: base transfer fee 0, the local one with its default hold.
  static Address newCollection(bool local, uint64_t cap, uint64_t hold = 0, Address registry = {}) {
    // The owner signs, and deployed() seals the deployment in a block of its own, so the returned
    // address can be called at once. A failed deployment throws and ends the test. The hold
    // argument reaches only the local constructor and is ignored for a plain collection.
    auto o = c_->opts(acct(kOwner));
    if (local)
      return c_
          ->deployed(tr::DeployVynTradableLocal(o, c_->sim, "Coll", "COL", "ipfs://c", registry, BigInt(0),
                                                BigInt(int64_t(cap)), BigInt(int64_t(hold))))
          .address;
    return c_
        ->deployed(
            tr::DeployVynTradable(o, c_->sim, "Coll", "COL", "ipfs://c", registry, BigInt(0), BigInt(int64_t(cap))))
        .address;
  }
  // The view the tool uses for any collection.
  static tr::VynTradableLocal nft(const Address& at) { return *tr::NewVynTradableLocal(at, c_->sim); }

  // The ids a collection lists by index, as the mint command scans them.
  static std::vector<BigInt> listed(const Address& at) {
    // Walks the indexes from 0 to the total supply, one call per token. The ids are sorted so that
    // callers can compare with an ascending list whatever order the collection keeps them in, for
    // instance after a burn.
    auto n = nft(at);
    std::vector<BigInt> out;
    for (BigInt i(0); i < *n.TotalSupply(nullptr); i = i + BigInt(1)) out.push_back(*n.TokenByIndex(nullptr, i));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The signature of a minter over (collection, receiver, token id, URI), packed.
  static Vrs mintSig(const Account& signer, const Address& coll, const Address& to, int64_t id,
                     const std::string& uri) {
    // Builds the tightly packed message: 20 bytes of collection, 20 of receiver, the id as a
    // 32-byte big-endian word, then the raw URI. For the URI "two" that makes 75 bytes. The URI is
    // the only part of variable length and comes last, so the fields cannot run into each other.
    // The hash is signed directly, without the EIP-191 prefix.
    Bytes pre(coll.begin(), coll.end());
    pre.insert(pre.end(), to.begin(), to.end());
    auto w = wordOf(BigInt(id));
    pre.insert(pre.end(), w.begin(), w.end());
    pre.insert(pre.end(), uri.begin(), uri.end());
    return signDigest(signer.key, eth::keccak256(pre));
  }

  // Owned by the fixture: created in SetUp, deleted in TearDownTestSuite.
  static inline Chain* c_ = nullptr;
};

TEST_F(Nft, DeployEitherCollectionWithItsSettings) {
  const Address polygonRegistry = eth::HexToAddress("0x58807baD0B376efc12F5AD86aAc70E78ed67deaE");
  // The local collection with the defaults of the command: no cap, no hold, no registry.
  auto local = nft(newCollection(true, 0));
  // These reads check that each constructor argument landed in its own field. A cap of 0 means
  // unlimited, and the zero address means that no registry is set.
  EXPECT_EQ(*local.Name(nullptr), "Coll");
  EXPECT_EQ(*local.Symbol(nullptr), "COL");
  EXPECT_EQ(*local.ContractURI(nullptr), "ipfs://c");
  EXPECT_EQ(*local.Cap(nullptr), BigInt(0));
  EXPECT_EQ(*local.DefHoldSecs(nullptr), BigInt(0));
  EXPECT_EQ(*local.BaseTransferFee(nullptr), BigInt(0));
  EXPECT_EQ(*local.ProxyRegistryAddress(nullptr), Address());
  EXPECT_EQ(*local.Owner(nullptr), acct(kOwner).addr);

  // The plain collection is sent without waiting, signed with or without a chain id; its address is known at
  // once and it takes a registry without code.
  for (std::optional<uint64_t> chainId : {std::optional<uint64_t>(), std::optional<uint64_t>(c_->sim->chainId())}) {
    SCOPED_TRACE(chainId ? "EIP-155" : "no chain id");
    auto o = c_->opts(acct(kOwner));
    // Replaces the signer that opts() supplied. An empty chain id yields a signature that is not
    // bound to a chain, which the chain id check on the sent transaction confirms.
    o.signer = eth::bind::keySigner(acct(kOwner).key, chainId);
    // Must be read before the deployment is sent, since sending uses up this nonce and the
    // expected address is derived from it.
    const uint64_t nonce = *c_->sim->pendingNonceAt(acct(kOwner).addr);
    auto d = tr::DeployVynTradable(o, c_->sim, "Coll", "COL", "ipfs://c", polygonRegistry, BigInt(0), BigInt(5));
    ASSERT_TRUE(d) << d.error().message;
    // A created contract's address depends only on the sender and its nonce, so it can be computed
    // before the block is sealed. The receipt check below confirms that the chain arrived at the
    // same address.
    EXPECT_EQ(d->address, eth::CreateAddress(acct(kOwner).addr, nonce));
    EXPECT_EQ(d->tx.chainId(), chainId ? std::optional(eth::uint256(*chainId)) : std::nullopt);
    auto r = MINED(*c_, d->tx);
    EXPECT_EQ(r.contractAddress, d->address);
    // The local binding wraps a plain collection here. Shared methods work, while one that only
    // the local collection has, such as AllTokensHolds, comes back as an error.
    auto plain = nft(d->address);
    EXPECT_EQ(*plain.ProxyRegistryAddress(nullptr), polygonRegistry);
    EXPECT_EQ(*plain.Cap(nullptr), BigInt(5));
    // The answer has to be a plain false, not a failed call, although the registry address holds
    // no code on this chain.
    EXPECT_FALSE(*plain.IsApprovedForAll(nullptr, acct(kHolder).addr, acct(kStranger).addr));
    // The plain collection has no holds.
    EXPECT_TRUE(plain.AllTokensHolds(nullptr, BigInt(1)).err);
  }
  // What the tool probes for in the deployed code.
  struct Probe {
    bool local;
    const char* selector;
    bool present;
  };
  const Address plainAt = newCollection(false, 0), localAt = newCollection(true, 0);
  // The selector 97cc0889 is the one that tells the collections apart: it must be absent from the
  // plain code and present in the local code. The other selectors belong to methods the plain
  // collection has too.
  const Probe probes[] = {
      {false, "938e3d7b", true},   // setContractURI(string)
      {false, "3d60d0a8", true},   // mintSignedWithTokenURI(...)
      {false, "97cc0889", false},  // mintHoldWithTokenURI(...)
      {true, "97cc0889", true},   {true, "938e3d7b", true},
  };
  for (auto& p : probes) {
    EXPECT_EQ(codeHolds(*c_->sim->codeAt(p.local ? localAt : plainAt, std::nullopt), p.selector), p.present)
        << p.selector;
  }
}

TEST_F(Nft, PlainMintsCapOrdinalsAndBurns) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "plain");
    // A cap of 3 is used up exactly by the three mints below, so the next mint meets the limit.
    const Address at = newCollection(local, 3);
    auto n = nft(at);
    auto o = c_->opts(acct(kOwner));
    // The ids start at 11 so that they cannot be mistaken for ordinals, which count mints from 1:
    // token 13 is the third mint and has ordinal 3.
    for (int64_t id : {11, 12, 13}) {
      auto r = MINED(*c_, n.MintWithTokenURI(o, acct(kHolder).addr, BigInt(id), "u" + std::to_string(id)));
      // Must stop the test on failure, because the next line reads the first log without checking
      // that there is one.
      ASSERT_EQ(r.logs.size(), 1u);
      EXPECT_EQ(r.logs[0].topics[0], kTransfer);
    }
    EXPECT_EQ(listed(at), (std::vector<BigInt>{BigInt(11), BigInt(12), BigInt(13)}));
    EXPECT_EQ(*n.OrdinalOfToken(nullptr, BigInt(13)), BigInt(3));
    EXPECT_THAT(reason(kOwner, [&](auto& t) { return n.MintWithTokenURI(t, acct(kHolder).addr, BigInt(14), "u"); }),
                HasSubstr("cap reached"));
    // Id 12 exists and the cap is full as well, so this also fixes which reason wins: the existing
    // token is reported before the cap.
    EXPECT_THAT(reason(kOwner, [&](auto& t) { return n.MintWithTokenURI(t, acct(kHolder).addr, BigInt(12), "u"); }),
                HasSubstr("already minted"));

    // Burning, as the exec command does: the holder's token goes, the cap stays used.
    EXPECT_THAT(reason(kStranger, [&](auto& t) { return n.Burn(t, BigInt(11)); }), HasSubstr("may not burn"));
    auto burnt = MINED(*c_, n.Burn(c_->opts(acct(kHolder)), BigInt(12)));
    EXPECT_EQ(logsOf(burnt, kTransfer).size(), 1u);
    EXPECT_EQ(listed(at), (std::vector<BigInt>{BigInt(11), BigInt(13)}));
    EXPECT_FALSE(*n.Exists(nullptr, BigInt(12)));
    // The cap counts mints, not living tokens. Two tokens remain after the burn but the count
    // stays 3, so minting id 12 again fails on the cap and no longer as already minted.
    EXPECT_EQ(*n.Minted(nullptr), BigInt(3));
    EXPECT_TRUE(n.OrdinalOfToken(nullptr, BigInt(12)).err);
    EXPECT_THAT(reason(kOwner, [&](auto& t) { return n.MintWithTokenURI(t, acct(kHolder).addr, BigInt(12), "u"); }),
                HasSubstr("cap reached"));
    EXPECT_EQ(*n.TokenURI(nullptr, BigInt(13)), "u13");
  }
}

TEST_F(Nft, MinterSignedCheckAnswersExactlyWhenTheSignedMintMints) {
  // Token 1 is minted directly and the cases add 2, 3 and 4, which reaches the cap of 4 just
  // before the case that must exceed it.
  const Address at = newCollection(false, 4);
  auto n = nft(at);
  const Address holder = acct(kHolder).addr, other = acct(kOther).addr;
  const Account& minter = acct(kOwner);
  MINED(*c_, n.MintWithTokenURI(c_->opts(minter), holder, BigInt(1), "one"));
  // Takes the signature by value, so at3 keeps its own v for the other cases.
  auto withV = [](Vrs s, uint8_t v) {
    s.v = v;
    return s;
  };
  // v read as a decimal and cut to its lowest byte: 283 is 27.
  const Vrs at3 = mintSig(minter, at, holder, 3, "x");
  struct Case {
    const char* what;
    Address to;
    int64_t id;
    std::string uri;
    Vrs sig;
    bool mints;
  };
  // The cases run in order on one collection, and each relies on what earlier ones minted. A valid
  // v is 27 or 28, and just one of the two v cases mints token 3. If at3.v is 27, the 283 case
  // mints it and the next finds it taken. If it is 28, the 283 case carries the wrong v, and the
  // next passes v as 1 and mints.
  const Case cases[] = {
      {"minter signature", holder, 2, "two", mintSig(minter, at, holder, 2, "two"), true},
      {"same signature again", holder, 2, "two", mintSig(minter, at, holder, 2, "two"), false},
      {"existing token", holder, 1, "one", mintSig(minter, at, holder, 1, "one"), false},
      {"signer is not a minter", holder, 3, "x", mintSig(acct(kStranger), at, holder, 3, "x"), false},
      {"other URI than signed", holder, 3, "y", at3, false},
      {"other receiver than signed", other, 3, "x", at3, false},
      {"r given with a 0x prefix reads as zero", holder, 3, "x", Vrs{at3.v, Word{}, at3.s}, false},
      {"v from 283", holder, 3, "x", withV(at3, uint8_t(283 & 0xff)), at3.v == 27},
      {"v as 0 or 1", holder, 3, "x", withV(at3, uint8_t(at3.v - 27)), at3.v == 28},
      {"zero receiver", Address(), 4, "z", mintSig(minter, at, Address(), 4, "z"), false},
      {"zero signature", holder, 4, "z", Vrs{27, {}, {}}, false},
      {"last token under the cap", holder, 4, "z", mintSig(minter, at, holder, 4, "z"), true},
      {"over the cap", holder, 5, "w", mintSig(minter, at, holder, 5, "w"), false},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // The check has to run before the mint, on the same state; afterwards the token would exist
    // and the answer would be false. A refusal is an ordinary false here, so an error from the
    // call ends the test.
    auto pre = n.IsMinterSigned(nullptr, cs.to, BigInt(cs.id), cs.uri, cs.sig.v, cs.sig.r, cs.sig.s);
    ASSERT_FALSE(pre.err) << pre.err->message;
    EXPECT_EQ(*pre, cs.mints);
    // Anyone may submit a minter's signature.
    auto tx =
        n.MintSignedWithTokenURI(c_->opts(acct(kStranger)), cs.to, BigInt(cs.id), cs.uri, cs.sig.v, cs.sig.r, cs.sig.s);
    // A mint that would revert is already refused when sent, so whether a transaction came back is
    // the outcome to compare with the check.
    EXPECT_EQ(bool(tx), cs.mints) << refusal(tx);
    // Sealed at once so that the next case sees the new token and the raised mint count.
    if (tx) MINED(*c_, tx);
  }
  EXPECT_EQ(listed(at), (std::vector<BigInt>{BigInt(1), BigInt(2), BigInt(3), BigInt(4)}));
  // A signature mints once, even after its token is burnt.
  MINED(*c_, n.Burn(c_->opts(acct(kHolder)), BigInt(2)));
  const Vrs again = mintSig(minter, at, holder, 2, "two");
  EXPECT_FALSE(*n.IsMinterSigned(nullptr, holder, BigInt(2), "two", again.v, again.r, again.s));
}

TEST_F(Nft, TokenUrisResetThroughAnInstalledRegistryInBatches) {
  const Address at = newCollection(true, 0);
  auto n = nft(at);
  auto o = c_->opts(acct(kOwner));
  // One more than a full batch of 180, so the loop below has to send a second batch holding a
  // single token.
  const int kTokens = 181;
  for (int64_t id = 1; id <= kTokens; ++id) MINED(*c_, n.MintWithTokenURI(o, acct(kHolder).addr, BigInt(id), "old"));

  // No registry yet: only the owner installs one.
  ASSERT_EQ(*n.ProxyRegistryAddress(nullptr), Address());
  EXPECT_FALSE(n.SetProxyRegistryAddress(c_->opts(acct(kStranger)), acct(kStranger).addr));
  auto rd = c_->deployed(tr::DeployTransferProxyRegistry(o, c_->sim));
  auto& reg = rd.binding;
  // The collection takes URI changes only from the registry it has installed, so the registry
  // owner's call is refused until SetProxyRegistryAddress has been mined.
  EXPECT_FALSE(reg.ProxySetTokenURI(o, at, BigInt(1), "new")) << "a registry the collection does not know";
  auto set = MINED(*c_, n.SetProxyRegistryAddress(o, rd.address));
  ASSERT_EQ(logsOf(set, kSetProxyAddress).size(), 1u);
  EXPECT_EQ(*n.ProxyRegistryAddress(nullptr), rd.address);

  // One token.
  auto one = MINED(*c_, reg.ProxySetTokenURI(o, at, BigInt(7), "seven"));
  EXPECT_EQ(logsOf(one, kSetTokenURI).size(), 1u);
  EXPECT_EQ(*n.TokenURI(nullptr, BigInt(7)), "seven");
  // Two refusals: a caller who does not own the registry, and lists of unequal length, two ids
  // against one URI.
  EXPECT_FALSE(reg.ProxySetTokenURI(c_->opts(acct(kStranger)), at, BigInt(1), "evil"));
  EXPECT_FALSE(reg.ProxySetTokenURIMany(o, at, {BigInt(1), BigInt(2)}, {"a"}));

  // Every token, 180 to a transaction, in index order.
  std::vector<size_t> batchLogs;
  std::vector<BigInt> ids;
  // Read once, since changing URIs neither adds nor removes tokens, so the bound holds for the
  // whole loop.
  const BigInt supply = *n.TotalSupply(nullptr);
  for (BigInt i(0); i < supply; i = i + BigInt(1)) {
    ids.push_back(*n.TokenByIndex(nullptr, i));
    // Sends when the batch is full or the last index is reached. With 181 tokens that happens at i
    // = 179 with 180 ids and at i = 180 with one. A supply that is an exact multiple of 180 would
    // leave no empty batch behind, as both conditions then hold at the same index.
    if (ids.size() == 180 || i == supply - BigInt(1)) {
      // The URI list is sized from the ids because the registry refuses lists of different
      // lengths, and the last batch is shorter than 180.
      auto r = MINED(*c_, reg.ProxySetTokenURIMany(o, at, ids, std::vector<std::string>(ids.size(), "new")));
      // One SetTokenURI log is expected per token, so the log count shows how many tokens the
      // batch really changed.
      batchLogs.push_back(logsOf(r, kSetTokenURI).size());
      ids.clear();
    }
  }
  EXPECT_EQ(batchLogs, (std::vector<size_t>{180, 1}));
  // Token 7 held "seven" from the single call, so it also shows that the batch overwrites an
  // earlier reset.
  for (int64_t id : {1, 7, 180, 181}) EXPECT_EQ(*n.TokenURI(nullptr, BigInt(id)), "new") << id;

  // A second run finds the registry in place.
  EXPECT_EQ(*n.ProxyRegistryAddress(nullptr), rd.address);
  // Tokens move through the registry only where the holder approved it.
  EXPECT_FALSE(reg.ProxyTransferFrom(o, at, acct(kHolder).addr, acct(kOther).addr, BigInt(1)));
  // The approval comes from the token holder and names the registry's address, because the
  // registry contract is what calls the collection, not the account that sends the transaction.
  MINED(*c_, n.SetApprovalForAll(c_->opts(acct(kHolder)), rd.address, true));
  MINED(*c_, reg.ProxyTransferFrom(o, at, acct(kHolder).addr, acct(kOther).addr, BigInt(1)));
  EXPECT_EQ(*n.OwnerOf(nullptr, BigInt(1)), acct(kOther).addr);
}

TEST_F(Nft, ExecOperationsMinterContractUriAndBurn) {
  const Address at = newCollection(false, 0);
  auto n = *tr::NewVynTradable(at, c_->sim);
  auto o = c_->opts(acct(kOwner));
  // addminter: logged; the new minter mints.
  EXPECT_THAT(reason(kStranger, [&](auto& t) { return n.AddMinter(t, acct(kStranger).addr); }),
              HasSubstr("may not add"));
  // The added account was refused as a caller just above. Its own mint below shows that the role
  // really took effect, beyond the log and the IsMinter answer.
  auto added = MINED(*c_, n.AddMinter(o, acct(kStranger).addr));
  EXPECT_EQ(logsOf(added, kMinterAdded).size(), 1u);
  EXPECT_TRUE(*n.IsMinter(nullptr, acct(kStranger).addr));
  MINED(*c_, n.MintWithTokenURI(c_->opts(acct(kStranger)), acct(kHolder).addr, BigInt(9), "nine"));
  // setcontracturi: the owner's, judged by reading it back.
  EXPECT_EQ(*n.Owner(nullptr), acct(kOwner).addr);
  EXPECT_FALSE(n.SetContractURI(c_->opts(acct(kStranger)), "ipfs://evil"));
  MINED(*c_, n.SetContractURI(o, "ipfs://new"));
  EXPECT_EQ(*n.ContractURI(nullptr), "ipfs://new");
  // burn: logged.
  auto burnt = MINED(*c_, n.Burn(c_->opts(acct(kHolder)), BigInt(9)));
  EXPECT_GE(burnt.logs.size(), 1u);
  EXPECT_FALSE(*n.Exists(nullptr, BigInt(9)));
  // The collection reports the ERC-721 interfaces.
  for (const char* id : {"01ffc9a7", "80ac58cd", "5b5e139f", "780e9d63"}) {
    // The binding takes an interface id as exactly four bytes, so the decoded hex is copied into a
    // fixed array. The ids stand for ERC-165, ERC-721 and its metadata and enumerable extensions.
    std::array<uint8_t, 4> sel{};
    auto b = *eth::fromHex(id);
    std::copy(b.begin(), b.end(), sel.begin());
    EXPECT_TRUE(*n.SupportsInterface(nullptr, sel)) << id;
  }
  // ERC-165 requires the id ffffffff to be answered with false, which catches a contract that says
  // yes to everything.
  EXPECT_FALSE(*n.SupportsInterface(nullptr, {0xff, 0xff, 0xff, 0xff}));
}

TEST_F(Nft, HoldsKeepLocalTokensInPlaceUntilTheyEnd) {
  // Blocks here are 10 seconds apart.
  const Address at = newCollection(true, 0, 1000);
  auto n = nft(at);
  auto o = c_->opts(acct(kOwner));
  const Address holder = acct(kHolder).addr, other = acct(kOther).addr;
  // A mint without a hold argument takes the collection's default of 1000 seconds. The next two
  // give their own: 0 means no hold at all rather than the default, and 200 ends well before the
  // default does.
  MINED(*c_, n.MintWithTokenURI(o, holder, BigInt(1), "held"));
  MINED(*c_, n.MintHoldWithTokenURI(o, holder, BigInt(2), "free", BigInt(0)));
  MINED(*c_, n.MintHoldWithTokenURI(o, holder, BigInt(3), "short", BigInt(200)));
  EXPECT_EQ(*n.AllTokensHolds(nullptr, BigInt(2)), BigInt(0));
  auto ho = c_->opts(acct(kHolder));
  // Only tries the transfer on the pending state, so the same token can be tried again after the
  // clock moves. An empty string means that it would succeed.
  auto move = [&](int64_t id) {
    return reason(kHolder, [&](auto& t) { return n.TransferFrom(t, holder, other, BigInt(id)); });
  };
  EXPECT_THAT(move(1), HasSubstr("on hold"));
  EXPECT_THAT(move(3), HasSubstr("on hold"));
  EXPECT_EQ(move(2), "");
  MINED(*c_, n.TransferFrom(ho, holder, other, BigInt(2)));
  // Moves past the 200-second hold but not the 1000-second one, so token 3 becomes free while
  // token 1 stays held. The commit seals a block carrying the later time.
  ASSERT_TRUE(c_->sim->adjustTime(300));
  ASSERT_TRUE(c_->sim->commit());
  EXPECT_THAT(move(1), HasSubstr("on hold"));
  MINED(*c_, n.TransferFrom(ho, holder, other, BigInt(3)));
  // Together the two steps make 1100 seconds, beyond the default hold of 1000, so token 1 can move
  // at last.
  ASSERT_TRUE(c_->sim->adjustTime(800));
  ASSERT_TRUE(c_->sim->commit());
  MINED(*c_, n.TransferFrom(ho, holder, other, BigInt(1)));
  EXPECT_EQ(*n.OwnerOf(nullptr, BigInt(1)), other);
}

TEST_F(Nft, TransfersCarryTheFeeAndTheOwnerWithdrawsIt) {
  const Address at = newCollection(false, 0);
  auto n = nft(at);
  const Address holder = acct(kHolder).addr, other = acct(kOther).addr;
  MINED(*c_, n.MintWithTokenURI(c_->opts(acct(kOwner)), holder, BigInt(1), "u"));
  auto set = MINED(*c_, n.SetBaseTransferFee(c_->opts(acct(kOwner)), BigInt(1000)));
  EXPECT_EQ(logsOf(set, topicOf("BaseTransferFeeSet(uint256,uint256)")).size(), 1u);
  // Builds a sender for reason(). The fee, receiver and flag are captured by value because they
  // are parameters of this outer lambda and are gone when the returned one runs; the collection
  // and holder outlive it and stay references.
  auto paying = [&](uint64_t fee, Address to, bool safe) {
    return [&, fee, to, safe](const eth::bind::TransactOpts& t) {
      // Works on a copy because the options arrive as const. The copy keeps the signer that
      // wouldRevert installed to catch the transaction, and only the value is added.
      auto o = t;
      o.value = eth::uint256(fee);
      return safe ? n.SafeTransferFrom(o, holder, to, BigInt(1)) : n.TransferFrom(o, holder, to, BigInt(1));
    };
  };
  // One wei below the fee of 1000 is already refused.
  EXPECT_THAT(reason(kHolder, paying(999, other, false)), HasSubstr("fee"));
  // A contract without the receiver hook is refused by a safe transfer.
  EXPECT_THAT(reason(kHolder, paying(1000, at, true)), HasSubstr("refused"));
  auto ho = c_->opts(acct(kHolder));
  ho.value = eth::uint256(1000);
  MINED(*c_, n.SafeTransferFrom(ho, holder, other, BigInt(1)));
  EXPECT_EQ(*n.OwnerOf(nullptr, BigInt(1)), other);
  // The fee stays in the collection's own balance until the owner withdraws it, so the balance is
  // exactly one fee here and zero after the withdrawal.
  EXPECT_EQ(*c_->sim->balanceAt(at, std::nullopt), eth::uint256(1000));
  EXPECT_THAT(reason(kStranger, [&](auto& t) { return n.Withdraw(t, BigInt(1000)); }), HasSubstr("not the owner"));
  MINED(*c_, n.Withdraw(c_->opts(acct(kOwner)), BigInt(1000)));
  EXPECT_EQ(*c_->sim->balanceAt(at, std::nullopt), eth::uint256());
}

TEST_F(Nft, MintHelperMintsInBatchesAndBurnsUnderTheHoldersSignature) {
  // The local collection has a default hold of 0, so a nonzero hold on a token minted through the
  // helper can only come from the helper's override of 10 seconds.
  const Address localAt = newCollection(true, 0, 0), plainAt = newCollection(false, 0);
  auto local = nft(localAt), plain = nft(plainAt);
  auto o = c_->opts(acct(kOwner));
  auto hd = c_->deployed(tr::DeployVynTokenHelper(o, c_->sim));
  auto& helper = hd.binding;
  const Address holder = acct(kHolder).addr, other = acct(kOther).addr;
  MINED(*c_, helper.SetOverrideHoldSecs(o, BigInt(10)));
  EXPECT_EQ(*helper.OverrideHoldSecs(nullptr), BigInt(10));
  EXPECT_FALSE(helper.SetOverrideHoldSecs(c_->opts(acct(kStranger)), BigInt(0)));
  EXPECT_FALSE(helper.MintWithTokenURIMany(o, {localAt}, {holder}, {BigInt(1)}, {"a"})) << "not yet a minter";
  // The collections see the helper contract as the caller, so the helper's address needs the
  // minter role on each of them; the owner's own role does not carry over.
  for (auto* coll : {&local, &plain}) MINED(*c_, coll->AddMinter(o, hd.address));
  // Entries at the same position belong together. Id 1 appears twice because ids are unique only
  // within one collection.
  MINED(*c_, helper.MintWithTokenURIMany(o, {localAt, plainAt}, {holder, holder}, {BigInt(1), BigInt(1)}, {"a", "b"}));
  EXPECT_NE(*local.AllTokensHolds(nullptr, BigInt(1)), BigInt(0));
  EXPECT_EQ(*plain.TokenURI(nullptr, BigInt(1)), "b");
  EXPECT_THAT(reason(kOwner,
                     [&](auto& t) {
                       // Two receivers stand against one collection, one id and one URI, so the
                       // call has to be refused before anything is minted.
                       return helper.MintWithTokenURIMany(t, {localAt}, {holder, other}, {BigInt(2)}, {"c"});
                     }),
              HasSubstr("lengths"));

  // The holder signs (collection, holder, token id), plainly or in the EIP-191 form.
  auto burnDigest = [&](const Address& coll, int64_t id) {
    // The packed message is 72 bytes: collection, holder and the id as a 32-byte word. Naming the
    // collection and id ties a signature to one token, so every burn below needs its own.
    Bytes pre(coll.begin(), coll.end());
    pre.insert(pre.end(), holder.begin(), holder.end());
    auto w = wordOf(BigInt(id));
    pre.insert(pre.end(), w.begin(), w.end());
    return eth::keccak256(pre);
  };
  auto personal = [](const eth::Hash& d) {
    // The text is split after \x19 because a hex escape takes in every hex digit that follows, and
    // the E of Ethereum is one. The closing 32 is the length of the digest appended next.
    Bytes pre = bytesOf(
        "\x19"
        "Ethereum Signed Message:\n32");
    pre.insert(pre.end(), d.begin(), d.end());
    return eth::keccak256(pre);
  };
  // The two forms hash different messages, so a signature made for one recovers another signer
  // under the other and is refused there.
  const Vrs plainSig = signDigest(acct(kHolder).key, burnDigest(plainAt, 1));
  EXPECT_TRUE(*plain.IsOwnerSigned(nullptr, holder, BigInt(1), plainSig.v, plainSig.r, plainSig.s));
  EXPECT_FALSE(*plain.IsOwnerSignedEIP191(nullptr, holder, BigInt(1), plainSig.v, plainSig.r, plainSig.s));
  const Vrs strangers = signDigest(acct(kStranger).key, burnDigest(plainAt, 1));
  EXPECT_FALSE(*plain.IsOwnerSigned(nullptr, holder, BigInt(1), strangers.v, strangers.r, strangers.s));

  const Vrs eip191 = signDigest(acct(kHolder).key, personal(burnDigest(plainAt, 1)));
  EXPECT_TRUE(*plain.IsOwnerSignedEIP191(nullptr, holder, BigInt(1), eip191.v, eip191.r, eip191.s));
  // The list forms (v as uint8[]): burns under the holders' signatures, then mints.
  MINED(*c_, helper.BurnSignedEIP191AndMint(o, {plainAt}, {BigInt(1)}, {eip191.v}, {eip191.r}, {eip191.s}, {other},
                                            {plainAt}, {BigInt(7)}, {"new"}));
  // The burn and the mint happen in one transaction: token 1 is gone and token 7 belongs to its
  // new owner.
  EXPECT_FALSE(*plain.Exists(nullptr, BigInt(1)));
  EXPECT_EQ(*plain.OwnerOf(nullptr, BigInt(7)), other);
  MINED(*c_, helper.MintWithTokenURIMany(o, {plainAt, plainAt}, {holder, holder}, {BigInt(2), BigInt(3)}, {"2", "3"}));
  // Each signature covers a single id, so burning two tokens takes two signatures, passed as
  // parallel lists of v, r and s.
  const Vrs two = signDigest(acct(kHolder).key, burnDigest(plainAt, 2)),
            three = signDigest(acct(kHolder).key, burnDigest(plainAt, 3));
  // A plain signature does not pass as an EIP-191 one: nothing is burnt or minted.
  EXPECT_THAT(reason(kOwner,
                     [&](auto& t) {
                       return helper.BurnSignedEIP191AndMint(t, {plainAt}, {BigInt(2)}, {two.v}, {two.r}, {two.s},
                                                             {other}, {plainAt}, {BigInt(9)}, {"x"});
                     }),
              HasSubstr("invalid burn signature"));
  // Two tokens are burnt and one is minted, so the burn lists and the mint lists need not have the
  // same length. That tokens 2 and 3 can still be burnt fits the refused attempt above having
  // changed nothing.
  MINED(*c_, helper.BurnSignedAndMint(o, {plainAt, plainAt}, {BigInt(2), BigInt(3)}, {two.v, three.v}, {two.r, three.r},
                                      {two.s, three.s}, {other}, {plainAt}, {BigInt(9)}, {"nine"}));
  EXPECT_FALSE(*plain.Exists(nullptr, BigInt(2)));
  EXPECT_FALSE(*plain.Exists(nullptr, BigInt(3)));
  EXPECT_EQ(*plain.TokenURI(nullptr, BigInt(9)), "nine");
  const Vrs localSig = signDigest(acct(kHolder).key, burnDigest(localAt, 1));
  // This form burns one token, given as single values with the holder named, and takes lists only
  // for the mints. The signature is over the local collection's address, as the token burnt is
  // there.
  auto r = MINED(*c_, helper.BurnSignedAndMintMany(o, localAt, holder, BigInt(1), localSig.v, localSig.r, localSig.s,
                                                   {localAt}, {other}, {BigInt(8)}, {"x"}));
  // At least two logs are expected, since the burn and the mint each move a token.
  EXPECT_GE(r.logs.size(), 2u);
  EXPECT_FALSE(*local.Exists(nullptr, BigInt(1)));
  // Only minters submit signed burns on a collection.
  EXPECT_THAT(reason(kStranger, [&](auto& t) { return local.BurnSigned(t, other, BigInt(8), 27, Word{}, Word{}); }),
              HasSubstr("not a minter"));
}

TEST_F(Nft, FungibleTokenKeepsItsCapMintersAndPause) {
  auto o = c_->opts(acct(kOwner));
  // The cap of 1000 is in the token's smallest units, like every amount below; the 18 decimals do
  // not scale it.
  auto td = c_->deployed(tr::DeployVynToken(o, c_->sim, BigInt(1000), "Vyn", "VYN", 18));
  auto& tok = td.binding;
  const Address holder = acct(kHolder).addr, stranger = acct(kStranger).addr, other = acct(kOther).addr;
  EXPECT_EQ(*tok.Decimals(nullptr), 18);
  EXPECT_EQ(*tok.Cap(nullptr), BigInt(1000));
  EXPECT_EQ(*tok.Symbol(nullptr), "VYN");
  auto minted = MINED(*c_, tok.Mint(o, holder, BigInt(600)));
  EXPECT_EQ(logsOf(minted, kTransfer).size(), 1u);
  struct Refusal {
    const char* what;
    int who;
    Send send;
    const char* reason;
  };
  // With 600 already minted, 401 more would make 1001, one above the cap. The second entry asks
  // for just 1, so the missing role is the reason and not the amount.
  const Refusal before[] = {
      {"over the cap", kOwner, [&](auto& t) { return tok.Mint(t, holder, BigInt(401)); }, "cap"},
      {"not a minter", kStranger, [&](auto& t) { return tok.Mint(t, stranger, BigInt(1)); }, "not a minter"},
  };
  for (auto& r : before) EXPECT_THAT(reason(r.who, r.send), HasSubstr(r.reason)) << r.what;
  MINED(*c_, tok.Approve(c_->opts(acct(kHolder)), stranger, BigInt(100)));
  // The spender uses up 60 of the 100 approved, which leaves 40, so the attempt with 41 below
  // fails by one. The holder still has 540, so the balance is not what stops it.
  MINED(*c_, tok.TransferFrom(c_->opts(acct(kStranger)), holder, other, BigInt(60)));
  EXPECT_EQ(*tok.BalanceOf(nullptr, other), BigInt(60));
  EXPECT_EQ(*tok.Allowance(nullptr, holder, stranger), BigInt(40));
  EXPECT_THAT(reason(kStranger, [&](auto& t) { return tok.TransferFrom(t, holder, other, BigInt(41)); }),
              HasSubstr("allowance"));
  MINED(*c_, tok.Pause(o));
  EXPECT_THAT(reason(kHolder, [&](auto& t) { return tok.Transfer(t, other, BigInt(1)); }), HasSubstr("paused"));
  // Pausing stops transfers but not minting, so this mint goes through while the token is paused.
  MINED(*c_, tok.Mint(o, other, BigInt(10)));
  EXPECT_FALSE(tok.Unpause(c_->opts(acct(kStranger))));
  MINED(*c_, tok.Unpause(o));
  MINED(*c_, tok.Transfer(c_->opts(acct(kHolder)), other, BigInt(1)));
  // The 600 and 10 minted make 610; transfers only move tokens between holders and leave the
  // supply as it is.
  EXPECT_EQ(*tok.TotalSupply(nullptr), BigInt(610));
  // A zero cap is refused at deployment.
  EXPECT_FALSE(tr::DeployVynToken(o, c_->sim, BigInt(0), "Vyn", "VYN", 18));
}

}  // namespace
}  // namespace vyn::tests::contracts
