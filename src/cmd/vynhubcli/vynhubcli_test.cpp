// vynhubcli as its users run it: the root command, settings from flags, environment and files, logging, and
// the admin commands that need no chain (keys, tokens, JWT-verifier items, calls to a daemon).
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "eth/accounts/key_file.hpp"
#include "eth/common/testing.hpp"
#include "src/cmd/admin.hpp"
#include "src/cmd/eth_settings.hpp"
#include "src/cmd/help_testing.hpp"
#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "src/ethutils/params_hash.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/format/id/id.hpp"
#include "src/crypto/secp_keys.hpp"
#include "src/format/kms_item.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/govalue.hpp"
#include "src/client/concrypt/testing.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::cmd::testing {
namespace {

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

size_t lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(Vynhubcli, VersionHelpAndExitStatus) {
  Sandbox sb;
  auto r = sb.cli({"version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("main@[0-9a-f]{40} \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"))) << r.out;
  // No configuration file: the folder is made, owner only.
  EXPECT_EQ(fs::status(sb.home() / ".tamrin" / "vynhubcli").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(sb.home() / ".tamrin").permissions() & fs::perms::all, fs::perms::owner_all)
      << "the folder above leads to the settings too";

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in standard error ("" for none)
  } cases[] = {
      {{"version", "extra"}, 1, "Error: "},
      {{"get-commit"}, 1, "Error: "},
      {{"get-commit", "a", "b"}, 1, "Error: "},
      {{"admin", "send-rawtx", "0x01", "1ether"}, 1, "Error: gaslimit is required"},
      {{"admin", "token", "a", "b", "c"}, 1, "Error: "},
      {{"admin", "factory", "get", "x"}, 1, "Error: "},
      {{"admin", "factory", "get", "--no-such-flag"}, 1, "Error: "},
      {{"admin", "factory"}, 0, ""},  // a group alone shows its help
      {{"admin"}, 0, ""},
      {{"admin", "factory", "get"}, 1, "Error: space address or ID is not provided\n"},
      {{"admin", "send-rawtx", "0x7469Ca2e93542d954965436Ed946f1ea5B60E980", "1ether", "21000"}, 1,
       "Error: space address or ID is not provided\n"},
      {{"admin", "send-rawtx", "0x12", "1ether", "21000"}, 1, "Error: invalid recipient address: 0x12\n"},
      {{"admin", "send-rawtx", "0x7469Ca2e93542d954965436Ed946f1ea5B60E980", "1ether", "21k"}, 1,
       "Error: strconv.ParseUint: parsing \"21k\": invalid syntax\n"},
      {{"admin", "jwt-config", "decrypt", "x"}, 1, "Error: private-key or keyfile is not provided\n"},
      {{"admin", "jwt-config", "decrypt", "x", "--keyfile", "k.json"}, 1, "Error: passphrase is not provided\n"},
      {{"admin", "token", "not-a-token"}, 1, "Error: "},
  };
  for (const auto& c : cases) {
    auto r = sb.cli(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    if (*c.text) EXPECT_TRUE(contains(r.err, c.text)) << line << "\n" << r.err;
    else EXPECT_EQ(r.err, "") << line;
  }
  // A run-step failure is one line on standard error; a command-line error ends with its line.
  auto one = sb.cli({"admin", "factory", "get"});
  EXPECT_EQ(lines(one.err), 1u) << one.err;
  auto parse = sb.cli({"admin", "send-rawtx", "0x01", "1ether"});
  EXPECT_TRUE(parse.err.ends_with("\nError: gaslimit is required\n")) << parse.err;
  EXPECT_TRUE(contains(sb.cli({"admin", "factory"}).out, "get")) << "help lists the children";
}

// Help names each argument: after the use line's placeholders, else after those that follow the command in
// its example; a command that takes any number lists the named ones and "..." for the rest.
TEST(Vynhubcli, HelpNamesTheArguments) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> cmd;
    const char* usage;    // the usage line of the help
    size_t given;         // arguments given, one fewer than required
    const char* missing;  // the command-line error, which names the argument left out
  } cases[] = {
      {{"admin", "jwt-config", "create"}, "create [OPTIONS] group_ID jwt-config-file", 1, "jwt-config-file is required"},
      {{"admin", "tkt-redeem-count"}, "tkt-redeem-count [OPTIONS] tenant-id otp-id", 1, "otp-id is required"},
      {{"admin", "delete"}, "delete [OPTIONS] versions ID", 1, "ID is required"},
      {{"admin", "pending-commit", "get"}, "get [OPTIONS] content_ID", 0, "content_ID is required"},
      {{"admin", "token"}, "token [OPTIONS] encoded_token_string [ID_or_address_for_sig_check]", 0,
       "encoded_token_string is required"},
      {{"admin", "send-rawtx"}, "send-rawtx [OPTIONS] to_address value gaslimit [nonce]", 2, "gaslimit is required"},
      {{"nft", "exec"}, "exec [OPTIONS] function_name NFT_contract_address [function_param]...", 1,
       "NFT_contract_address is required"},
      {{"tenant", "ensure-part"},
       "ensure-part [OPTIONS] tenant_ID ALL_or_node_address_or_ID NOW_TOMORROW_or_partition_time_in_milliseconds", 2,
       "NOW_TOMORROW_or_partition_time_in_milliseconds is required"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.cmd) line += a + " ";
    auto r = sb.cli(cat(c.cmd, {"--help"}));
    EXPECT_EQ(r.status, 0) << line << r.err;
    EXPECT_TRUE(contains(r.out, std::string("\nUsage: ") + c.usage + "\n")) << line << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "arg1")) << line << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "[]")) << line << "\n" << r.out;
    // One argument short of the required ones: the error names the one left out.
    std::vector<std::string> args = c.cmd;
    args.insert(args.end(), c.given, "x");
    r = sb.cli(args);
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_TRUE(r.err.ends_with(std::string("\nError: ") + c.missing + "\n")) << line << "\n" << r.err;
  }
}

