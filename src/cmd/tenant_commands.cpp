// tenant ensure-part, info, deploy and modify.
#include <algorithm>
#include <ostream>

#include "eth/common/hex.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/blockchain/ethmodel/views.hpp"
#include "src/blockchain/tenant.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/cmd/metadata_fetch.hpp"
#include "src/cmd/tenant.hpp"
#include "src/cmd/tenant_lookups.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/tradable/VynToken.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/block_logs.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/rpc_url.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/format/kid.hpp"

namespace vyn::cmd {

namespace cb = contracts::build;
namespace tr = contracts::build::tradable;
namespace id = format::id;

namespace {

// Carries out four tenant commands against a node: preparing a day's usage partition, printing
// what is known of a tenant, deploying a tenant contract and modifying one. Each handler resolves
// its arguments and connection settings, opens what it needs and returns the first failure that
// matters as an error, while result lines go to the tool's error stream. The three that change the
// chain sign through a transaction manager made from the configured key; info only reads. Clients
// and managers are held by closer objects, so early returns release them too.
std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 becomes
// where char is signed. Only keywords are compared in lower case; IDs and addresses are passed on
// as typed.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Flushed line by line, so what is already known is visible while a later network call is still
// waiting or after it has failed.
void errLine(Tool& t, const std::string& line) {
  *t.err << line << "\n";
  t.err->flush();
}

// 24 * 60 * 60 * 1000. TOMORROW is therefore exactly 24 hours from now, not the next midnight.
constexpr int64_t kDayMillis = 86'400'000;

// The account of the node's KMS (vyn_getKMSPublicKey); none when the node does not say (not a KMS, or an
// older node), in which case nothing can be checked against it.
std::optional<eth::Address> nodeKmsAddress(const std::string& ethurl) {
  auto r = server::trans::CallRpcUrl(ethurl, "vyn_getKMSPublicKey", {});
  // Three cases end here alike: the call failed, it returned nothing, or it returned something
  // other than a string.
  if (!r || !r->has_value() || (*r)->kind != util::jsonutil::GoValue::Kind::String) return std::nullopt;
  auto kid = format::KFromString((*r)->text);
  if (!kid) return std::nullopt;
  // The key ID carries a compressed public key; it is expanded first because an account address is
  // derived from the full key.
  auto pub = eth::DecompressPubkey(kid->Bytes());
  if (!pub) return std::nullopt;
  return eth::PubkeyToAddress(*pub);
}

// A decimal amount as the token's integer type (no sign, no fraction).
std::optional<eth::BigInt> decimalAmount(const std::string& s) {
  // Digits are checked before the conversion, so "-5", "1.5", "1e18" and "0x10" are refused, as is
  // empty text, which all_of alone would accept.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return eth::BigInt::fromDecimal(s);
}

}  // namespace

// Order matters here. Time, nodes and usage library are settled and the account's rights checked
// first, because building the usage handler may already create a library on the chain. Only then
// is the day's object made and the nodes given rights on it.
errors::Result<void> runEnsurePartition(Tool& t, const TenantArgs& args) {
  auto tenantId = id::Parse(args.at(0));
  if (!tenantId) return std::unexpected(tenantId.error());
  int64_t millis = 0;
  const std::string when = lower(args.at(2));
  if (when == "now") {
    millis = t.nowMillis();
  } else if (when == "tomorrow") {
    millis = t.nowMillis() + kDayMillis;
  } else {
    // Parsed from the text as typed and taken as milliseconds: 1700000000000 is used unchanged.
    auto v = util::settings::parseInt64(args.at(2));
    if (!v)
      return fail("invalid partition time '" + args.at(2) +
                  "': expected NOW, TOMORROW or a time in milliseconds since 1970-01-01 UTC");
    millis = *v;
  }
  // The time is later cast to uint64_t, where -1 would become 18446744073709551615, a day far in
  // the future.
  if (millis < 0) return fail("invalid partition time: " + args.at(2) + " is before 1970");

  auto s = getETHSpaceDefaults(t, "tenant");
  if (!s) return std::unexpected(s.error());
  auto ec = server::trans::DialMaker(s->url)();
  if (!ec) return std::unexpected(ec.error());
  // Declared before the manager's closer, so on leaving the function the manager is closed first
  // and this client after it.
  server::trans::ClientCloser closer(*ec);
  auto space = cb::NewBaseContentSpace(s->space, *ec);
  if (!space) return fail(space.error().message);

  std::vector<eth::Address> nodes;
  std::string nodesProblem;
  if (lower(args.at(1)) == "all") {
    auto n = space->NumActiveNodes(nullptr);
    if (!n) {
      // Not returned at once: the reason is kept and added to the message of the empty-list check
      // further down.
      nodesProblem = n.err->message;
    } else {
      // The contract gives the list one index at a time, so a count of 3 means three more calls,
      // for 0, 1 and 2.
      for (eth::BigInt i(0); i < *n; i = i + eth::BigInt(1)) {
        auto a = space->ActiveNodeAddresses(nullptr, i);
        if (!a) {
          nodesProblem = a.err->message;
          // A partial list would grant the partition to some nodes and silently leave out the
          // rest. Emptied, it makes the later check stop the command.
          nodes.clear();
          break;
        }
        nodes.push_back(*a);
      }
    }
  } else {
    // A node named by the operator is taken as given; it is not compared with the space's active
    // nodes.
    auto a = ethutils::UnkStringToAddress(args.at(1));
    if (!a) return std::unexpected(a.error());
    nodes.push_back(*a);
  }
  const id::ID spaceId = id::NewID(id::QSpace, s->space.view());
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "tenant", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);

