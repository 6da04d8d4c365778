/*
 * Checks how Registry finds a setting and converts it, using temporary configuration files, an
 * in-memory environment and real command-line parsing. A lookup prefers the given flag, then the
 * environment variable named after the key, then the file, then the flag's default, and the typed
 * getters convert the value that wins. OneFlag ties these together: its App parses into a flag
 * that its Registry also holds, so parse has to run before a lookup can see the arguments. A
 * failed conversion gives an error that names the key and the source of the value.
 */
#include "src/util/settings/settings.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "src/util/settings/flags.hpp"

namespace vyn::util::settings {
namespace {

namespace fs = std::filesystem;

// A map in place of the process environment, so that a test can change variables between lookups.
// The function from fn() keeps a pointer to this object, which has to stay in place for as long as
// a Registry uses it.
struct Env {
  std::map<std::string, std::string> vars;
  Registry::EnvFn fn() {
    return [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vyn-settings-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path write(const std::string& name, const std::string& text) const {
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // the caller reads it. An existing file is replaced, so a test can rewrite daemon.toml for
    // each case.
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Parses args with one flag of the given spec bound to key; returns the registry's view.
struct OneFlag {
  // Stands before reg because members are initialised in this order and reg's initialiser calls
  // env.fn().
  Env env;
  Registry reg{env.fn()};
  CLI::App app;
  std::shared_ptr<Flag> flag;
  OneFlag(FlagSpec spec, const std::string& key) {
    // The same Flag object goes to the App and to the Registry, so what parse stores is what a
    // lookup finds.
    flag = addFlag(app, std::move(spec));
    reg.bind(key, flag);
  }
  void parse(std::vector<std::string> args) {
    // CLI11 takes a vector of arguments from the back, so {"--rpcport", "8600"} has to be handed
    // over as {"8600", "--rpcport"}.
    std::reverse(args.begin(), args.end());
    app.parse(args);
  }
};

TEST(Settings, PrecedenceFlagEnvFileDefault) {
  OneFlag f({"rpcport", 0, Type::Int, 8545, "port"}, "node.rpcport");
  f.parse({});
  EXPECT_EQ(*f.reg.getInt("node.rpcport"), 8545);  // default
  f.reg.setFileValue("node.rpcport", 8700);
  EXPECT_EQ(*f.reg.getInt("node.rpcport"), 8700);  // file over default
  // The command line was parsed long before this variable is set, yet the lookups below see each
  // change, since the Registry asks the environment at lookup.
  f.env.vars["NODE_RPCPORT"] = "";
  EXPECT_EQ(*f.reg.getInt("node.rpcport"), 8700);  // an empty variable is unset
  f.env.vars["NODE_RPCPORT"] = "9000";
  EXPECT_EQ(*f.reg.getInt("node.rpcport"), 9000);  // environment over file
  OneFlag g({"rpcport", 0, Type::Int, 8545, "port"}, "node.rpcport");
  g.env.vars["NODE_RPCPORT"] = "9000";
  g.parse({"--rpcport", "8600"});
  EXPECT_EQ(*g.reg.getInt("node.rpcport"), 8600);  // flag over environment
  EXPECT_EQ(g.reg.find("node.rpcport").source, Source::Flag);
}

// A value that cannot be converted is reported with its key and where it came from (flag values are checked
// when the command line is parsed).
TEST(Settings, ConversionErrorsNameTheKeyAndTheOrigin) {
  TempDir dir;
  OneFlag f({"rpcport", 0, Type::Int, 8545, "port"}, "node.rpcport");
  f.parse({});
  // The file's text beats the default 8545 and then fails to convert: the result is an error, not
  // a fall back to the default.
  ASSERT_TRUE(f.reg.readFile(dir.write("daemon.toml", "[node]\nrpcport = \"x\"\n")));
  auto r = f.reg.getInt("node.rpcport");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "strconv.ParseInt: parsing \"x\": invalid syntax (setting node.rpcport, from the configuration file " +
                           (dir.path() / "daemon.toml").string() + ")");
  f.env.vars["NODE_RPCPORT"] = "y";
  EXPECT_NE(f.reg.getInt("node.rpcport").error().find("(setting node.rpcport, from the environment variable NODE_RPCPORT)"),
            std::string::npos);
}

TEST(Settings, KeysAreCaseInsensitiveAndEnvNamesFollowTheKey) {
  EXPECT_EQ(Registry::envName("svc_config.batch_flush_max"), "SVC_CONFIG_BATCH_FLUSH_MAX");
  EXPECT_EQ(Registry::envName("genesis.chainId"), "GENESIS_CHAINID");
  TempDir d;
  // The file spells chainid where the lookup spells chainId, and [NODE] RpcPort where the lookup
  // has node.rpcport; both have to match.
  d.write("config.toml", "[genesis]\nchainid = 77\n[NODE]\nRpcPort = 1\n");
  Registry reg([](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(reg.readInConfig(d.path(), "config"));
  EXPECT_EQ(*reg.getInt("genesis.chainId"), 77);
  EXPECT_EQ(*reg.getInt("node.rpcport"), 1);
}

TEST(Settings, FileSearchFollowsTheExtensionOrder) {
  TempDir d;
  d.write("daemon.toml", "[node]\nrpcport = 1\n");
  Registry reg([](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(reg.readInConfig(d.path(), "daemon"));
  EXPECT_EQ(*reg.getInt("node.rpcport"), 1);
  // Both files now exist and json is found before toml, so the value changes from 1 to 2. A new
  // Registry keeps the first file's values out of the result.
  d.write("daemon.json", R"({"node": {"rpcport": 2}})");
  Registry reg2([](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(reg2.readInConfig(d.path(), "daemon"));
  EXPECT_EQ(reg2.configFile().filename(), "daemon.json");
  EXPECT_EQ(*reg2.getInt("node.rpcport"), 2);
  auto missing = reg2.readInConfig(d.path(), "other");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Not Found"), std::string::npos);
}

TEST(Settings, EveryFormatGivesTheSameKeys) {
  struct Case {
    const char* ext;
    const char* text;
  };
  // In the properties, ini and env cases wsapi is one text, which getStringList has to split at
  // the space to match the real lists above.
  const Case cases[] = {
      {"toml", "[node]\nrpcport = 8700\nws = true\nwsapi = [\"eth\", \"net\"]\n"},
      {"json", R"({"node": {"rpcport": 8700, "ws": true, "wsapi": ["eth", "net"]}})"},
      {"yaml", "node:\n  rpcport: 8700\n  ws: true\n  wsapi: [eth, net]\n"},
      {"hcl", "# comment\nnode {\n  rpcport = 8700\n  ws = true\n  wsapi = [\"eth\", \"net\"]\n}\n"},
      {"properties", "node.rpcport = 8700\nnode.ws = true\nnode.wsapi = eth net\n"},
      {"ini", "[node]\nrpcport = 8700\nws = true\nwsapi = eth net\n"},
      {"env", "node.rpcport=8700\nnode.ws=true\nnode.wsapi=\"eth net\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    TempDir d;
    d.write(std::string("c.") + c.ext, c.text);
    Registry reg([](const std::string&) { return std::nullopt; });
    auto ok = reg.readInConfig(d.path(), "c");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*reg.getInt("node.rpcport"), 8700);
    EXPECT_TRUE(*reg.getBool("node.ws"));
    EXPECT_EQ(reg.getStringList("node.wsapi"), (std::vector<std::string>{"eth", "net"}));
  }
  EXPECT_FALSE(parseConfig("[node\n", "toml"));
  EXPECT_FALSE(parseConfig("{", "json"));
}

TEST(Settings, Conversions) {
  Registry reg([](const std::string&) { return std::nullopt; });
  reg.setFileValue("a.dur", 0);  // zero needs no unit
  EXPECT_EQ(*reg.getDuration("a.dur"), std::chrono::nanoseconds(0));
  reg.setFileValue("a.dur", "1h30m");
  EXPECT_EQ(*reg.getDuration("a.dur"), std::chrono::minutes(90));
  reg.setFileValue("a.dur", "soon");
  EXPECT_FALSE(reg.getDuration("a.dur"));

  // Refused for their form: a sign, an exponent, a fraction, a hex prefix or a leading space, even
  // where the number itself would fit.
  for (const char* bad : {"-1", "1e6", "40304.5", "0x10", "+5", " 5"}) {
    reg.setFileValue("a.u", bad);
    auto r = reg.getUint64("a.u");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "strconv.ParseUint: parsing \"" + std::string(bad) +
                             "\": invalid syntax (setting a.u, from the configuration file)");
  }
  // This is 2^64, one more than the largest 64-bit value. The digits are well formed, so the error
  // is about the range and not the syntax.
  reg.setFileValue("a.u", "18446744073709551616");
  EXPECT_NE(reg.getUint64("a.u").error().find("value out of range"), std::string::npos);
  reg.setFileValue("a.u", 955101);
  EXPECT_EQ(*reg.getUint64("a.u"), 955101u);

  for (const char* yes : {"true", "1", "t", "T", "TRUE", "True"}) {
    reg.setFileValue("a.b", yes);
    EXPECT_TRUE(*reg.getBool("a.b")) << yes;
  }
  reg.setFileValue("a.b", "yes");
  EXPECT_FALSE(reg.getBool("a.b"));

  reg.setFileValue("a.i", "word");
  EXPECT_FALSE(reg.getInt("a.i"));
  // A key without a value from any source is no error here: these getters give an empty text,
  // false and an empty list.
  EXPECT_EQ(reg.getString("missing.key"), "");
  EXPECT_FALSE(*reg.getBool("missing.key"));
  EXPECT_TRUE(reg.getStringList("missing.key").empty());
}

// A number without a unit is no duration, whether the file holds it as a number or a text, or the
// environment or a flag gives it: the error names the setting and where its value came from.
TEST(Settings, DurationsNeedAUnit) {
  TempDir dir;
  OneFlag f({"idle-timeout", 0, Type::Duration, "2m0s", ""}, "node.idle_timeout");
  f.parse({});
  const std::string file = "the configuration file " + (dir.path() / "daemon.toml").string();
  struct Case {
    const char* toml;  // the value as the file writes it
    const char* env;   // or the environment's text, when set
    const char* error; // empty: accepted
    std::chrono::nanoseconds want;
  };
  // The last case sets both sources: the file's "90s" would be accepted, yet the environment's 30
  // wins and the error names the variable.
  const Case cases[] = {
      {"1", nullptr, "time: missing unit in duration \"1\"", {}},
      {"\"1\"", nullptr, "time: missing unit in duration \"1\"", {}},
      {"1.5", nullptr, "time: missing unit in duration \"1.5\"", {}},
      {"0", nullptr, "", std::chrono::nanoseconds(0)},
      {"\"90s\"", nullptr, "", std::chrono::seconds(90)},
      {"\"90s\"", "30", "time: missing unit in duration \"30\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.toml) + " " + (c.env ? c.env : "-"));
    ASSERT_TRUE(f.reg.readFile(dir.write("daemon.toml", std::string("[node]\nidle_timeout = ") + c.toml + "\n")));
    // The cases share f, so a variable left over from an earlier one would hide the file's value.
    if (c.env) f.env.vars["NODE_IDLE_TIMEOUT"] = c.env;
    else f.env.vars.erase("NODE_IDLE_TIMEOUT");
    auto d = f.reg.getDuration("node.idle_timeout");
    if (*c.error == 0) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(*d, c.want);
      continue;
    }
    ASSERT_FALSE(d);
    const std::string from = c.env ? "the environment variable NODE_IDLE_TIMEOUT" : file;
    EXPECT_EQ(d.error(), std::string(c.error) + " (setting node.idle_timeout, from " + from + ")");
  }
  OneFlag g({"idle-timeout", 0, Type::Duration, "2m0s", ""}, "node.idle_timeout");
  // A Duration flag is checked while parsing, so the text 5 throws before any lookup.
  EXPECT_THROW(g.parse({"--idle-timeout", "5"}), CLI::ValidationError);
}

// Ports and intervals in range or refused with the setting and where its value came from; nothing wraps.
TEST(Settings, PortsAndIntervalsInTheirRange) {
  TempDir dir;
  OneFlag f({"rpcport", 0, Type::Int, 8545, ""}, "node.rpcport");
  f.parse({});
  EXPECT_EQ(*f.reg.getPort("node.rpcport"), 8545);
  const std::string file = "the configuration file " + (dir.path() / "daemon.toml").string();
  struct Case {
    const char* toml;
    const char* env;
    std::string error;  // empty: accepted as want
    int want;
  };
  // Cut to 16 bits the refused numbers would pass as ports: 70000 as 4464, -5 as 65531 and 100586
  // as 35050. Both ends of the range, 0 and 65535, are accepted.
  const Case cases[] = {
      {"70000", nullptr, "port 70000 is out of range 0-65535 (setting node.rpcport, from " + file + ")", 0},
      {"-5", nullptr, "port -5 is out of range 0-65535 (setting node.rpcport, from " + file + ")", 0},
      {"65535", nullptr, "", 65535},
      {"0", nullptr, "", 0},
      {"1", "100586",
       "port 100586 is out of range 0-65535 (setting node.rpcport, from the environment variable NODE_RPCPORT)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    ASSERT_TRUE(f.reg.readFile(dir.write("daemon.toml", std::string("[node]\nrpcport = ") + c.toml + "\n")));
    if (c.env) f.env.vars["NODE_RPCPORT"] = c.env;
    else f.env.vars.erase("NODE_RPCPORT");
    auto p = f.reg.getPort("node.rpcport");
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(*p, c.want);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
    }
  }
  OneFlag g({"rpcport", 0, Type::Int, 8545, ""}, "node.rpcport");
  // The flag is a plain Int, so parsing accepts 100586 and the range is checked in getPort.
  g.parse({"--rpcport", "100586"});
  EXPECT_EQ(g.reg.getPort("node.rpcport").error(), "port 100586 is out of range 0-65535 (setting node.rpcport, from the flag --rpcport)");

  Registry reg([](const std::string&) { return std::nullopt; });
  using namespace std::chrono_literals;
  reg.setFileValue("node.pool_monitor_interval", "100ms");
  EXPECT_EQ(reg.getInterval("node.pool_monitor_interval", 1s).error(),
            "interval 100ms is below the least of 1s (setting node.pool_monitor_interval, from the configuration file)");
  reg.setFileValue("node.pool_monitor_interval", "-1m");
  EXPECT_FALSE(reg.getInterval("node.pool_monitor_interval", 1s));
  reg.setFileValue("node.pool_monitor_interval", 1);
  EXPECT_NE(reg.getInterval("node.pool_monitor_interval", 1s).error().find("missing unit"), std::string::npos);
  // The least itself is allowed, and 0 is accepted although it is below 1s. Each wanted value is
  // converted to nanoseconds because the pairs in a braced list need one common type.
  for (auto [text, want] : {std::pair{"1s", std::chrono::nanoseconds(1s)}, std::pair{"0", std::chrono::nanoseconds(0)},
                            std::pair{"2m", std::chrono::nanoseconds(2min)}}) {
    reg.setFileValue("node.pool_monitor_interval", text);
    EXPECT_EQ(*reg.getInterval("node.pool_monitor_interval", 1s), want) << text;
  }
}

TEST(Settings, FlagKinds) {
  OneFlag b({"nodiscover", 0, Type::Bool, true, ""}, "node.nodiscover");
  // The default is true, so the flag needs a value after the equals sign to be switched off; the
  // bare --ws below means true.
  b.parse({"--nodiscover=false"});
  EXPECT_FALSE(*b.reg.getBool("node.nodiscover"));
  OneFlag b2({"ws", 0, Type::Bool, false, ""}, "node.ws");
  b2.parse({"--ws"});
  EXPECT_TRUE(*b2.reg.getBool("node.ws"));

  OneFlag l({"wsapi", 0, Type::TextList, Json::array({"eth", "vyn"}), ""}, "node.wsapi");
  l.parse({});
  EXPECT_EQ(l.reg.getStringList("node.wsapi"), (std::vector<std::string>{"eth", "vyn"}));
  l.env.vars["NODE_WSAPI"] = "eth net";
  EXPECT_EQ(l.reg.getStringList("node.wsapi"), (std::vector<std::string>{"eth", "net"}));
  OneFlag l2({"wsapi", 0, Type::TextList, Json::array(), ""}, "node.wsapi");
  // Commas split one argument and a repeated flag appends, so the three names arrive in
  // command-line order.
  l2.parse({"--wsapi", "eth,web3", "--wsapi", "net"});
  EXPECT_EQ(l2.reg.getStringList("node.wsapi"), (std::vector<std::string>{"eth", "web3", "net"}));

  OneFlag u({"port", 0, Type::Uint, 40304, ""}, "node.port");
  EXPECT_THROW(u.parse({"--port", "-1"}), CLI::ValidationError);
}

}  // namespace
}  // namespace vyn::util::settings