TEST(Vynhubcli, AQuotedWordIsReadBackByAShellAsItWas) {
  // The words of a printed command (a URL, a space, a configuration path, a JSON parameter) come back from a
  // shell as they were, whatever they hold.
  Sandbox sb;
  for (const std::string w : {"http://127.0.0.1:8545", "[\"0xab\"]", "with space", "it's", "''", "$(touch pwned)",
                              "`touch pwned`", "a\\b\"c", "--space=-x", "~/cfg.toml", "*", "a;b|c&d", ""}) {
    auto r = sb.run("/bin/sh", {"-c", "printf '%s|' " + shellQuoted(w)});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, w + "|") << shellQuoted(w);
  }
  EXPECT_FALSE(fs::exists(sb.root() / "pwned"));
}

TEST(Vynhubcli, EveryHelpSaysWhatItsCommandTakes) {
  // Every command's help, walked from the root down: its "Use:" line shows the arguments the parser takes, the
  // optional ones, and only those, in brackets (as the "Usage:" line of the parser has them); each example begins
  // with the command as it is called, from the program's name on.
  Sandbox sb;
  // The placeholders of a line from `from` on, each as whether it is optional.
  auto optional = [](const std::string& line, size_t from) {
    std::vector<bool> out;
    std::istringstream words(line.substr(from));
    for (std::string w; words >> w;)
      if (w.front() == '<' || w.front() == '[') out.push_back(w.front() == '[');
    return out;
  };
  std::vector<std::vector<std::string>> todo{{}};
  std::set<std::string> seen;
  while (!todo.empty()) {
    const auto cmd = todo.back();
    todo.pop_back();
    std::string path = "vynhubcli";
    for (const auto& a : cmd) path += " " + a;
    seen.insert(path);
    SCOPED_TRACE(path);
    auto r = sb.cli(cat(cmd, {"--help"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex("\nSubcommands:\n((?:  \\S.*\n)+)"))) {
      std::istringstream list(m[1].str());
      for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        todo.push_back(cat(cmd, {name}));
      }
    }
    if (std::regex_search(r.out, m, std::regex("\nUse: (.*) \\[flags\\]\n"))) {
      const std::string use = m[1].str();
      ASSERT_TRUE(use.starts_with(path)) << use;
      ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nUsage: " + cmd.back() + " \\[OPTIONS\\](.*)\n"))) << r.out;
      // The parser's line: its argument names bare (required) or in brackets (optional).
      std::vector<bool> parsed;
      std::istringstream words(m[1].str());
      for (std::string w; words >> w;) parsed.push_back(w.front() == '[');
      EXPECT_EQ(optional(use, path.size()), parsed) << use << "\n" << r.out;
    }
    if (auto at = r.out.find("\nExamples:\n"); at != std::string::npos) {
      std::istringstream examples(r.out.substr(at + 11));
      for (std::string line; std::getline(examples, line) && !line.empty();)
        EXPECT_TRUE((line + " ").starts_with("  " + path + " ")) << line;
    }
  }
  for (const char* c : {"vynhubcli admin send-rawtx", "vynhubcli admin call-rpc", "vynhubcli nft mint", "vynhubcli tenant deploy"})
    EXPECT_TRUE(seen.contains(c)) << c;
}