  // Starts out nil, and nil is what the checks below take to mean that a library has to be made. A
  // library named by flag comes first, then the one the daemon knows.
  id::ID usageLib;
  if (std::string lib = t.reg.getString("tenant.usage-lib"); !lib.empty()) {
    auto a = ethutils::UnkStringToAddress(lib);
    if (!a) return std::unexpected(a.error());
    // Only the address part of the given text counts; it is wrapped again as a library ID, so a
    // plain hexadecimal address works as well.
    usageLib = id::NewID(id::QLib, a->view());
  } else {
    auto known = daemonTenantUsageLibrary(s->url, spaceId, *tenantId);
    // A failed lookup must not pass for "no library", or a second one could be made for a tenant
    // that already has one.
    if (!known) return std::unexpected(known.error());
    if (*known) usageLib = **known;
  }
  // A usage library is made for the KMS of the key's account, and the node only knows libraries made for
  // its own KMS: a library made with another key would be orphaned, and made again by every run.
  if (usageLib.IsNil())
    if (auto nodeKms = nodeKmsAddress(s->url); nodeKms && *nodeKms != tm->tm->GetAddress())
      return fail("tenant " + tenantId->String() + " has no usage library, and one made with the key of account " +
                  eth::toChecksumHex(tm->tm->GetAddress()) + " would not be found by the node, whose KMS account is " +
                  eth::toChecksumHex(*nodeKms) + ": run ensure-part with the node's KMS key, or name an existing "
                  "usage library with --usage-lib");
  // Making the library is the space's to allow: its owner, a KMS registered with it or an editor.
  if (usageLib.IsNil())
    if (auto may = space->CanContribute(nullptr, tm->tm->GetAddress()); may && !*may)
      return fail("tenant " + tenantId->String() + " has no usage library, and the account " +
                  eth::toChecksumHex(tm->tm->GetAddress()) + " may not create one in the space " + spaceId.String() +
                  ": it is not the space's owner, nor a KMS registered with the space, nor an editor of it");
  // The partition's content nodes are needed to grant them rights on the day's object.
  if (nodes.empty())
    return fail("no content node to grant the partition to: the space lists no active nodes" +
                (nodesProblem.empty() ? std::string() : " (reading them failed: " + nodesProblem + ")"));

  auto authority = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(tm->key), nullptr);
  // The KMS ID is formed from the signing account's address, which is why the node's KMS account
  // was compared with that account above.
  const id::ID kmsId = id::NewID(id::KMS, tm->tm->GetAddress().view());
  auto handler = fabric::FabricEthHandler::MakeFabricUsageHandler(tm->tm, spaceId, *tenantId, usageLib, kmsId, authority, "");
  if (!handler)
    return std::unexpected(errors::E("ensure-part", handler.error(), "step",
                                     usageLib.IsNil() ? "create the tenant's usage library" : "check the usage library",
                                     "tenant", tenantId->String(), "account", eth::toChecksumHex(tm->tm->GetAddress())));
  // The library is asked of the handler rather than taken from usageLib, which was nil if the
  // library had to be made.
  auto obj = (*handler)->EnsureTargetObjectWithRights((*handler)->GetTargetLibraryID(), uint64_t(millis), nodes);
  if (!obj)
    return std::unexpected(errors::E("ensure-part", obj.error(), "step",
                                     "make the day's usage object and give the content nodes rights on it", "library",
                                     (*handler)->GetTargetLibraryID().String(), "account",
                                     eth::toChecksumHex(tm->tm->GetAddress())));
  errLine(t, "got partition lib ID, cobj ID: " + (*handler)->GetTargetLibraryID().String() + ", " + obj->String());
  return {};
}

