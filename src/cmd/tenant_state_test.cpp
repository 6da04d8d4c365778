// The export state file: its form, the earlier form, the journal of day files and cutting them back.
#include "src/cmd/tenant_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vyn::cmd {
namespace {

namespace fs = std::filesystem;
namespace id = format::id;

const id::ID kTenant = id::NewID(id::Tenant, eth::Bytes(20, 0x11));

std::string text(const errors::Err& e) { return e ? errors::NoTraceText(e) : "<none>"; }

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tenant-state-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  fs::path dir;
};

TEST_F(StateFile, FormAndEarlierForm) {
  TenantAnalyticsState s;
  s.NextBlockNum = 7;
  s.Defs["usage_export iten file /x"] = analytics::DefProgress{9, {{9, 2}, {12, 0}}};
  s.Files["/x-2024-03-05.ndjson"] = 81234;
  s.Files["/x-2024-03-06.ndjson"] = std::nullopt;
  const std::string json = EncodeTenantState(s);
  EXPECT_EQ(json, R"({"NextBlockNum":7,"Defs":{"usage_export iten file /x":{"NextBlockNum":9,"Exported":[[9,2],[12,0]]}},)"
                  R"("Files":{"/x-2024-03-05.ndjson":81234,"/x-2024-03-06.ndjson":null}})");
  auto back = DecodeTenantState(json);
  ASSERT_TRUE(back) << text(back.error());
  EXPECT_EQ(back->Defs, s.Defs);
  EXPECT_EQ(back->Files, s.Files);
  EXPECT_EQ(EncodeTenantState(TenantAnalyticsState{2501, {}, {}}), R"({"NextBlockNum":2501})");

  // A file of the earlier form starts every definition at its marker; unknown members are ignored.
  auto old = DecodeTenantState(R"({"NextBlockNum":2501,"Other":true})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->progressOf("event_export iten nop"), (analytics::DefProgress{2501, {}}));
  auto none = DecodeTenantState("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->NextBlockNum, 0u);
  for (const char* bad : {"[]", "7", R"({"NextBlockNum":-1})", R"({"NextBlockNum":"5"})", R"({"NextBlockNum":1.5})", "{",
                          R"({"Files":{"/x":-3}})", R"({"Defs":{"k":{"Exported":[[1]]}}})"})
    EXPECT_FALSE(DecodeTenantState(bad)) << bad;
}

TEST_F(StateFile, ReadAndWrite) {
  const std::string path = (dir / "cli" / "state.json").string();
  ::testing::internal::CaptureStdout();
  auto fresh = readTenantState(path, kTenant, -1);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->NextBlockNum, 0u);
  EXPECT_NE(logged.find("state file does not exist and from-block not specified - start export from block 0"), std::string::npos);

  TenantAnalyticsState s{42, {{"k", {40, {{41, 1}}}}}, {{"/day", 5}}};
  // A file left beside by a crashed run, with wider rights, does not lend them to the state file.
  fs::create_directories(dir / "cli");
  write("cli/state.json.tmp", "partial");
  fs::permissions(path + ".tmp", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(writeTenantState(path, kTenant, s), nullptr);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(writeTenantState((dir / "made" / "state.json").string(), kTenant, s), nullptr);
  EXPECT_EQ(fs::status(dir / "made").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "made" / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto read = readTenantState(path, kTenant, -1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->NextBlockNum, 42u);
  EXPECT_EQ(read->Defs, s.Defs);

  // With from-block the file is still read whole: where the run's definitions start is StartOf's to say,
  // and every other definition keeps its progress.
  auto from = readTenantState(path, kTenant, 0);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->Defs, s.Defs);
  EXPECT_EQ(from->Files, s.Files);

  write("bad.json", "not json");
  EXPECT_FALSE(readTenantState((dir / "bad.json").string(), kTenant, -1));
  EXPECT_TRUE(readTenantState((dir / "bad.json").string(), kTenant, 3));

  const std::string dflt = makeDefaultStatePath(kTenant, "cli");
  EXPECT_EQ(fs::path(dflt).filename().string(), "state-" + kTenant.String() + ".json");
  EXPECT_EQ(fs::path(dflt).parent_path().filename().string(), "cli");
  EXPECT_EQ(fs::path(dflt).parent_path().parent_path().filename().string(), ".tamrin");
}

// Where from-block puts a definition, and what a run leaves of the others.
TEST(StateProgress, FromBlockMovesOnlyTheRunsDefinitions) {
  using analytics::DefProgress;
  const TenantAnalyticsState s{10, {{"a", {40, {{41, 1}}}}, {"b", {10, {}}}}, {{"/day", 5}}};
  struct Case {
    const char* def;
    int64_t from;
    DefProgress start;
  } cases[] = {
      {"a", -1, {40, {{41, 1}}}},  // its own progress
      {"new", -1, {10, {}}},       // a definition the file does not list: the file's block
      {"a", 50, {50, {}}},         // forward past what it exported
      {"a", 40, {40, {}}},
      {"a", 20, {20, {}}},         // back: those blocks are exported again, as asked
      {"new", 5, {5, {}}},         // an unlisted one starts where asked
  };
  for (const auto& c : cases) EXPECT_EQ(StartOf(s, c.def, c.from), c.start) << c.def << " " << c.from;

  const TenantAnalyticsState after = AfterRun(s, {"b"}, {{60, {{61, 0}}}});
  EXPECT_EQ(after.Defs.at("a"), (DefProgress{40, {{41, 1}}})) << "a definition not in the run keeps its progress";
  EXPECT_EQ(after.Defs.at("b"), (DefProgress{60, {{61, 0}}}));
  EXPECT_EQ(after.NextBlockNum, 40u);
  EXPECT_TRUE(after.Files.empty());
}

TEST_F(StateFile, JournalThenRollBack) {
  const std::string statePath = (dir / "state.json").string();
  const std::string kept = write("kept.ndjson", "line 1\n");
  const std::string made = (dir / "made.ndjson").string();
  TenantAnalyticsState s{10, {}, {}};
  StateFileJournal j;
  EXPECT_NE(j.Opening(kept, 7), nullptr);  // not bound: refused
  j.Bind(statePath, kTenant, &s);
  ASSERT_EQ(j.Opening(kept, 7), nullptr);
  ASSERT_EQ(j.Opening(made, std::nullopt), nullptr);
  ASSERT_EQ(j.Opening(kept, 100), nullptr);  // the first length recorded stays
  auto onDisk = readTenantState(statePath, kTenant, -1);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Files, (std::map<std::string, std::optional<uint64_t>>{{kept, 7}, {made, std::nullopt}}));

  // The run appends and dies; the next run cuts the files back.
  std::ofstream(kept, std::ios::app) << "line 2\nline 3\n";
  std::ofstream(made) << "new\n";
  ASSERT_EQ(RollBackDayFiles(*onDisk), nullptr);
  EXPECT_EQ(fs::file_size(kept), 7u);
  EXPECT_EQ(fs::file_size(made), 0u);
  ASSERT_EQ(RollBackDayFiles(*onDisk), nullptr);  // again: nothing changes
  EXPECT_EQ(fs::file_size(kept), 7u);
  fs::remove(made);
  EXPECT_EQ(RollBackDayFiles(*onDisk), nullptr);  // a file that is gone is passed over
}

}  // namespace
}  // namespace vyn::cmd