// Help lists every flag a command takes: its own, then, under their own heading, those of the commands above
// it; a flag of its own is not listed again among those.
TEST(Vynhubcli, HelpListsOwnAndInheritedFlags) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> own, inherited;
  };
  const Case cases[] = {
      {{"tenant", "export"},
       {"--help"},
       {"--from-block", "--ethurl", "--keyfile", "--passphrase", "--space", "--private-key", "--fabric-url",
        "--max-workers", "--fabric-timeout", "--verbosity", "--log-file", "--config"}},
      {{"tenant", "ensure-part"}, {"--usage-lib"}, {"--from-block", "--ethurl", "--config"}},
      {{"admin", "factory", "get"}, {"--help"}, {"--ethurl", "--keyfile", "--passphrase", "--space", "--verbosity", "--config"}},
      {{"admin", "factory"}, {"--help"}, {"--ethurl", "--space", "--config"}},
      {{"get-commit"}, {"--from-block", "--to-block", "--ethurl"}, {"--verbosity", "--log-file", "--config"}},
      {{}, {"--verbosity", "--log-file", "--config"}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.cmd) line += a + " ";
    SCOPED_TRACE(line);
    auto r = sb.cli(cat(c.cmd, {"--help"}));
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectFlagsListed(r.out, c.own, c.inherited);
  }
}