// Prints in two parts, first what the daemon knows of the tenant's libraries, then what the tenant
// contract holds. Lines are written as they are found, so a failure halfway leaves the earlier
// ones on the screen.
errors::Result<void> runInfo(Tool& t, const TenantArgs& args) {
  auto& lg = log::Default();
  auto tenantAddr = ethutils::UnkStringToAddress(args.at(0));
  if (!tenantAddr) return std::unexpected(tenantAddr.error());
  const id::ID tenantId = id::NewID(id::Tenant, tenantAddr->view());
  auto s = getETHMinDefaults(t, "tenant");
  if (!s) return std::unexpected(s.error());
  const id::ID spaceId = id::NewID(id::QSpace, s->space.view());

  // The map is best effort: what was read before a failure is used.
  auto [libMap, mapErr] = daemonLibraryTenantMap(s->url, spaceId);
  if (mapErr) lg.Warn("getLibraryTenantMap call failed", "error", errors::NoTraceText(mapErr));
  std::vector<std::string> libs;
  // The map runs from library to tenant, so the tenant's libraries are found by going through all
  // entries and comparing IDs as text.
  for (const auto& [lib, tid] : libMap)
    if (tid.String() == tenantId.String()) libs.push_back(lib);

  std::optional<id::ID> usageLib;
  // A failed lookup is logged and leaves usageLib empty, whereas a failure for the context library
  // just below ends the command.
  if (auto u = daemonTenantUsageLibrary(s->url, spaceId, tenantId); u) usageLib = *u;
  else lg.Warn("getTenantUsageLibraryID call failed", "error", errors::NoTraceText(u.error()));
  auto contextLib = daemonTenantContextLibrary(s->url, spaceId, tenantId);
  if (!contextLib) return std::unexpected(contextLib.error());

  errLine(t, "TENANT: " + tenantId.String());
  errLine(t, "");
  errLine(t, "LIBRARIES:");
  for (const auto& lib : libs) {
    // Usage is tested before context, so a library that is both is marked U; other libraries get
    // an asterisk.
    std::string label = usageLib && lib == usageLib->String()        ? "U"
                        : *contextLib && lib == (*contextLib)->String() ? "C"
                                                                        : "*";
    errLine(t, label + ": " + lib);
  }
  if (libs.empty()) errLine(t, "NO DATA libraries");
  errLine(t, "");
  if (usageLib) {
    auto objs = daemonLibraryObjectIds(s->url, spaceId, *usageLib);
    if (!objs) return std::unexpected(objs.error());
    errLine(t, "USAGE library has " + std::to_string(objs->size()) + " cobj(s)");
  } else {
    errLine(t, "NO USAGE library");
  }
  errLine(t, "");
  if (*contextLib) {
    auto objs = daemonLibraryObjectIds(s->url, spaceId, **contextLib);
    if (!objs) return std::unexpected(objs.error());
    errLine(t, "CONTEXT library has " + std::to_string(objs->size()) + " cobj(s)");
  } else {
    errLine(t, "NO CONTEXT library");
  }
  errLine(t, "");

  auto ec = server::trans::DialMaker(s->url)();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closer(*ec);
  auto has = blockchain::ethmodel::DeployedContractHasMethod(*server::trans::ViewClient(*ec), *tenantAddr, "74daf3a0");
  if (!has) return std::unexpected(has.error());
  // Without this method in its deployed code the contract is not queried further, and the command
  // ends successfully with the daemon's part alone.
  if (!*has) return {};
  auto tenant = cb::NewBaseTenantSpace(*tenantAddr, *ec);
  if (!tenant) return fail(tenant.error().message);
  auto tenantSpace = tenant->ContentSpace(nullptr);
  if (!tenantSpace) return fail(tenantSpace.err->message);
  errLine(t, "tenant contract has space ID '" + id::NewID(id::QSpace, tenantSpace->view()).String() + "'");

  for (uint64_t k = 0; k < blockchain::kMaxGroupListMembers; ++k) {
    auto gid = tenant->GroupIds(nullptr, eth::BigInt(k));
    // No length is read for this list: the first index that cannot be read counts as its end, and
    // the constant bounds the loop.
    if (!gid) break;
    auto members = blockchain::ReadGroupList(*tenant, *gid);
    if (!members) return std::unexpected(members.error());
    std::string list;
    for (const auto& m : *members) list += (list.empty() ? "" : ",") + id::NewID(id::Group, m.view()).String();
    // The id is text padded with zero bytes to 32: shown without the padding.
    errLine(t, "found GROUP ID '" + TerminalSafe(blockchain::ethmodel::truncByteStr(eth::BytesView(gid->data(), gid->size()))) +
                   "': " + list);
  }
  errLine(t, "");

  const auto defList = blockchain::GroupListIdFromText("_OTPDEF_ID_LIST_");
  auto n = tenant->ListLength(nullptr, defList);
  if (!n) return fail(n.err->message);
  // Here the length is known, so a failed read is an error and not the end of the list.
  for (eth::BigInt i(0); i < *n; i = i + eth::BigInt(1)) {
    auto def = tenant->ListsMapping(nullptr, defList, i);
    if (!def) return fail(def.err->message);
    auto meta = tenant->GetMeta(nullptr, eth::Bytes(def->begin(), def->end()));
    if (!meta) return fail(meta.err->message);
    // The counter is found by a composed name: definition "abc" gives "QOTPabc:SEGDIG". A change
    // to either fixed part would look up a different counter.
    const auto counterId = blockchain::GroupListIdFromText("QOTP" + *def + ":SEGDIG");
    auto counter = tenant->GetCounter(nullptr, counterId, 0);
    if (!counter) return fail(counter.err->message);
    errLine(t, "FOUND OTP def ID " + TerminalSafe(*def) + ": " + TerminalSafe(std::string(meta->begin(), meta->end())));
    errLine(t, " - OTP def ID '" + TerminalSafe(*def) + "' ordinal counter: " + std::to_string(*counter));
  }
  return {};
}

