// encrypt-privatekey, send-rawtx, call-rpc, token and tkt-redeem-count: keys, single transfers and the
// node's JSON-RPC methods.
#include <iostream>
#include <string>

#include "eth/abi/bind/bound.hpp"
#include "eth/accounts/key_file.hpp"
#include "eth/common/hex.hpp"
#include "eth/types/transaction.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/ethutils/params_hash.hpp"
#include "src/ethutils/units.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/rpc_url.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::cmd {

namespace {

using util::jsonutil::GoValue;

// Handles key encryption, single value transfers, direct JSON-RPC calls and token inspection. The
// two commands that sign RPC calls share signParams, which hashes the parameters and signs the
// hash; the signature then travels as the last parameter. The hash therefore has to be taken over
// the parameters in their final text and order, before the signature is added. No state is kept
// between commands: key, nonce and timestamp are local to each run.
errors::Err fail(std::string text) { return errors::Str(std::move(text)); }

// A secret given as an argument: "-" reads it from the next line of standard input; a literal value is
// used with a warning, as it shows in the process list and the shell's history.
errors::Result<std::string> secretArg(Tool& t, const std::string& arg, std::string_view what) {
  if (arg != "-") {
    log::Default().Warn("a secret given as an argument can be read by other users of this machine: give - to read it from standard input",
                        "argument", std::string(what));
    return arg;
  }
  std::string line;
  // Each call consumes one line, so the order of calls decides which secret is which. An empty
  // line is accepted as an empty secret; only the end of the input is an error.
  if (!std::getline(*t.in, line)) return std::unexpected(fail("no " + std::string(what) + " on standard input"));
  // getline removes the line feed but keeps the carriage return of a Windows line ending, which
  // would otherwise become part of the key or passphrase.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Removes one leading "0x" or "0X": "0xab12" becomes "ab12", while "ab12" and "0" are returned
// unchanged.
std::string drop0x(std::string s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.erase(0, 2);
  return s;
}

// "0x" and the 130 hexadecimal digits of the signature over the parameters' hash.
errors::Result<std::string> signParams(const std::vector<ethutils::Param>& params, bool clientPacking,
                                       const eth::PrivateKey& key) {
  auto h = ethutils::HashParams(params, clientPacking);
  if (!h) return std::unexpected(h.error());
  auto sig = eth::Sign(h->view(), key);
  if (!sig) return std::unexpected(fail(sig.error().message));
  // The signature has 65 bytes, which gives the 130 digits.
  return eth::toHex0x(eth::BytesView(sig->data(), sig->size()));
}

}  // namespace

// With "-" for both arguments, the first input line is the private key and the second is the
// passphrase. Reversing the two reads would swap them.
errors::Result<void> runEncryptPrivatekey(Tool& t, const Args& args) {
  auto keyText = secretArg(t, args.at(0), "private key");
  if (!keyText) return std::unexpected(keyText.error());
  auto pass = secretArg(t, args.at(1), "passphrase");
  if (!pass) return std::unexpected(pass.error());
  auto key = eth::PrivateKey::fromHex(drop0x(*keyText));
  if (!key) return std::unexpected(fail(key.error().message));
  auto light = t.reg.getBool("scryptn_light");
  if (!light) return std::unexpected(fail(light.error()));
  // The scrypt cost N must be a power of two: 2^14 for the light setting and 2^18 otherwise. The
  // light file is quicker to open, but each passphrase guess against it is cheaper too.
  uint64_t n = *light ? 16384 : 262144;
  auto json = eth::accounts::EncryptKey(eth::accounts::newKeyFromECDSA(*key), *pass, n, 1);
  if (!json) return std::unexpected(fail(json.error().message));
  report().Info(*json);
  return {};
}

// Takes recipient, amount, gas limit and an optional nonce. The gas limit, nonce and recipient are
// parsed before any connection is made; the amount is parsed later, but still before anything is
// sent.
errors::Result<void> runSendRawTx(Tool& t, const Args& args) {
  auto& lg = log::Default();
  auto gasLimit = util::settings::parseUint64(args.at(2));
  if (!gasLimit) return std::unexpected(fail(gasLimit.error()));
  uint64_t nonce = 0;
  if (args.size() > 3) {
    auto n = util::settings::parseUint64(args[3]);
    if (!n) return std::unexpected(fail(n.error()));
    nonce = *n;
  }
  // The recipient must be a whole address: a short or mistyped one would send the value elsewhere.
  auto to = ethutils::UnkStringToAddress(args.at(0));
  if (!to) return std::unexpected(fail("invalid recipient address: " + args.at(0)));

  auto s = getETHSpaceDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto tm = makeETHTransMan(s->url, s->privKey, s->keyFile, s->passphrase, nodeReachOf(t, "admin", s->url));
  if (!tm) return std::unexpected(tm.error());
  TransManCloser closeTm(tm->tm);
  auto ec = tm->tm->MakeClient();
  if (!ec) return std::unexpected(ec.error());
  server::trans::ClientCloser closeEc(*ec);
  auto nwID = (*ec)->networkID();
  if (!nwID) return std::unexpected(fail(nwID.error().message));
  eth::Address from = tm->tm->GetAddress();
  // Zero stands for "not given", so an explicit 0 also takes this path. The pending nonce counts
  // transactions still waiting in the pool, so a new one queues behind them instead of replacing
  // one.
  if (nonce == 0) {
    auto n = (*ec)->pendingNonceAt(from);
    if (!n) return std::unexpected(fail(n.error().message));
    nonce = *n;
  }
  // The amount is converted to wei as decimal text and only then parsed into 256 bits, so no
  // floating-point value is involved at this last step.
  auto [amount, unit] = ethutils::ToAmtAndUnit(args.at(1));
  auto wei = ethutils::ToWei(amount, unit);
  if (!wei) return std::unexpected(wei.error());
  auto value = eth::uint256::fromDecimal(*wei);
  if (!value) return std::unexpected(fail("invalid value: " + args.at(1) + " (" + *wei + " wei)"));
  auto gasPrice = (*ec)->suggestGasPrice();
  if (!gasPrice) return std::unexpected(fail(gasPrice.error().message));
  lg.Debug("Tx data:", "nonce", nonce, "toAddress", eth::toChecksumHex(*to), "value", *wei, "gasLimit", *gasLimit,
           "gasPrice", gasPrice->toDecimal(), "data", "", "nwID", *nwID);

  // A copy of the client handle for the lambda, which sends the transaction itself instead of
  // going through a contract binding.
  auto client = *ec;
  auto receipt = tm->tm->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
        // Only the signing comes from the options o. Nonce, gas limit and gas price are the values
        // settled above, so what is sent matches the debug line.
        eth::Transaction tx;
        tx.nonce = nonce;
        tx.to = *to;
        tx.value = *value;
        tx.gas = *gasLimit;
        tx.gasPrice = *gasPrice;
        // The manager's signer signs for the node's chain id (EIP-155).
        auto signedTx = eth::bind::signTx(o, tx);
        if (!signedTx) return signedTx;
        if (auto ok = client->sendTransaction(*signedTx); !ok) return std::unexpected(ok.error());
        return signedTx;
      },
      false);
  if (!receipt) return std::unexpected(receipt.error());
  report().Info("successfully committed transaction", "txhash", eth::toHex0x(receipt->txHash.view()));
  return {};
}

