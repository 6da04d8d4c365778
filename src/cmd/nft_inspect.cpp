// nft inspect: what an ERC-721 contract declares and holds, read only.
#include <algorithm>

#include "eth/common/hex.hpp"
#include "src/blockchain/ethmodel/views.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/cmd/metadata_fetch.hpp"
#include "src/cmd/nft.hpp"
#include "src/cmd/nft_session.hpp"
#include "src/contracts/build/tradable/IERC721Enumerable.hpp"
#include "src/contracts/build/tradable/IERC721Metadata.hpp"
#include "src/contracts/build/tradable/Ownable.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"
#include "src/format/token_id.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::cmd {

namespace tr = contracts::build::tradable;

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// The first two are ERC-165 interface ids, for checkERC165Interface; the other three are method
// selectors, for hasMethod. All are written without "0x".
constexpr const char* kMetadataInterface = "5b5e139f";
constexpr const char* kEnumerationInterface = "780e9d63";
constexpr const char* kSetTokenURI = "162094c4";
constexpr const char* kMintSigned = "3d60d0a8";
constexpr const char* kMintHold = "97cc0889";

// A lookup that fails counts as "no such method". That is why runInspectNFT first makes sure that
// the node answers for this contract.
bool hasMethod(server::trans::ClientPtr ec, const eth::Address& a, const char* selector) {
  auto view = server::trans::ViewClient(std::move(ec));
  auto has = blockchain::ethmodel::DeployedContractHasMethod(*view, a, selector);
  return has && *has;
}

// Whether the contract declares the ERC-165 interface (8 hexadecimal digits). Only the contract's own
// answer counts: a call it refuses (a revert, an error the node reports for the call) or an answer that is
// not "true" is a no; a node that cannot be reached is an error, not an answer.
errors::Result<bool> checkERC165Interface(server::trans::ChainClient& ec, const std::string& interfaceHex,
                                          const eth::Address& a) {
  std::array<uint8_t, 4> id{};
  auto raw = eth::fromHex(interfaceHex);
  // At most four bytes are copied, so a longer text cannot overrun the id and a shorter one leaves
  // zeros at its end.
  if (raw) std::copy_n(raw->begin(), std::min<size_t>(4, raw->size()), id.begin());
  // supportsInterface(bytes4): 01ffc9a7, the id left-aligned in one word.
  eth::bind::CallMsg msg;
  msg.to = a;
  // A four-byte selector plus one 32-byte argument word, 36 bytes in all. For 5b5e139f, bytes 4 to
  // 7 become 5b 5e 13 9f and the remaining 28 stay zero, which is how the ABI pads a bytes4.
  msg.data.assign(4 + 32, 0);
  constexpr std::array<uint8_t, 4> kSelector{0x01, 0xff, 0xc9, 0xa7};
  for (size_t i = 0; i < 4; ++i) {
    msg.data[i] = kSelector[i];
    msg.data[4 + i] = id[i];
  }
  auto out = ec.callContract(msg, std::nullopt);
  if (!out) {
    if (out.error().code != 0) return false;  // the node ran the call and reports its failure
    return std::unexpected(errors::E("check ERC-165 interface", errors::K::Unavailable, "interface", interfaceHex,
                                     "contract", eth::toChecksumHex(a), "reason", out.error().message));
  }
  // An ABI "true" is 31 zero bytes followed by 1. The size is tested first, so the empty answer of
  // an account without code is a plain no and is never indexed.
  return out->size() >= 32 && (*out)[31] == 1 && std::all_of(out->begin(), out->begin() + 31, [](uint8_t b) { return b == 0; });
}

// The report on the system's own NFT features; a failing view prints its fallback text.
errors::Result<void> inspectVynContract(Tool& t, server::trans::ClientPtr ec, bool fetch, const eth::Address& a) {
  // Lines are written as the views are read, so when an error is returned at the end, the lines
  // before it have already been printed.
  auto nft = tr::NewVynTradable(a, ec);
  if (!nft) return fail(nft.error().message);
  writeLine(t, "owner: " + eth::toChecksumHex(nft->Owner(nullptr).value));
  if (auto cap = nft->Cap(nullptr)) writeLine(t, "NFT contract is CAPPED at " + cap->toDecimal());
  else writeLine(t, "NFT contract is UNCAPPED (or does not support cap)");
  if (auto minted = nft->Minted(nullptr)) writeLine(t, "NFT contract has MINTED at " + minted->toDecimal());
  else writeLine(t, "NFT contract does not track MINTED");
  writeLine(t, hasMethod(ec, a, kMintSigned) ? "NFT contract supports signed minting"
                                             : "NFT contract DOES NOT support signed minting");
  // This method is taken as the mark of the local variant, so a second binding of that type is
  // made for the same address to read the default hold time.
  if (hasMethod(ec, a, kMintHold)) {
    writeLine(t, "NFT contract supports mint with hold - i.e. is local tradable");
    if (auto local = tr::NewVynTradableLocal(a, ec))
      if (auto hold = local->DefHoldSecs(nullptr)) writeLine(t, "local tradable default hold seconds: " + hold->toDecimal());
  } else {
    writeLine(t, "NFT contract DOES NOT support mint with hold");
  }
  eth::Address proxy = nft->ProxyRegistryAddress(nullptr).value;
  // A zero address has no contract behind it to ask, so the owner lookup is made only for another
  // value.
  if (proxy == eth::Address()) {
    writeLine(t, "proxy address: [CAN'T INSPECT]");
  } else {
    writeLine(t, "proxy address: " + eth::toChecksumHex(proxy));
    if (auto own = tr::NewOwnable(proxy, ec))
      if (auto owner = own->Owner(nullptr)) writeLine(t, "proxy owner addr: " + eth::toChecksumHex(*owner));
  }
  std::string uri = nft->ContractURI(nullptr).value;
  if (uri.empty()) {
    writeLine(t, "contract URI: [UNDEFINED]");
    return {};
  }
  // Only the printed copy is escaped. The fetch below uses the URI as the contract gave it, since
  // escaping could change the address that is requested.
  writeLine(t, "contract URI: " + TerminalSafe(uri));
  if (fetch) {
    auto doc = FetchMetadata(uri);
    if (!doc) return std::unexpected(doc.error());
    writeLine(t, *doc);
  }
  return {};
}