TEST(Vynhubcli, ConfigurationFileAndLogging) {
  Sandbox sb;
  auto r = sb.cli({"--config", (sb.root() / "etc" / "missing.toml").string(), "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: failed to read config file - ")) << r.err;
  EXPECT_EQ(r.out.find("main@"), std::string::npos) << "the command does not run";

  // A named file of any supported format.
  auto cfg = sb.file("etc/tool.toml", "verbosity = 2\n[admin]\nspace = \"abc\"\n");
  r = sb.cli({"--config", cfg.string(), "admin", "factory", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "string value does not convert to an address: abc")) << r.err;

  // The default file is announced (in colour, before logging is set up) even at verbosity 1.
  sb.file("home/.tamrin/vynhubcli/config.toml", "verbosity = 1\n");
  r = sb.cli({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "reading from default config file")) << r.err;
  EXPECT_FALSE(contains(r.out, "reading from default config file")) << "standard output is the command's data: " << r.out;
  EXPECT_FALSE(contains(r.err, "\x1b[")) << "no colours where standard error is no terminal: " << r.err;

  // Verbosity 0 or 9: only critical messages, so a failure shows only the error line.
  for (const char* v : {"0", "9"}) {
    r = sb.cli({"--verbosity", v, "admin", "factory", "get"});
    EXPECT_EQ(r.status, 1);
    // The default file's notice comes before logging is set up; then only the error line.
    EXPECT_TRUE(r.err.ends_with("config.toml\nError: space address or ID is not provided\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "space address")) << r.out;
  }
  fs::remove(sb.home() / ".tamrin" / "vynhubcli" / "config.toml");

  // At the default verbosity too, a failure is said once, on standard error, and nothing is on standard output.
  r = sb.cli({"admin", "factory", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: space address or ID is not provided\n");
  // Help lists arguments by the names of the use line, not arg1 ... arg64.
  r = sb.cli({"nft", "inspect", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.out, "arg3")) << r.out;
  EXPECT_TRUE(contains(r.out, "NFT_contract_address")) << r.out;

  // A log file in a folder that does not exist stops the program before the command runs.
  r = sb.cli({"--log-file", (sb.root() / "no" / "such" / "dir" / "log.txt").string(), "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Fatal: error setting logger file")) << r.err;
  EXPECT_FALSE(contains(r.out, "main@"));
  // A usable one receives the log, without colours; the command's data stays on standard output.
  fs::path log = sb.root() / "tool.log";
  r = sb.cli({"--log-file", log.string(), "admin", "encrypt-privatekey", "--scryptn-light", "0x" + devKeyHex(3), "pw"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string logged = slurp(log);
  EXPECT_TRUE(contains(logged, "can be read by other users")) << logged;
  EXPECT_FALSE(contains(logged, "\x1b["));
  EXPECT_FALSE(contains(logged, "crypto")) << logged;
  EXPECT_TRUE(contains(r.out, "\"crypto\"")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Vynhubcli, SettingPrecedenceFlagEnvironmentFileDefault) {
  Sandbox sb;
  FakeDaemon fromFile, fromEnv, fromFlag;
  for (auto* d : {&fromFile, &fromEnv, &fromFlag}) d->result("test_whoami", "\"" + d->url() + "\"");
  auto cfg = sb.file("etc/cli.toml", "[admin]\nethurl = \"" + fromFile.url() + "\"\nspace = \"" +
                                         std::string(server::dev::kValidator) + "\"\n");
  struct Case {
    bool file, env, flag;
    FakeDaemon* want;
  } cases[] = {
      {true, false, false, &fromFile},
      {true, true, false, &fromEnv},
      {true, true, true, &fromFlag},
      {false, true, false, &fromEnv},
      {false, false, true, &fromFlag},
  };
  for (const auto& c : cases) {
    sb.env.clear();
    std::vector<std::string> args;
    if (c.file) args = {"--config", cfg.string()};
    else sb.env["ADMIN_SPACE"] = std::string(server::dev::kValidator);
    if (c.env) sb.env["ADMIN_ETHURL"] = fromEnv.url();
    args = cat(args, {"admin", "call-rpc", "test_whoami", "[]"});
    if (c.flag) args = cat(args, {"--ethurl", fromFlag.url()});
    auto r = sb.cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "call succeeded. result:\n\"" + c.want->url() + "\"\n");
  }
  EXPECT_EQ(fromFile.seen().size(), 1u);
  EXPECT_EQ(fromEnv.seen().size(), 2u);
  EXPECT_EQ(fromFlag.seen().size(), 2u);
  // An empty environment value counts as unset; without any, the flag's default is the local node.
  sb.env = {{"ADMIN_SPACE", std::string(server::dev::kValidator)}, {"ADMIN_ETHURL", ""}};
  auto r = sb.cli({"admin", "call-rpc", "test_whoami", "[]"});
  EXPECT_TRUE(r.status == 1 ? contains(r.err, "http://127.0.0.1:8545") : contains(r.err, "call succeeded")) << r.err;
}

TEST(Vynhubcli, CallRpcAgainstAFakeDaemon) {
  Sandbox sb;
  FakeDaemon d;
  sb.env = {{"ADMIN_ETHURL", d.url()}, {"ADMIN_SPACE", "ispc2RUBZ5GLpB9nvCjaeDnMHn7qCCXn"}};
  d.result("vyn_whenBlock", "17");
  d.result("vyn_nothing", "null");
  d.reply("vyn_fails", FakeDaemon::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"invalid call - non-KMS instance does not track usage info"}})"));
  d.reply("vyn_gateway", {502, "text/html", "<html><head><title>502 Bad Gateway</title></head></html>\n", {}});

  auto r = sb.cli({"admin", "call-rpc", "vyn_whenBlock", " [1700000000] "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[1700000000]\n");
  EXPECT_EQ(r.err, "call succeeded. result:\n17\n");
  EXPECT_EQ(d.seen("vyn_whenBlock").back().body, R"({"id":1,"jsonrpc":"2.0","method":"vyn_whenBlock","params":[1700000000]})");

  r = sb.cli({"admin", "call-rpc", "vyn_nothing", "[]"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "call succeeded. result:\nnull\n");

  r = sb.cli({"admin", "call-rpc", "vyn_fails", "[]"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: got error from call: RPC method failure: map[code:-32000 message:invalid call - non-KMS instance does not track usage info]\n");

  r = sb.cli({"admin", "call-rpc", "vyn_gateway", "[]"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: got error from call: invalid character '<' looking for beginning of value (HTTP status 502)\n");

  // Parameters: a list travels as its JSON text, %NOW_MILLIS% becomes a number or (quoted) a text, text
  // after the array is ignored.
  r = sb.cli({"admin", "call-rpc", "vyn_whenBlock", R"([["a","b"], %NOW_MILLIS%, "%NOW_MILLIS%", {"z":1,"a":[true,null]}, 1.50] trailing)"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto params = d.seen("vyn_whenBlock").back().params;
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[0], R"("[\"a\",\"b\"]")");
  EXPECT_TRUE(std::regex_match(params[1], std::regex("1[0-9]{12}"))) << params[1];
  EXPECT_EQ(params[2], "\"" + params[1] + "\"");
  EXPECT_EQ(params[3], R"({"a":[true,null],"z":1})");
  EXPECT_EQ(params[4], "1.50");
  EXPECT_EQ(r.out, R"([["a","b"] )" + params[1] + " " + params[1] + " map[a:[true <nil>] z:1] 1.50]\n");

  for (const char* bad : {R"({"a":1})", "[1,", "nope"}) {
    r = sb.cli({"admin", "call-rpc", "vyn_whenBlock", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_TRUE(contains(r.err, "Error: invalid params - must parse as valid JSON array: ")) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
  }
  // The space is required even without signing.
  sb.env.erase("ADMIN_SPACE");
  r = sb.cli({"admin", "call-rpc", "vyn_whenBlock", "[]"});
  EXPECT_EQ(r.err, "Error: space address or ID is not provided\n");
  // The HTTP client posts only to http(s) endpoints.
  sb.env = {{"ADMIN_ETHURL", "ws://127.0.0.1:1"}, {"ADMIN_SPACE", std::string(server::dev::kValidator)}};
  r = sb.cli({"admin", "call-rpc", "eth_blockNumber", "[]"});
  EXPECT_EQ(r.err, "Error: got error from call: Post \"ws://127.0.0.1:1\": unsupported protocol scheme \"ws\"\n");
}

// factory get on a node that answers but cannot read the views lists zero addresses; on a node that cannot be
// reached at all it fails with one line naming the URL.
TEST(Vynhubcli, FactoryGetTellsAFailedViewFromANodeOutOfReach) {
  Sandbox sb;
  FakeDaemon answering;  // every method answered with a JSON-RPC error
  const std::string refusing = "http://127.0.0.1:" + std::to_string(eth::testing::freePort());
  struct Case {
    std::string url;
    int status;
    std::string out;  // a pattern of standard output
    std::string err;  // standard error
  };
  const Case cases[] = {
      {answering.url(), 0, "(factory|groupFactory|walletFactory|libraryFactory|contentFactory) +address=0x0{40} version=\n", ""},
      {refusing, 1, "", "Error: cannot reach the node at " + refusing + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    sb.env = {{"ADMIN_ETHURL", c.url}, {"ADMIN_SPACE", std::string(server::dev::kValidator)}};
    auto r = sb.cli({"admin", "factory", "get"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      const std::regex entry(c.out);
      auto found = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), entry), std::sregex_iterator());
      EXPECT_EQ(found, 5) << r.out;
    }
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(lines(r.err), c.err.empty() ? 0u : 1u) << r.err;
  }
}

// The signer of the last parameter over the others, in the client or the node packing.
eth::Address signerOf(const std::vector<std::string>& raw, bool clientPacking) {
  std::vector<ethutils::Param> texts;
  for (size_t i = 0; i + 1 < raw.size(); ++i) texts.emplace_back(util::jsonutil::Text(*util::jsonutil::DecodeWhole(raw[i])));
  auto h = ethutils::HashParams(texts, clientPacking);
  auto sigText = util::jsonutil::DecodeWhole(raw.back())->text;
  auto sig = eth::fromHex0x(sigText);
  if (!h || !sig) return {};
  auto a = eth::SigToAddress(h->view(), *sig);
  return a ? *a : eth::Address{};
}

TEST(Vynhubcli, SignedCallsAndTicketReports) {
  Sandbox sb;
  FakeDaemon d;
  d.result("vyn_signed", "true");
  auto keyFile = sb.file("secrets/key", "  0x" + devKeyHex(4) + "\n");
  sb.env = {{"ADMIN_ETHURL", d.url()}, {"ADMIN_SPACE", std::string(server::dev::kValidator)}};

  auto r = sb.cli({"admin", "call-rpc", "vyn_signed", R"(["ispc123", 42, ["x"]])", "--append-sig", "--private-key-file",
                   keyFile.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = d.seen("vyn_signed").back().params;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p.back().size(), 132u + 2) << "a 132-character text parameter";
  EXPECT_EQ(signerOf(p, true), devAddress(4));
  EXPECT_NE(signerOf(p, false), devAddress(4));

  // The node packing, and the environment turning signing on for every call.
  sb.env["APPEND_SIG"] = "true";
  sb.env["ADMIN_PRIV_KEY"] = devKeyHex(4);
  r = sb.cli({"admin", "call-rpc", "vyn_signed", R"(["ispc123", 42])", "--server-packing"});
  ASSERT_EQ(r.status, 0) << r.err;
  p = d.seen("vyn_signed").back().params;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(signerOf(p, false), devAddress(4));
  EXPECT_FALSE(contains(r.out + r.err, "secret given on the command line")) << "the environment is not the command line";
  // The private key as a flag works, with a warning.
  sb.env.erase("ADMIN_PRIV_KEY");
  r = sb.cli({"admin", "call-rpc", "vyn_signed", "[]", "--private-key", devKeyHex(4)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "can be read by other users")) << r.err;

  // tkt-redeem-count: a signed "report" request with the current time, the report printed indented.
  d.result("vyn_updateOTPInstance", R"({"Ret":"{\"redeemed\":3}","N":{"a":1}})");
  sb.env = {{"ADMIN_ETHURL", d.url()}, {"ADMIN_SPACE", std::string(server::dev::kValidator)}, {"ADMIN_PRIV_KEY", devKeyHex(5)}};
  r = sb.cli({"admin", "tkt-redeem-count", "iten4Ewc5hvTAT4ZgW2hkxbaXBdWGpd", "otp_def"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "call succeeded, result:\n{\n  \"N\": {\n   \"a\": 1\n  },\n  \"Ret\": \"{\\\"redeemed\\\":3}\"\n }\n");
  p = d.seen("vyn_updateOTPInstance").back().params;
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0], "\"iten4Ewc5hvTAT4ZgW2hkxbaXBdWGpd\"");
  EXPECT_EQ(p[2], "\"report\"");
  EXPECT_EQ(p[3], "\"[]\"");
  EXPECT_TRUE(std::regex_match(p[4], std::regex("1[0-9]{12}"))) << p[4];
  EXPECT_EQ(signerOf(p, true), devAddress(5));
  // The daemon's refusal comes back as the error.
  d.reply("vyn_updateOTPInstance", FakeDaemon::json(R"({"id":1,"error":{"code":-32000,"message":"request timestamp outside allowed window"}})"));
  r = sb.cli({"admin", "tkt-redeem-count", "iten4Ewc5hvTAT4ZgW2hkxbaXBdWGpd", "otp_def"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: RPC method failure: map[code:-32000 message:request timestamp outside allowed window]\n");
}

TEST(Vynhubcli, ConnectionSettingGetters) {
  Tool t;
  auto pk = [&](std::string_view key, const std::string& value) { t.reg.setFileValue(key, value); };
  // A private key wins over a key file, which is not read.
  pk("admin.priv_key", "0x" + devKeyHex(2));
  pk("admin.keyfile", "/no/such/file");
  pk("admin.ethurl", "http://127.0.0.1:1");
  pk("admin.space", "0x" + std::string(40, 'a'));
  auto s = getETHSpaceDefaults(t, "admin");
  ASSERT_TRUE(s) << s.error()->Message();
  EXPECT_EQ(s->privKey, devKeyHex(2));
  auto key = getPK(s->privKey, s->keyFile, s->passphrase);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->address(), devAddress(2));
  EXPECT_EQ(getPK(devKeyHex(2).substr(1), "", "").error()->Message(), "invalid private-key: odd length hex string");
  EXPECT_EQ(getPK(std::string(64, '0'), "", "").error()->Message(), "invalid private-key: invalid private key");
  // The space as an id and as an address.
  auto space = format::id::NewID(format::id::QSpace, eth::Bytes(20, 0xaa)).String();
  pk("admin.space", space);
  EXPECT_EQ(getSpaceAddr(t, "admin").value(), eth::BytesToAddress(eth::Bytes(20, 0xaa)));
  pk("admin.space", "abc");
  EXPECT_EQ(getSpaceAddr(t, "admin").error()->Message(), "string value does not convert to an address: abc");
  pk("admin.ethurl", "");
  EXPECT_EQ(getETHDefaults(t, "admin").error()->Message(), "ethurl flag is not set");
  // A key file without its passphrase.
  pk("admin.priv_key", "");
  EXPECT_EQ(getKeyInfo(t, "admin").error()->Message(), "passphrase is not provided");
  pk("admin.keyfile", "");
  EXPECT_EQ(getKeyInfo(t, "admin").error()->Message(), "private-key or keyfile is not provided");
  // Neither setting: the message names what is missing, not what opening an empty path does.
  EXPECT_EQ(getPK("", "", "").error()->Message(), "private-key or keyfile is not provided: the command signs with a key");
  auto missing = getPK("", "/no/such/keyfile", "pw");
  ASSERT_FALSE(missing);
  EXPECT_NE(errorLine(missing.error()).find("/no/such/keyfile"), std::string::npos) << errorLine(missing.error());
}

TEST(Vynhubcli, KmsItemsAndJwtVerifierConfigs) {
  // The item's size: 65 + 16 bytes of header, then whole AES blocks with PKCS#7 padding.
  auto kms = devKey(6);
  auto pub = kms.publicKey();
  for (auto [n, want] : {std::pair{60, 145}, std::pair{64, 161}}) {
    auto item = format::KmsEncrypt(eth::Bytes(size_t(n), 'x'), eth::BytesView(pub.data(), pub.size()));
    ASSERT_TRUE(item);
    EXPECT_EQ(util::encoding::Base64Decode(*item)->size(), size_t(want));
  }
  Sandbox sb;
  const std::string config = R"({"issuer":"https://id.example/","claims":{"aud":"vyn","groups":["a","b"]},"extra":1})";
  auto path = sb.file("jwt.json", config);
  auto bytes = readAndValidateJWTConfig(path.string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, config) << "the file's bytes, unchanged";
  struct Bad {
    const char* json;
    const char* err;
  } bad[] = {
      {R"({"claims":{"aud":"x"}})", "the jwt verifier setup must contain an 'issuer' field"},
      {R"({"issuer":"i","claims":["aud"]})", "the jwt verifier setup must contain an 'claims' map field"},
      {R"({"issuer":"i","claims":{"sub":"x"}})", "invalid, jwtVerifierSetup[claims] should have 'aud' field"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& b : bad) {
    auto r = readAndValidateJWTConfig(sb.file("bad.json", b.json).string());
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error()->Message(), b.err);
  }
  // A number as issuer passes here; the daemon's reader refuses it.
  auto numeric = sb.file("num.json", R"({"issuer":7,"claims":{"aud":"x"}})");
  ASSERT_TRUE(readAndValidateJWTConfig(numeric.string()));

  // Two items of one file differ and both decrypt, through the daemon's reader and the tool.
  auto a = format::KmsEncrypt(eth::asBytes(*bytes), eth::BytesView(pub.data(), pub.size()));
  auto b = format::KmsEncrypt(eth::asBytes(*bytes), eth::BytesView(pub.data(), pub.size()));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto ecdh = [&](eth::BytesView p) { return crypto::EcdsaECDH(p, kms); };
  auto read = format::DecryptJWTVerifierConfig(*b, ecdh);
  ASSERT_TRUE(read) << read.error()->Message();
  EXPECT_EQ(read->Issuer, "https://id.example/");
  sb.env = {{"ADMIN_PRIV_KEY", devKeyHex(6)}};
  for (const std::string& item : {*a, "\"" + *b + "\""}) {
    auto r = sb.cli({"admin", "jwt-config", "decrypt", item});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "issuer:https://id.example/")) << r.out;
    EXPECT_TRUE(contains(r.out, R"(claims:{"aud":"vyn","groups":["a","b"]})")) << r.out;
  }
  auto num = format::KmsEncrypt(eth::asBytes(slurp(numeric)), eth::BytesView(pub.data(), pub.size()));
  auto r = sb.cli({"admin", "jwt-config", "decrypt", *num});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "invalid jwt verifier config: 'issuer' field is required")) << r.err;
  sb.env = {{"ADMIN_PRIV_KEY", devKeyHex(7)}};
  r = sb.cli({"admin", "jwt-config", "decrypt", *a});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: ")) << r.err;
}

// Runs a JavaScript text with the ethers package of the client tests; "" when node or ethers are missing.
std::string runEthers(const Sandbox& sb, const std::string& script) {
  fs::path modules = fs::path(VYN_SOURCE_DIR) / "tests" / "clients" / "node_modules";
  if (!fs::exists(modules / "ethers") || std::system("node --version > /dev/null 2>&1") != 0) return "";
  auto js = sb.file("script.cjs", script);
  std::string cmd = "NODE_PATH='" + modules.string() + "' node '" + js.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(Vynhubcli, KeyFilesRoundTripWithEthers) {
  Sandbox sb;
  // With or without "0x", from the arguments or from standard input: the same address.
  std::string jsonOf[3];
  auto r = sb.cli({"admin", "encrypt-privatekey", "--scryptn-light", "0x" + devKeyHex(8), "secret pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "can be read by other users")) << r.err;
  EXPECT_FALSE(contains(r.out, "can be read by other users")) << "the key file alone on standard output: " << r.out;
  jsonOf[0] = r.out;
  r = sb.cli({"admin", "encrypt-privatekey", "--scryptn-light", devKeyHex(8), "-"}, "secret pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  jsonOf[1] = r.out;
  r = sb.cli({"admin", "encrypt-privatekey", "--scryptn-light", "-", "-"}, devKeyHex(8) + "\nsecret pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "can be read by other users"));
  jsonOf[2] = r.out;
  std::string addr = eth::toHex(devAddress(8).view());
  for (auto& j : jsonOf) {
    j = j.substr(j.find('{'), j.rfind('}') - j.find('{') + 1);
    auto parsed = util::jsonutil::DecodeWhole(j);
    ASSERT_TRUE(parsed) << j;
    EXPECT_EQ(parsed->find("address")->text, addr);
    EXPECT_EQ(parsed->find("crypto")->find("kdfparams")->find("n")->text, "16384");
    auto key = eth::accounts::DecryptKey(j, "secret pw");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->address, devAddress(8));
  }
  // Below verbosity 3 the key file is not shown.
  r = sb.cli({"--verbosity", "2", "admin", "encrypt-privatekey", "--scryptn-light", devKeyHex(8), "-"}, "pw\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.out, "crypto"));
  EXPECT_EQ(sb.cli({"admin", "encrypt-privatekey", "-", "-"}, devKeyHex(8) + "\n").status, 1) << "no passphrase line";
  EXPECT_TRUE(contains(sb.cli({"admin", "encrypt-privatekey", "xyz", "pw"}).err, "Error: "));

  // ethers reads our file; we read the file ethers writes (as a key file of the admin tree).
  sb.file("ours.json", jsonOf[2]);
  std::string out = runEthers(sb, R"(
    const { Wallet, encryptKeystoreJson } = require("ethers");
    const fs = require("fs");
    (async () => {
      const w = await Wallet.fromEncryptedJson(fs.readFileSync(")" + (sb.root() / "ours.json").string() + R"(", "utf8"), "secret pw");
      console.log("address " + w.address);
      const other = new Wallet("0x)" + devKeyHex(9) + R"(");
      fs.writeFileSync(")" + (sb.root() / "theirs.json").string() + R"(", await encryptKeystoreJson(other, "their pw", { scrypt: { N: 1024 } }));
    })().catch((e) => console.log("error " + e.message));
  )");
  if (out.empty()) GTEST_SKIP() << "node or the ethers package is not installed";
  EXPECT_EQ(out, "address " + std::string(server::dev::kAccounts[8].address) + "\n");
  auto kms = devKey(9).publicKey();
  auto item = format::KmsEncrypt(eth::asBytes(std::string(R"({"issuer":"x","claims":{"aud":"y"}})")),
                                 eth::BytesView(kms.data(), kms.size()));
  sb.file("pass", "their pw\n");
  r = sb.cli({"admin", "jwt-config", "decrypt", *item, "--keyfile", (sb.root() / "theirs.json").string(), "--passphrase-file",
              (sb.root() / "pass").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "issuer:x")) << r.out;
  r = sb.cli({"admin", "jwt-config", "decrypt", *item, "--keyfile", (sb.root() / "theirs.json").string(), "--passphrase", "wrong"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, eth::accounts::kErrDecrypt)) << r.err;
}

TEST(Vynhubcli, AccessTokensExplainedWithTheirSignerCheck) {
  namespace at = format::authtoken;
  auto t = at::New(at::Types.StateChannel(), at::Formats.Json(), at::SigTypes.Unsigned());
  t->SID = format::id::NewID(format::id::QSpace, eth::Bytes(20, 0x51));
  t->LID = format::id::NewID(format::id::QLib, eth::Bytes(20, 0x52));
  t->QID = format::id::NewID(format::id::Q, eth::Bytes(20, 0x53));
  t->Subject = "0x" + std::string(40, 'a');
  t->Grant = at::Grants.Read;
  t->IssuedAt = utc::UTC::UnixMilli(1'700'000'000'123);
  t->Expires = utc::UTC::UnixMilli(1'700'003'600'123);
  ASSERT_FALSE(t->SignWith(devKey(1)));
  auto encoded = t->Encode();
  ASSERT_TRUE(encoded) << encoded.error()->Message();
  std::string text = *encoded;
  Sandbox sb;
  auto r = sb.cli({"admin", "token", text, std::string(server::dev::kAccounts[1].address)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("\n", 0), 0u) << "an empty line first";
  EXPECT_TRUE(contains(r.err, at::Explain(t.get()))) << r.err;
  EXPECT_TRUE(contains(r.err, "signature check of address " + std::string(server::dev::kAccounts[1].address) + " was true\n"));
  // Another account: reported, not an error.
  auto other = format::id::NewID(format::id::Account, devAddress(2).toBytes()).String();
  r = sb.cli({"admin", "token", text, other});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "signature check of address " + other + " was false\n")) << r.err;
  r = sb.cli({"admin", "token", text, "abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "string value does not convert to an address: abc"));
}

TEST(Vynhubcli, AccessReadsTheContentKeyAsTheKms) {
  namespace id = format::id;
  const auto kms = devKey(6);
  const eth::Address kmsAddr = kms.address();
  tests::fakes::ContentNode::Options opts;
  opts.trustedKms = kmsAddr;  // the node checks that the KMS signed the bearer token
  tests::fakes::ContentNode node(opts);
  ASSERT_EQ(node.Start(), "");
  const id::ID space = id::NewID(id::QSpace, eth::Bytes(20, 0x71)), lib = id::NewID(id::QLib, eth::Bytes(20, 0x72)),
               qid = id::NewID(id::Q, eth::Bytes(20, 0x73)), other = id::NewID(id::Q, eth::Bytes(20, 0x74));
  auto store = [&](const id::ID& at, const id::ID& named) {
    auto k = client::concrypt::testing::SampleRecord(0x11, space, named);
    auto pub = kms.publicKey();
    auto item = format::KmsEncrypt(eth::asBytes(*k.MarshalJSON()), eth::BytesView(pub.data(), pub.size()));
    node.PutCrypt(lib, at, "tamr.caps." + id::NewID(id::KMS, kmsAddr.toBytes()).String(), "\"" + *item + "\"");
    return k;
  };
  auto k = store(qid, qid);
  store(other, qid);  // a record that names another content object

  Sandbox sb;
  auto keyFile = sb.file("kms.key", devKeyHex(6) + "\n");
  std::vector<std::string> base{"admin", "access", space.String(), lib.String(), qid.String(), "--fabric-url", node.Url()};
  auto r = sb.cli(cat(base, {"--kms-privatekey-file", keyFile.string()}));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.out, "public_key=" + k.PublicKey.String())) << r.out;
  EXPECT_TRUE(contains(r.out, "clear_block_size=2000000")) << r.out;
  // The keys that decrypt the content only when asked for.
  EXPECT_FALSE(contains(r.out, k.SymmKey.String())) << r.out;
  EXPECT_FALSE(contains(r.out, k.SecretKey.String())) << r.out;
  r = sb.cli(cat(base, {"--kms-privatekey-file", keyFile.string(), "--show-secrets"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "symmetric_key=" + k.SymmKey.String())) << r.out;
  EXPECT_TRUE(contains(r.out, "secret_key=" + k.SecretKey.String())) << r.out;

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* err;
  } cases[] = {
      {cat(base, {"--kms-privatekey", "0x" + devKeyHex(6)}), {}, "Error: invalid hex character"},
      {{"admin", "access", space.String(), lib.String(), other.String(), "--fabric-url", node.Url()},
       {{"ACCESS_KMS_PRIVATEKEY", devKeyHex(6)}}, "CONK FAILED content validation check"},
      {base, {}, "Error: please provide kms private key\n"},
      {{"admin", "access", space.String(), lib.String(), qid.String(), "--fabric-url", ""},
       {{"ACCESS_KMS_PRIVATEKEY", devKeyHex(6)}}, "Error: please provide fabric_url\n"},
      {{"admin", "access", space.String(), lib.String(), "nope"}, {}, "Error: "},
  };
  for (const auto& c : cases) {
    sb.env = c.env;
    auto r = sb.cli(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
}

}  // namespace
}  // namespace vyn::cmd::testing