// All addresses are resolved before the manager is made, so a mistyped group stops the command
// before anything is deployed. A group that ends up not attached is reported in a line, not as an
// error, because the tenant contract exists by then.
errors::Result<void> runDeploy(Tool& t, const TenantArgs& args) {
  auto s = getETHSpaceDefaults(t, "tenant");
  if (!s) return std::unexpected(s.error());
  const std::string& name = args.at(0);
  auto owner = ethutils::UnkStringToAddress(args.at(1));
  if (!owner) return std::unexpected(owner.error());
  std::optional<eth::Address> group;
  if (args.size() > 2) {
    auto g = ethutils::UnkStringToAddress(args[2]);
    if (!g) return std::unexpected(g.error());
    group = *g;
  }
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "tenant", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  auto tenant = tm->tm->DeployTenant(name, s->space, *owner, group);
  if (!tenant) return std::unexpected(tenant.error());
  errLine(t, "successfully deployed tenant contract with address " + eth::toChecksumHex(*tenant));
  if (!group) return {};
  // The group is attached only when the owner manages it: say which happened.
  bool attached = false;
  if (auto ec = tm->tm->MakeClient()) {
    server::trans::ClientCloser closer(*ec);
    // Read back from the new contract: attached becomes true only if its admin group equals the
    // one asked for.
    if (auto b = cb::NewBaseTenantSpace(*tenant, *ec)) attached = server::trans::GetTenantAdminGroup(*b) == *group;
  }
  if (attached) errLine(t, "successfully attach specified admin group " + eth::toChecksumHex(*group) + " to new tenant");
  else
    errLine(t, "admin group " + eth::toChecksumHex(*group) +
                   " was NOT attached to new tenant: the owner does not manage it, or it is no access control group");
  return {};
}

