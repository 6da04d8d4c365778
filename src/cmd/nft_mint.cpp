// nft mint, set-uris and exec: commands that change existing NFT contracts.
#include <algorithm>
#include <chrono>
#include <thread>

#include "eth/common/hex.hpp"
#include "src/blockchain/ethmodel/nft_proxy.hpp"
#include "src/blockchain/ethmodel/views.hpp"
#include "src/cmd/nft.hpp"
#include "src/cmd/nft_session.hpp"
#include "src/contracts/build/tradable/TransferProxyRegistry.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/format/token_id.hpp"
#include "src/log/log.hpp"
#include "src/util/progress/progress.hpp"

namespace vyn::cmd {

namespace tr = contracts::build::tradable;

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }
// Puts a description of the step in front of the cause's text. The result is a new plain text
// error, so a caller sees the cause only as words.
std::unexpected<errors::Err> wrap(const std::string& what, const errors::Err& cause) {
  return std::unexpected(errors::Str(what + errors::NoTraceText(cause)));
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 0x7f can be.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string txHex(const eth::Hash& h) { return eth::toHex0x(h.view()); }

// Tokens per proxySetTokenURIMany transaction.
constexpr size_t kUriBatch = 180;

// v of a mint signature: a decimal 27 or 28 (0 and 1 are taken as 27 and 28 by the contract).
errors::Result<uint8_t> parseV(const std::string& text) {
  auto v = util::settings::parseInt64(text);
  if (!v || (*v != 0 && *v != 1 && *v != 27 && *v != 28))
    return fail("invalid signature value v '" + text + "': expected 27 or 28 (or 0 or 1)");
  // The number is passed on as typed, so 0 stays 0 here; the check above guarantees that the
  // narrowing loses nothing.
  return uint8_t(*v);
}

// r or s of a mint signature: 64 hexadecimal digits, with or without "0x".
errors::Result<std::array<uint8_t, 32>> parseWord(const std::string& text, const char* which) {
  std::string_view s = text;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  auto b = eth::fromHex(s);
  // The length is checked after the prefix has been removed, so 64 digits and "0x" plus 64 digits
  // both pass. Exactly 64 digits decode to 32 bytes, which is what keeps the copy below within the
  // array.
  if (s.size() != 64 || !b)
    return fail(std::string("invalid signature value ") + which + " '" + text + "': expected 64 hexadecimal digits");
  std::array<uint8_t, 32> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Waits (bounded) until the account has no transaction sent but not yet mined, so that a run started again
// after an interruption sees the chain as the earlier run left it.
void awaitAccountIdle(server::trans::ChainClient& ec, const eth::Address& account, std::chrono::milliseconds limit) {
  auto& lg = log::Default();
  // A steady clock, so a change of the system time during the wait neither shortens nor extends
  // it.
  auto until = std::chrono::steady_clock::now() + limit;
  bool told = false;
  while (true) {
    auto pending = ec.pendingNonceAt(account);
    auto mined = ec.nonceAt(account, std::nullopt);
    // The difference between the nonces is the number of transactions still waiting: 12 pending
    // against 9 mined means three. If either nonce cannot be read, the wait is given up without an
    // error and the caller goes on.
    if (!pending || !mined || *pending <= *mined) return;
    // Logged on the first round only, since the loop comes round about five times a second.
    if (!told) {
      lg.Info("waiting for earlier transactions of the account to be mined", "count", *pending - *mined);
      told = true;
    }
    if (std::chrono::steady_clock::now() > until) {
      // Running out of time is not an error. The caller then works from the state it can see,
      // which may still lack the effect of those transactions.
      lg.Warn("earlier transactions of the account are still not mined - proceeding", "count", *pending - *mined);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

// Mints one token in one of two ways. Both share the argument checks and the search for an
// existing token; then a signed mint is tested with a view call and submitted without waiting,
// while a plain mint waits for its receipt. Each refusal before that point costs no gas.
errors::Result<void> runMint(Tool& t, const NftArgs& args, const NftFlags& f) {
  auto s = openNftSession(t);
  if (!s) return std::unexpected(s.error());
  NftSession& ns = **s;
  auto contract = addressArg(args.at(0));
  if (!contract) return std::unexpected(contract.error());
  auto to = addressArg(args.at(1));
  if (!to) return std::unexpected(to.error());
  auto tokenId = format::ProcessTokenIdStringWithBase(args.at(2), 10);
  if (!tokenId) return std::unexpected(tokenId.error());
  const std::string& uri = args.at(3);
  if (uri.empty()) return fail("invalid token URI - should not be empty string");
  // With seven arguments the signature values are checked before anything is read or sent.
  const bool signedMint = args.size() == 7;
  // These stay zero for a plain mint, which never reads them.
  uint8_t v = 0;
  std::array<uint8_t, 32> r{}, sv{};
  if (signedMint) {
    auto pv = parseV(args[4]);
    if (!pv) return std::unexpected(pv.error());
    auto pr = parseWord(args[5], "r");
    if (!pr) return std::unexpected(pr.error());
    auto ps = parseWord(args[6], "s");
    if (!ps) return std::unexpected(ps.error());
    v = *pv;
    r = *pr;
    sv = *ps;
  }

  auto nft = tr::NewVynTradable(*contract, ns.ec);
  if (!nft) return fail(nft.error().message);
  auto supply = nft->TotalSupply(nullptr);
  if (!supply) return fail(supply.err->message);
  {
    // The bar's total falls back to 0 when the supply does not fit in 64 bits, while the loop
    // itself counts in BigInt and still covers every token. The enclosing block ends the bar
    // before any result is printed.
    util::progress::Bar bar("checking existing tokens", supply->fitsUint64() ? supply->toUint64() : 0);
    for (eth::BigInt i(0); i < *supply; i = i + eth::BigInt(1)) {
      auto id = nft->TokenByIndex(nullptr, i);
      if (!id) return fail(id.err->message);
      // The search costs one call to the node per existing token, but it gives a clear message
      // where the contract could only reject the transaction.
      if (*id == *tokenId) return fail("token number is already assigned");
      bar.Add(1);
    }
  }
  // Without the option this is -1, and chainSigned then leaves the manager's signer in place.
  auto chainId = util::settings::parseInt64(flagText(*f.mintChainId));
  if (!chainId) return fail("invalid argument \"" + flagText(*f.mintChainId) + "\" for \"--chain-id\" flag: " + chainId.error());

  const std::string toText = eth::toChecksumHex(*to);
  if (signedMint) {
    // Asks the contract, without a transaction, whether the signature is a minter's for exactly
    // this address, token and URI. The same values must go into the mint below, or the check says
    // nothing about it. A failed call and a "no" give the same error.
    auto ok = nft->IsMinterSigned(nullptr, *to, *tokenId, uri, v, r, sv);
    if (!ok || !*ok) return fail("failed mint signed pre-check");
    // ExecTrans returns once the transaction has been sent, so the line below says "submitted" and
    // gives a hash that can be looked up later.
    auto tx = ns.man().ExecTrans([&](const eth::bind::TransactOpts& o) {
      return nft->MintSignedWithTokenURI(chainSigned(o, ns.key(), *chainId), *to, *tokenId, uri, v, r, sv);
    });
    if (!tx) return wrap("failed to mint signed new token: ", tx.error());
    writeLine(t, "successfully submitted mint signed NFT on " + ns.url + ", to address " + toText +
                     " with transaction hash " + txHex(tx->hash()));
    return {};
  }
  // This path waits for the receipt, which is why it can report the token as minted.
  auto rec = ns.man().ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) {
        return nft->MintWithTokenURI(chainSigned(o, ns.key(), *chainId), *to, *tokenId, uri);
      },
      true);
  if (!rec) return wrap("failed to mint new token: ", rec.error());
  writeLine(t, "successfully minted NFT on " + ns.url + ", to address " + toText + " with transaction " +
                   txHex(rec->txHash) + ", token id " + tokenId->toDecimal());
  return {};
}

// Sets token URIs through the contract's transfer-proxy registry, installing one first if there is
// none. With a token ID it sends one transaction for that token; without one it goes through all
// tokens and sends batches to the same registry.
errors::Result<void> runSetUris(Tool& t, const NftArgs& args, const NftFlags&) {
  auto& lg = log::Default();
  auto s = openNftSession(t);
  if (!s) return std::unexpected(s.error());
  NftSession& ns = **s;
  auto contract = addressArg(args.at(0));
  if (!contract) return std::unexpected(contract.error());
  const std::string& uri = args.at(1);
  // Left empty, this means every token.
  std::optional<eth::BigInt> single;
  if (args.size() > 2) {
    auto id = format::ProcessTokenIdStringWithBase(args[2], 10);
    if (!id) return std::unexpected(id.error());
    single = *id;
  }

  auto proxy = blockchain::ethmodel::GetNftTransferProxy(*contract, ns.ec);
  if (!proxy) return std::unexpected(proxy.error());
  // These names refer to the parts of proxy and are not copies, so proxy has to live as long as
  // they are used.
  auto& [nft, registryAddr] = *proxy;
  // Optional because it is filled in one of the two branches below. Each branch either sets it or
  // returns, so it can be dereferenced after them without a test.
  std::optional<tr::TransferProxyRegistry> registry;
  if (registryAddr == eth::Address()) {
    lg.Info("target nft contract does not have proxy - creating and installing");
    eth::Address owner = nft.Owner(nullptr).value;
    // Checked before the deployment, so that the account does not pay for a registry it could not
    // install.
    if (owner != ns.man().GetAddress())
      return fail("provided account " + eth::toChecksumHex(ns.man().GetAddress()) +
                  " is not owner of target contract - cannot add proxy contract");
    auto d = ns.man().ExecWaitDeploy<tr::TransferProxyRegistry>(
        [&](const eth::bind::TransactOpts& o) { return tr::DeployTransferProxyRegistry(o, ns.ec); });
    if (!d) return std::unexpected(d.error());
    // The deployment has been waited for, so the address stored in the NFT contract already has
    // its code when this is sent.
    auto set = ns.man().ExecWaitTrans(
        [&](const eth::bind::TransactOpts& o) { return nft.SetProxyRegistryAddress(o, d->first); }, true);
    if (!set) return wrap("failed to set new transfer proxy: ", set.error());
    // Moved out only after the address in the same result has been used.
    registry = std::move(d->second);
  } else {
    auto r = tr::NewTransferProxyRegistry(registryAddr, ns.ec);
    if (!r) return fail(r.error().message);
    registry = std::move(*r);
  }

  if (single) {
    // Sent even if the token already carries this URI; only the batch path compares first.
    auto rec = ns.man().ExecWaitTrans(
        [&](const eth::bind::TransactOpts& o) { return registry->ProxySetTokenURI(o, *contract, *single, uri); }, true);
    if (!rec) return wrap("failed to process token uri batch: ", rec.error());
    return {};
  }

  // Every token, in batches. Tokens that already carry the URI are left out, so a run started again after an
  // interruption sends only what the earlier run did not finish.
  awaitAccountIdle(*ns.ec, ns.man().GetAddress(), ns.man().GetWaitOptions().timeout);
  // Read after the wait, so that tokens minted by the account's earlier transactions are counted
  // too.
  auto supply = nft.TotalSupply(nullptr);
  if (!supply) return fail(supply.err->message);
  const uint64_t n = supply->fitsUint64() ? supply->toUint64() : 0;
  util::progress::Bar bar("setting token URIs", n);
  // Parallel lists: uris[k] belongs to ids[k], so both are filled and cleared together.
  std::vector<eth::BigInt> ids;
  std::vector<std::string> uris;
  uint64_t already = 0;
  // Sends the collected batch and waits until it is mined before returning, so batches go out one
  // at a time. Sending and waiting are separate calls so that the outcome of sending is logged at
  // once and the hash is at hand for the error below.
  auto send = [&]() -> errors::Result<void> {
    auto tx = ns.man().ExecTrans(
        [&](const eth::bind::TransactOpts& o) { return registry->ProxySetTokenURIMany(o, *contract, ids, uris); });
    if (tx) lg.Info("batch executed", "size", ids.size(), "err", "");
    else lg.Info("batch executed", "size", ids.size(), "err", errors::NoTraceText(tx.error()));
    if (!tx) return wrap("failed to process token uri batch: ", tx.error());
    auto rec = ns.man().WaitMined(*tx);
    if (!rec) return wrap("failed to process token uri batch: ", rec.error());
    // A receipt alone is not taken as success: a batch that set URIs is expected to emit logs, so
    // an empty list is reported as a failure, with the hash and gas used.
    if (rec->logs.empty())
      return fail("failed to process token uri batch: transaction failed - expected logs, none emitted. hash '" +
                  tx->hash().hex() + "', address '" + rec->contractAddress.value_or(eth::Address()).hex() +
                  "', gas used " + std::to_string(rec->gasUsed));
    // Progress counts mined tokens only, and the size has to be read before the lists are cleared.
    bar.Add(ids.size());
    ids.clear();
    uris.clear();
    return {};
  };
  for (uint64_t i = 0; i < n; ++i) {
    auto id = nft.TokenByIndex(nullptr, eth::BigInt(i));
    if (!id) return fail(id.err->message);
    auto current = nft.TokenURI(nullptr, *id);
    // A token whose URI cannot be read is treated as not carrying it, and so goes into the batch.
    if (current && *current == uri) {
      ++already;
      bar.Add(1);
    } else {
      ids.push_back(*id);
      uris.push_back(uri);
    }
    // Sends when a batch is full, or at the last token if anything is left. With 400 tokens to
    // change that is after indexes 179, 359 and 399, in batches of 180, 180 and 40. If every token
    // already has the URI, nothing is sent. The loop body runs only for n above zero, so n - 1
    // cannot wrap.
    if (ids.size() == kUriBatch || (i == n - 1 && !ids.empty()))
      if (auto ok = send(); !ok) return ok;
  }
  bar.Done();
  if (already > 0) lg.Info("tokens already carrying the URI were left out", "count", already);
  return {};
}

// Runs one named function on the contract. The session and the contract address are dealt with
// before the name is looked at, so an unknown name is reported only after those have succeeded.
errors::Result<void> runExec(Tool& t, const NftArgs& args, const NftFlags&) {
  auto s = openNftSession(t);
  if (!s) return std::unexpected(s.error());
  NftSession& ns = **s;
  auto contract = addressArg(args.at(1));
  if (!contract) return std::unexpected(contract.error());
  auto nft = tr::NewVynTradable(*contract, ns.ec);
  if (!nft) return fail(nft.error().message);
  // Lower-cased so that AddMinter and addminter are the same; the names compared below must
  // therefore be written in lower case.
  const std::string word = lower(args.at(0));

  if (word == "addminter") {
    // The command line guarantees only two arguments, so each branch tests for the third before
    // reading it.
    if (args.size() < 3) return fail("missing expected new minter address as third parameter");
    auto minter = addressArg(args[2]);
    if (!minter) return std::unexpected(minter.error());
    auto rec = ns.man().ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return nft->AddMinter(o, *minter); }, true);
    if (!rec) return wrap("failed to add new minter: ", rec.error());
    writeLine(t, "successfully added new minter " + args[2] + " with transaction " + txHex(rec->txHash));
    return {};
  }
  if (word == "setcontracturi") {
    if (args.size() < 3) return fail("missing expected new URI as third parameter");
    const std::string& newURI = args[2];
    auto owner = nft->Owner(nullptr);
    if (!owner) return fail(owner.err->message);
    // Both sides go through the same formatting, so equal addresses give equal text.
    if (eth::toChecksumHex(*owner) != eth::toChecksumHex(ns.man().GetAddress()))
      return fail("caller is not owner of contract so transaction will fail, owners: " + eth::toChecksumHex(*owner));
    auto view = server::trans::ViewClient(ns.ec);
    auto has = blockchain::ethmodel::DeployedContractHasMethod(*view, *contract, "938e3d7b");
    // A failed lookup is treated like a missing method, so the transaction is sent only after a
    // definite yes.
    if (!has || !*has) return fail("target contract does not have the 'setContractURI' method");
    auto rec = ns.man().ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return nft->SetContractURI(o, newURI); },
                                      false);
    if (!rec) return wrap("failed to set contract URI: ", rec.error());
    // The URI is read back and compared, so success is reported only when the contract really
    // returns the new value.
    auto now = nft->ContractURI(nullptr);
    if (!now) return fail(now.err->message);
    if (*now != newURI)
      return fail("should not happen - transaction succeeded but value not changed to " + newURI + " with transaction " +
                  txHex(rec->txHash));
    writeLine(t, "successfully set contract URI to " + newURI + " with transaction " + txHex(rec->txHash));
    return {};
  }
  if (word == "burn") {
    if (args.size() < 3) return fail("missing expected token ID as third parameter");
    // Read in base 10, as in the other commands that take a token ID.
    auto id = format::ProcessTokenIdStringWithBase(args[2], 10);
    if (!id) return std::unexpected(id.error());
    auto rec = ns.man().ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return nft->Burn(o, *id); }, true);
    if (!rec) return wrap("failed to burn token: ", rec.error());
    writeLine(t, "successfully burned token " + id->toDecimal() + " with transaction " + txHex(rec->txHash));
    return {};
  }
  // Reached only when no branch matched, since each of them returns. The name is shown as it was
  // typed, not in lower case.
  return fail("unknown exec command: " + args.at(0));
}

}  // namespace vyn::cmd