// Rewrites the parameter text in a fixed order: trim, fill in the time, decode, flatten lists,
// sign, print, call. Signing comes after the rewriting, so the signature covers the values that
// are sent.
errors::Result<void> runCallRpc(Tool& t, const Args& args) {
  auto s = getETHSpaceDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto appendSig = t.reg.getBool("append_sig");
  if (!appendSig) return std::unexpected(fail(appendSig.error()));
  auto serverPacking = t.reg.getBool("server_packing");
  if (!serverPacking) return std::unexpected(fail(serverPacking.error()));
  // Stays empty unless append_sig is set, and its presence decides later whether a signature is
  // added. Without that setting, no private key is loaded.
  std::optional<eth::PrivateKey> key;
  if (*appendSig) {
    auto k = getPK(s->privKey, s->keyFile, s->passphrase);
    if (!k) return std::unexpected(k.error());
    key = *k;
  }

  std::string text(args.at(1));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  text.erase(0, std::min(text.size(), size_t(std::find_if_not(text.begin(), text.end(), blank) - text.begin())));
  const std::string now = std::to_string(t.nowMillis());
  // Replaces each 12-character marker with one timestamp taken beforehand, so repeated markers get
  // the same value. The search resumes after the inserted digits: with 13 digits put in at
  // position 1, it goes on from 14.
  for (size_t at = text.find("%NOW_MILLIS%"); at != std::string::npos; at = text.find("%NOW_MILLIS%", at + now.size()))
    text.replace(at, 12, now);
  auto decoded = util::jsonutil::DecodeValue(text);
  // Valid JSON of another kind is turned into a decoding error, so that both cases share the
  // message below: {"a":1} is refused as an object and 5 as a single value, while [5] passes.
  if (decoded && decoded->kind != GoValue::Kind::List)
    decoded = std::unexpected("json: a " + std::string(decoded->kind == GoValue::Kind::Map ? "JSON object" : "single value") +
                              " is not a parameter array");
  if (!decoded) return std::unexpected(fail("invalid params - must parse as valid JSON array: " + decoded.error()));
  std::vector<GoValue> params = std::move(decoded->items);
  // A list parameter travels as the text of its compact JSON.
  for (auto& p : params)
    if (p.kind == GoValue::Kind::List) p = util::jsonutil::StringValue(util::jsonutil::Marshal(p));
  if (key) {
    std::vector<ethutils::Param> texts;
    for (const auto& p : params) texts.emplace_back(util::jsonutil::Text(p));
    // server_packing is negated because signParams asks for client packing. The signature covers
    // the parameters only, not the method name.
    auto sig = signParams(texts, !*serverPacking, *key);
    if (!sig) return std::unexpected(sig.error());
    params.push_back(util::jsonutil::StringValue(*sig));
  }
  // The list is printed before the call, signature included, so the user can see what was sent
  // even when the node answers with an error.
  GoValue list;
  list.kind = GoValue::Kind::List;
  list.items = params;
  *t.out << util::jsonutil::Text(list) << "\n";
  t.out->flush();

  auto r = server::trans::CallRpcUrl(s->url, args.at(0), params);
  if (!r) return std::unexpected(fail("got error from call: " + errorLine(r.error())));
  // A call may succeed without a result, which is shown as "null".
  std::string json = r->has_value() ? util::jsonutil::Marshal(**r, util::jsonutil::Numbers::Float) : "null";
  *t.err << "call succeeded. result:\n" << json << "\n";
  return {};
}

