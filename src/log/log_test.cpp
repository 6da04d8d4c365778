/*
 * Tests path lookup, inherited settings and the JSON form of the registry, then the rotating file
 * alone and behind a logger. Most checks use a Registry of their own, and those on entries choose
 * the "memory" formatter so that entries() and render() can read back what was logged. File tests
 * declare their TempDir before the writer, so the directory is removed after the writer is gone.
 */
#include "src/log/log.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/log/core/handlers/memory.hpp"
#include "src/log/handlers/console.hpp"
#include "src/log/handlers/text.hpp"
#include "src/util/syncutil/task_id.hpp"

using namespace vyn;
using namespace vyn::log;
namespace fs = std::filesystem;

namespace {

// Empty text for either argument means that the setting is inherited.
std::shared_ptr<Config> cfg(std::string level, std::string handler) {
  auto c = std::make_shared<Config>();
  c->Level = std::move(level);
  c->Handler = std::move(handler);
  return c;
}

Config base(std::string level = "info", std::string handler = "text") {
  Config c;
  c.Level = std::move(level);
  c.Handler = std::move(handler);
  return c;
}

// Gives an empty list for a logger without a memory handler, so a size check fails instead of a
// null pointer being used.
std::vector<core::Entry> entries(const Log& lg) {
  auto mem = std::dynamic_pointer_cast<core::handlers::memory::Handler>(lg.Handler());
  return mem ? mem->Snapshot() : std::vector<core::Entry>{};
}

std::string render(const core::Fields& fs) {
  std::string out;
  for (const auto& f : fs) out += " " + f->Name + "=" + f->Value.text();
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // Process id, task id and object address together keep directories apart when several tests or
    // processes run at once.
    path = fs::temp_directory_path() / ("vynlog-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(util::syncutil::TaskID()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string gunzipFile(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  // gzread gives 0 at the end and a negative number on an error; both end the loop, leaving what
  // was decoded so far.
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

}  // namespace

TEST(Registry, PathsAndDefault) {
  Registry r(base());
  EXPECT_EQ(&r.Get(""), &r.Default());
  EXPECT_EQ(&r.Get("/"), &r.Default());
  EXPECT_FALSE(r.Has("/"));
  // Get puts the missing slash in front, so both spellings lead to one logger.
  Log& a = r.Get("tamrin/util/ctxutil");
  EXPECT_EQ(&a, &r.Get("/tamrin/util/ctxutil"));
  EXPECT_EQ(a.Name(), "/tamrin/util/ctxutil");
  // A slash at the end is kept, which makes these two different paths.
  EXPECT_NE(&r.Get("/tamrin/util/"), &r.Get("/tamrin/util"));
  EXPECT_EQ(a.Handler(), r.Default().Handler());  // same formatter, no file: the default's handler
  EXPECT_EQ(r.Default().Name(), "/");
  EXPECT_FALSE(r.Has("/tamrin"));  // no per-path settings: no intermediate loggers
}

TEST(Registry, PerPathSettingsAccumulateAlongThePath) {
  Config c = base();
  c.Named["/tamrin/util"] = cfg("debug", "memory");
  c.Named["/tamrin/util/quiet"] = cfg("", "");      // empty settings keep what was inherited
  c.Named["/tamrin/util/warn"] = cfg("WARN", "");    // level text compared without case
  c.Named["/tamrin/util/bad"] = cfg("loud", "");     // unreadable level gives info
  c.Named["/tamrin/util/con"] = cfg("", "console");
  Registry r(c);

  // Asking for the child first shows that Get makes "/tamrin/util" on the way, because that prefix
  // has settings.
  Log& child = r.Get("/tamrin/util/ctxutil");
  EXPECT_TRUE(r.Has("/tamrin/util"));
  Log& parent = r.Get("/tamrin/util");
  EXPECT_EQ(child.Level(), core::DebugLevel);
  EXPECT_EQ(child.GetConfig().Handler, "memory");
  // The child has no settings of its own, so its formatter equals the parent's and the handler is
  // shared.
  EXPECT_EQ(child.Handler(), parent.Handler());
  EXPECT_EQ(r.Get("/tamrin/util/quiet").Level(), core::DebugLevel);
  EXPECT_EQ(r.Get("/tamrin/util/warn").Level(), core::WarnLevel);
  EXPECT_EQ(r.Get("/tamrin/util/bad").Level(), core::InfoLevel);
  EXPECT_EQ(r.Get("/other").Level(), core::InfoLevel);
  EXPECT_EQ(r.Get("/tamrin/util/con").Name(), "");  // console loggers carry no "logger" field
  EXPECT_NE(r.Get("/tamrin/util/con").Handler(), parent.Handler());

  // Passes only because the child inherited the debug level; the default is info.
  child.Debug("d1", "k", 1);
  child.Info("i1");
  auto es = entries(child);
  ASSERT_EQ(es.size(), 2u);
  // The default field comes before the call's own fields.
  EXPECT_EQ(render(es[0].fields), " logger=/tamrin/util/ctxutil k=1");
  EXPECT_EQ(es[1].message, "i1");
}

TEST(Registry, MemoryLoggerFieldNeedsExactDebug) {
  struct Case {
    // "DEBUG" sets the same level as "debug", but its text differs from the exact word that the
    // "logger" field depends on for memory output.
    std::string level;
    bool hasLogger;
  } cases[] = {{"debug", true}, {"DEBUG", false}, {"info", false}};
  for (const auto& c : cases) {
    Config conf = base();
    conf.Named["/m"] = cfg(c.level, "memory");
    Registry rm(conf);
    Log& lg = rm.Get("/m");
    // A warning passes at each of the three levels, so every case records one entry.
    lg.Warn("w");
    auto es = entries(lg);
    ASSERT_EQ(es.size(), 1u) << c.level;
    EXPECT_EQ(es[0].fields.Get("logger").isAbsent(), !c.hasLogger) << c.level;
  }
}

TEST(Registry, TaskIDFieldPairsAfterCallerValues) {
  Config c = base();
  // Memory output at "info" carries no "logger" field, so render shows just the call's values and
  // the task id.
  auto m = cfg("info", "memory");
  m->TaskID = std::make_shared<bool>(true);
  c.Named["/g"] = m;
  Registry r(c);
  Log& lg = r.Get("/g");
  lg.Info("even", "k", "v");
  lg.Info("odd", "a");
  auto es = entries(lg);
  ASSERT_EQ(es.size(), 2u);
  // Entries are logged on this same thread, so the id read here equals the one emit added.
  const std::string id = std::to_string(util::syncutil::TaskID());
  EXPECT_EQ(render(es[0].fields), " k=v gid=" + id);
  // The id is added behind the caller's values: "a", "gid" and the number pair up as a=gid, and
  // the number left without a name is called "unknown".
  EXPECT_EQ(render(es[1].fields), " a=gid unknown=" + id);
}

TEST(Registry, ConfigJSONRoundTrip) {
  Config c = base("debug", "json");
  c.File = std::make_shared<FileConfig>(FileConfig{"/tmp/x.log", 10, 3, 2, true, true});
  // A false value is still written, since the pointer being set decides and not the value.
  c.TaskID = std::make_shared<bool>(false);
  c.Named["/a"] = cfg("warn", "raw");
  auto j = c.ToJSON();
  EXPECT_EQ(j.dump(),
            R"({"level":"debug","formatter":"json","file":{"filename":"/tmp/x.log","maxsize":10,"maxage":3,)"
            R"("maxbackups":2,"localtime":true,"compress":true},"gid":false,"named":{"/a":{"level":"warn","formatter":"raw"}}})");
  auto back = Config::FromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ToJSON(), j);
  // File, task id and named entries are left out of the JSON when they are not set.
  EXPECT_EQ(base().ToJSON().dump(), R"({"level":"info","formatter":"text"})");
}

TEST(Registry, ProcessDefaultsAreInfoTextSharedHandler) {
  // This logger lives in the process-wide registry and stays there for the rest of the run.
  Log& lg = Get("/tamrin/util/test-default");
  EXPECT_EQ(lg.Level(), core::InfoLevel);
  EXPECT_EQ(lg.Handler(), Default().Handler());
  EXPECT_TRUE(std::dynamic_pointer_cast<handlers::text::Handler>(lg.Handler()));
}

TEST(RotatingFile, NumberedBackupsAndLimits) {
  TempDir dir;
  // The "sub" directory does not exist yet, so the writer has to create it.
  auto name = (dir.path / "sub" / "app.log").string();
  // With a limit of 100 bytes two lines of 40 fit, and a third would make 120, so each file holds
  // two.
  RotatingFile f(FileConfig{name, 0, 0, 2, false, false}, 100);
  std::string line(39, 'x');
  for (int i = 0; i < 8; ++i) {
    // The leading digit tells which line a file begins with: one digit, 38 times x and the
    // newline.
    std::string l = std::to_string(i) + line.substr(1) + "\n";  // 40 bytes
    ASSERT_EQ(f.Write(l), nullptr);
  }
  // 2 lines per file: current holds 6,7; .1 holds 4,5; .2 holds 2,3; older ones were removed.
  EXPECT_EQ(readFile(name).substr(0, 1), "6");
  EXPECT_EQ(readFile(name).size(), 80u);
  EXPECT_EQ(readFile(name + ".1").substr(0, 1), "4");
  EXPECT_EQ(readFile(name + ".2").substr(0, 1), "2");
  EXPECT_FALSE(fs::exists(name + ".3"));
  // A single write of 101 bytes could not fit even into an empty file, so it is refused.
  EXPECT_NE(f.Write(std::string(101, 'y')), nullptr);  // longer than the maximum size
}

TEST(RotatingFile, CompressedBackups) {
  TempDir dir;
  auto name = (dir.path / "app.log").string();
  {
    // Two writes of 40 bytes exceed the limit of 50, so the second and third each start a new
    // file. With the backup count at 0 both backups are kept.
    RotatingFile f(FileConfig{name, 0, 0, 0, false, true}, 50);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.Write(std::string(40, static_cast<char>('a' + i))), nullptr);
  }
  EXPECT_EQ(readFile(name), std::string(40, 'c'));
  EXPECT_FALSE(fs::exists(name + ".1"));
  // The lowest number is the newest backup: b was written after a.
  EXPECT_EQ(gunzipFile(name + ".1.gz"), std::string(40, 'b'));
  EXPECT_EQ(gunzipFile(name + ".2.gz"), std::string(40, 'a'));
}

TEST(RotatingFile, LoggerWritesTextLinesToItsFile) {
  TempDir dir;
  auto name = (dir.path / "svc.log").string();
  Config c = base();
  // Only the file is set here; level and formatter come from the default.
  auto fc = cfg("", "");
  fc->File = std::make_shared<FileConfig>(FileConfig{name, 1, 0, 0, false, false});
  c.Named["/svc"] = fc;
  Registry r(c);
  // Getting "/svc/part" also makes "/svc", and both write through one handler to the same file.
  Log& lg = r.Get("/svc/part");
  EXPECT_EQ(lg.Handler(), r.Get("/svc").Handler());
  EXPECT_NE(lg.Handler(), r.Default().Handler());
  lg.Info("to file", "n", 1);
  // Read while the registry is still alive, so the line must reach the file without the writer
  // being closed.
  std::string text = readFile(name);
  // The time stamp comes from the real clock, so the comparison starts at the level.
  EXPECT_NE(text.find(" INFO  to file                   logger=/svc/part n=1\n"), std::string::npos) << text;
}