// The operation is matched without regard to case. Some branches return their failure directly,
// others leave it in done for the common exit, and success in any of them reaches the log line at
// the end.
errors::Result<void> runModify(Tool& t, const TenantArgs& args) {
  auto s = getETHSpaceDefaults(t, "tenant");
  if (!s) return std::unexpected(s.error());
  auto tenantAddr = ethutils::UnkStringToAddress(args.at(0));
  if (!tenantAddr) return std::unexpected(tenantAddr.error());
  auto ec = server::trans::DialMaker(s->url)();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closer(*ec);
  auto tenant = cb::NewBaseTenantSpace(*tenantAddr, *ec);
  if (!tenant) return fail(tenant.error().message);
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "tenant", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  auto& man = *tm->tm;
  const std::string op = lower(args.at(1));
  // A lambda, so the Tenant object is built only for the operations that use it. It captures by
  // reference and must not outlive this call.
  auto ops = [&]() { return blockchain::Tenant::MakeTenant(s->url, id::NewID(id::Tenant, tenantAddr->view())); };

  errors::Result<void> done;
  if (op == "kill") {
    auto r = man.ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return tenant->Kill(o); }, false);
    if (!r) done = std::unexpected(r.error());
  } else if (op == "tst-mint") {
    // The count includes the tenant address and the operation itself: 4 means these two plus
    // amount and recipient.
    if (args.size() < 4) return fail("'tst' operation requires additional parameters <tst amount> <to addr>");
    auto amount = decimalAmount(args[2]);
    if (!amount) return fail("invalid number format for token amount - expected base 10 number: " + args[2]);
    auto to = ethutils::UnkStringToAddress(args[3]);
    if (!to) return std::unexpected(to.error());
    auto tstAddr = ethutils::UnkStringToAddress(t.reg.getString("tenant.tst_address"));
    if (!tstAddr) return std::unexpected(tstAddr.error());
    // Nothing sent to an address without the token: say which address was used and how to name another.
    auto code = (*ec)->codeAt(*tstAddr, std::nullopt);
    if (!code) return fail("cannot read the TST (vyn token) contract at " + eth::toChecksumHex(*tstAddr) + ": " + code.error().message);
    // A transaction to an address without code succeeds on the chain and does nothing, so without
    // this test a mint there would be reported as done.
    if (code->empty())
      return fail("no TST (vyn token) contract at " + eth::toChecksumHex(*tstAddr) +
                  ": give the token's address with --tst-address");
    auto tst = tr::NewVynToken(*tstAddr, *ec);
    if (!tst) return fail(tst.error().message);
    auto r = man.ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return tst->Mint(o, *to, *amount); }, true);
    if (!r) return std::unexpected(r.error());
    errLine(t, "successfully minted " + amount->toDecimal() + " TST (vyn token) to address '" + eth::toChecksumHex(*to) + "'");
  } else if (op == "add-group") {
    if (args.size() < 4) return fail("'add-group' operation requires additional parameters <groups id> <group addr hex>");
    // The text is turned into the list's on-chain ID, the form that runInfo reads back and prints
    // without its zero padding.
    const auto list = blockchain::GroupListIdFromText(args[2]);
    auto group = ethutils::UnkStringToAddress(args[3]);
    if (!group) return std::unexpected(group.error());
    auto r = man.ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return tenant->AddGroup(o, list, *group); }, true);
    if (!r) done = std::unexpected(r.error());
  } else if (op == "tst-deploy") {
    if (args.size() < 5) return fail("'tst' operation requires additional parameters <supply cap> <tst name> <tst symbol>");
    auto cap = decimalAmount(args[2]);
    if (!cap) return fail("invalid number format for token cap - expected base 10 number: " + args[2]);
    // Name and symbol are taken by position, so a name with spaces has to be quoted in the shell
    // to arrive as one argument.
    auto d = man.ExecWaitDeploy<tr::VynToken>(
        [&](const eth::bind::TransactOpts& o) { return tr::DeployVynToken(o, *ec, *cap, args[3], args[4], 18); });
    if (!d) return std::unexpected(d.error());
    errLine(t, "successfully deployed TST (vyn token) with address '" + eth::toChecksumHex(d->first) + "'");
  } else if (op == "add-consumer") {
    done = ops().AddConsumerGroupTM(man);
  } else if (op == "remove-groups") {
    if (args.size() < 3) return fail("'remove-groups' operation requires additional parameter <groups id>");
    done = ops().RemoveGroupsTM(man, args[2]);
  } else if (op == "deploy-mint-helper") {
    done = ops().DeployMintHelper(man, *t.err);
  } else {
    // Shows the operation as typed, not the lower-case form it was matched by.
    return fail("unknown or invalid operation: " + args.at(1));
  }
  if (!done) return done;
  log::Default().Info("successfully executed command", "name", args.at(1));
  return {};
}

}  // namespace vyn::cmd