errors::Result<void> runInspectToken(Tool& t, const Args& args) {
  auto tok = format::authtoken::FromString(args.at(0));
  if (!tok) return std::unexpected(tok.error());
  *t.err << "\n" << format::authtoken::Explain(tok->get()) << "\n";
  if (args.size() > 1) {
    auto addr = ethutils::UnkStringToAddress(args[1]);
    if (!addr) return std::unexpected(addr.error());
    // VerifySignatureFrom returns something that tests true on failure, hence the negation. A
    // failed check is printed as "false" and does not make the command fail.
    bool ok = !(*tok)->VerifySignatureFrom(*addr);
    *t.err << "signature check of address " << args[1] << " was " << (ok ? "true" : "false") << "\n";
  }
  return {};
}

// Asks vyn_updateOTPInstance for a report on a ticket instance, signed with the configured key.
errors::Result<void> runTicketRedeemCount(Tool& t, const Args& args) {
  auto s = getETHSpaceDefaults(t, "admin");
  if (!s) return std::unexpected(s.error());
  auto key = getPK(s->privKey, s->keyFile, s->passphrase);
  if (!key) return std::unexpected(key.error());
  const std::string now = std::to_string(t.nowMillis());
  // These texts must keep the order and content of params below, because the signature is made
  // over them. The time is read once and used in both: signed as text, sent as a JSON number.
  std::vector<ethutils::Param> texts{args.at(0), args.at(1), "report", "[]", now};
  auto sig = signParams(texts, true, *key);
  if (!sig) return std::unexpected(sig.error());
  std::vector<GoValue> params{util::jsonutil::StringValue(args.at(0)), util::jsonutil::StringValue(args.at(1)),
                              util::jsonutil::StringValue("report"), util::jsonutil::StringValue("[]"),
                              util::jsonutil::NumberValue(now), util::jsonutil::StringValue(*sig)};
  auto r = server::trans::CallRpcUrl(s->url, "vyn_updateOTPInstance", params);
  if (!r) return std::unexpected(r.error());
  // A missing result and one that is not an object are both refused, and the error quotes whatever
  // the node answered.
  if (!r->has_value() || (*r)->kind != GoValue::Kind::Map)
    return std::unexpected(fail("vyn_updateOTPInstance answered " +
                                (r->has_value() ? util::jsonutil::Marshal(**r, util::jsonutil::Numbers::Float) : std::string("no result")) +
                                ", not a report object"));
  auto json = util::jsonutil::Indent(util::jsonutil::Marshal(**r, util::jsonutil::Numbers::Float), " ", " ");
  if (!json) return std::unexpected(fail(json.error()));
  *t.err << "call succeeded, result:\n" << *json << "\n";
  return {};
}

}  // namespace vyn::cmd