// One token: name, id, owner and URI (and the fetched document), joined by ", ".
errors::Result<void> inspectToken(Tool& t, server::trans::ClientPtr ec, const eth::BigInt& id, bool fetch,
                                  const eth::Address& a) {
  auto meta = tr::NewIERC721Metadata(a, ec);
  if (!meta) return fail(meta.error().message);
  std::string name = meta->Name(nullptr).value;
  // The owner and URI results are kept whole, with their errors, so that the message below can
  // tell a failed call from a URI that is really empty.
  auto owner = meta->OwnerOf(nullptr, id);
  auto uri = meta->TokenURI(nullptr, id);
  std::string line = TerminalSafe(name) + ", " + id.toDecimal() + ", " + eth::toChecksumHex(owner.value) + ", " + TerminalSafe(uri.value);
  if (fetch && uri.value.empty()) {
    // Nothing to fetch: say which token and why, rather than what an empty URL does to a request.
    std::string why = uri.err ? "tokenURI failed: " + uri.err->message : "its token URI is empty";
    // A failed ownerOf only adds a hint to the reason; by itself it does not stop the report.
    if (owner.err) why += " (ownerOf failed too: the token may not exist)";
    return std::unexpected(errors::E("nft inspect", errors::K::NotFound, "contract", eth::toChecksumHex(a), "token",
                                     id.toDecimal(), "reason", "cannot fetch the token's metadata: " + why));
  }
  auto uriText = uri.value;
  if (fetch) {
    auto doc = FetchMetadata(uriText);
    if (!doc) return std::unexpected(doc.error());
    // The document comes back from FetchMetadata already escaped, so it is appended as it is.
    line += ", " + *doc;
  }
  // Written only now, so a token whose document cannot be fetched leaves no partial line, only the
  // error.
  writeLine(t, line);
  return {};
}

}  // namespace

// Works from the general to the particular: is the contract readable, does it declare either
// interface, what does the contract report, and then one token or all of them. It needs no private
// key, so it dials the node itself and does not use openNftSession.
errors::Result<void> runInspectNFT(Tool& t, const NftArgs& args, const NftFlags& f) {
  auto url = getEthUrl(t, "nft");
  if (!url) return std::unexpected(url.error());
  auto ec = server::trans::DialMaker(*url)();
  if (!ec) return std::unexpected(ec.error());
  // Declared before the bindings that use the client, so it is destroyed after them on every way
  // out of the function.
  server::trans::ClientCloser closer(*ec);
  auto a = addressArg(args.at(0));
  if (!a) return std::unexpected(a.error());
  const bool fetch = flagText(*f.fetchMetadata) == "true";

  // The endpoint must answer before anything it does not say can mean "not supported".
  auto code = (*ec)->codeAt(*a, std::nullopt);
  if (!code)
    return std::unexpected(errors::E("nft inspect", errors::K::Unavailable, "ethurl", *url, "contract",
                                     eth::toChecksumHex(*a), "reason", "cannot read the contract: " + code.error().message));
  auto metadata = checkERC165Interface(**ec, kMetadataInterface, *a);
  if (!metadata) return std::unexpected(metadata.error());
  // Asked separately from the metadata interface: either is enough to go on, but listing tokens
  // without a given ID needs this one.
  auto enumeration = checkERC165Interface(**ec, kEnumerationInterface, *a);
  if (!enumeration) return std::unexpected(enumeration.error());
  if (!*metadata && !*enumeration) {
    // This counts as a finished inspection, so the command succeeds.
    writeLine(t, "contract does not support ERC721 metadata or enumeration - not much to see here");
    return {};
  }
  // A missing method is only noted. The result of the contract report after it is dropped on
  // purpose, so a contract URI that cannot be fetched does not keep the tokens from being
  // inspected.
  if (!hasMethod(*ec, *a, kSetTokenURI)) writeLine(t, "contract does not appear to support 'setTokenURI'");
  (void)inspectVynContract(t, *ec, fetch, *a);
  writeLine(t, "");

  if (args.size() == 2) {
    auto id = format::ProcessTokenIdStringWithBase(args[1], 10);
    if (!id) return std::unexpected(id.error());
    return inspectToken(t, *ec, *id, fetch, *a);
  }
  // Token IDs need not be consecutive, so without enumeration there is no way to find out which
  // ones exist.
  if (!*enumeration) return fail("contract supports metadata but not enumeration - token ID must be specified");
  auto en = tr::NewIERC721Enumerable(*a, *ec);
  if (!en) return fail(en.error().message);
  auto supply = en->TotalSupply(nullptr);
  if (!supply) return fail(supply.err->message);
  // Walks positions, not IDs: with a supply of 3 it asks for indexes 0, 1 and 2, and index 2 may
  // well be token 42. A supply of zero prints no token lines, and the first token that fails ends
  // the walk.
  for (eth::BigInt i(0); i < *supply; i = i + eth::BigInt(1)) {
    auto id = en->TokenByIndex(nullptr, i);
    if (!id) return fail(id.err->message);
    if (auto ok = inspectToken(t, *ec, *id, fetch, *a); !ok) return ok;
  }
  return {};
}

}  // namespace vyn::cmd
