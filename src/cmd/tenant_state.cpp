/*
 * Keeps a tenant's export progress in a JSON file and lets an interrupted run be repeated without
 * doubled rows. A run loads the state with readTenantState, cuts day files back with
 * RollBackDayFiles and takes each definition's start from StartOf. During the run StateFileJournal
 * adds day files and their lengths to the same state object and saves it each time. AfterRun then
 * builds the state of a finished run, with the file list empty, for writeTenantState to store.
 * Each save replaces the whole file by a rename.
 */
#include "src/cmd/tenant_state.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "src/cmd/cli.hpp"
#include "src/log/log.hpp"

namespace vyn::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// An unset or empty HOME falls back to the user's passwd entry. If that gives nothing either, the
// empty result makes the default state path relative to the working directory.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

// Reads errno, so it has to be called right after the failed system call, before anything else can
// change it.
errors::Err ioFail(std::string_view op, const std::string& path) {
  return errors::E(std::string(op), errors::K::IO, errors::Str(std::strerror(errno)), "file", path);
}

// Reading and writing both resolve the path here, so they agree on the file when none was given.
std::string pathOf(const std::string& statePath, const format::id::ID& tenantId) {
  return statePath.empty() ? makeDefaultStatePath(tenantId, "cli") : statePath;
}

// A non-negative integer member.
std::optional<uint64_t> number(const nlohmann::json& j) {
  // The type decides, not just the value: 5 is accepted, while -1 and 5.0 are refused.
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer() && j.get<int64_t>() >= 0) return uint64_t(j.get<int64_t>());
  return std::nullopt;
}

// write may take only part of the data, so the loop drops what was written and goes on with the
// rest. An interrupted call is repeated, and a result of 0 counts as a failure so that the loop
// cannot spin. The path serves the error message only.
errors::Err writeAll(int fd, const std::string& data, const std::string& path) {
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ioFail("write state file", path);
    rest.remove_prefix(size_t(n));
  }
  return nullptr;
}

}  // namespace

analytics::DefProgress TenantAnalyticsState::progressOf(const std::string& defKey) const {
  auto it = Defs.find(defKey);
  if (it != Defs.end()) return it->second;
  // A definition not yet in the file starts at the tenant's overall block, with no events marked
  // as exported.
  return analytics::DefProgress{NextBlockNum, {}};
}

// An explicit from-block overrides the recorded progress and drops its list of exported events.
// For a definition at block 500, a from-block of 300 gives 300 and an empty list. Only -1 selects
// the file; other negative values must be refused before this call, as the cast would wrap them.
analytics::DefProgress StartOf(const TenantAnalyticsState& state, const std::string& defKey, int64_t fromBlock) {
  if (fromBlock == -1) return state.progressOf(defKey);
  return analytics::DefProgress{uint64_t(fromBlock), {}};
}

TenantAnalyticsState AfterRun(const TenantAnalyticsState& state, const std::vector<std::string>& keys,
                              const std::vector<analytics::DefProgress>& progress) {
  TenantAnalyticsState next = state;
  // The day files are complete once a run has finished; leaving them listed would make the next
  // run cut off their new rows.
  next.Files.clear();
  // Definitions that took no part in this run keep their old entries.
  for (size_t i = 0; i < keys.size() && i < progress.size(); ++i) next.Defs[keys[i]] = progress[i];
  // NextBlockNum becomes the lowest block over all definitions, including those not run this time:
  // "a" at 500 and an idle "b" at 300 give 300. Without definitions the old value stays, as the
  // minimum would otherwise be left at the largest uint64_t.
  if (!next.Defs.empty()) {
    next.NextBlockNum = std::numeric_limits<uint64_t>::max();
    for (const auto& [key, p] : next.Defs) next.NextBlockNum = std::min(next.NextBlockNum, p.next);
  }
  return next;
}

std::string makeDefaultStatePath(const format::id::ID& tenantId, std::string_view folder) {
  return (fs::path(homeDir()) / ".tamrin" / folder / ("state-" + tenantId.String() + ".json")).string();
}

// Defs and Files are left out when empty, and DecodeTenantState reads their absence as empty.
std::string EncodeTenantState(const TenantAnalyticsState& state) {
  json j;
  j["NextBlockNum"] = state.NextBlockNum;
  if (!state.Defs.empty()) {
    json defs = json::object();
    for (const auto& [key, p] : state.Defs) {
      json exported = json::array();
      // Each exported event is a pair of block and log index, such as [120,3].
      for (const auto& k : p.exported) exported.push_back(json::array({k.block, k.logIndex}));
      defs[key] = json{{"NextBlockNum", p.next}, {"Exported", std::move(exported)}};
    }
    j["Defs"] = std::move(defs);
  }
  if (!state.Files.empty()) {
    json files = json::object();
    // A null length is kept as such; rolling back treats it as 0.
    for (const auto& [path, len] : state.Files) files[path] = len ? json(*len) : json(nullptr);
    j["Files"] = std::move(files);
  }
  return j.dump();
}

errors::Result<TenantAnalyticsState> DecodeTenantState(std::string_view text) {
  static const auto fail = errors::Template("decode tenant state", errors::K::Invalid);
  // With exceptions switched off, bad JSON comes back as a discarded value, tested on the next
  // line.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(fail("reason", "invalid JSON"));
  if (!j.is_object()) return std::unexpected(fail("reason", "not a JSON object"));
  TenantAnalyticsState s;
  if (auto it = j.find("NextBlockNum"); it != j.end()) {
    auto n = number(*it);
    if (!n) return std::unexpected(fail("reason", "NextBlockNum is not a non-negative integer"));
    s.NextBlockNum = *n;
  }
  if (auto defs = j.find("Defs"); defs != j.end() && defs->is_object()) {
    for (auto it = defs->begin(); it != defs->end(); ++it) {
      if (!it->is_object()) return std::unexpected(fail("reason", "invalid definition progress", "definition", it.key()));
      analytics::DefProgress p;
      auto next = it->find("NextBlockNum");
      // A definition without its own NextBlockNum starts at block 0, whereas a malformed number is
      // an error.
      auto n = next == it->end() ? std::optional<uint64_t>(0) : number(*next);
      if (!n) return std::unexpected(fail("reason", "invalid definition progress", "definition", it.key()));
      p.next = *n;
      if (auto ex = it->find("Exported"); ex != it->end() && ex->is_array())
        for (const auto& e : *ex) {
          auto b = e.is_array() && e.size() == 2 ? number(e[0]) : std::nullopt;
          auto l = e.is_array() && e.size() == 2 ? number(e[1]) : std::nullopt;
          if (!b || !l) return std::unexpected(fail("reason", "invalid exported event", "definition", it.key()));
          p.exported.push_back({*b, *l});
        }
      // The list ends up in order whatever order the file had.
      std::sort(p.exported.begin(), p.exported.end());
      s.Defs.emplace(it.key(), std::move(p));
    }
  }
  if (auto files = j.find("Files"); files != j.end() && files->is_object())
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (it->is_null()) {
        s.Files.emplace(it.key(), std::nullopt);
        continue;
      }
      auto n = number(*it);
      if (!n) return std::unexpected(fail("reason", "invalid day file length", "file", it.key()));
      s.Files.emplace(it.key(), *n);
    }
  return s;
}

// A missing file is no error: the run starts from from-block, or from the beginning with a
// warning. A file that cannot be read or decoded is fatal unless from-block is given. When the
// file is good, from-block is not applied here but later, by StartOf, so the recorded day files
// are still known for the roll back.
errors::Result<TenantAnalyticsState> readTenantState(const std::string& statePath, const format::id::ID& tenantId,
                                                     int64_t fromBlock) {
  const std::string path = pathOf(statePath, tenantId);
  auto& lg = log::Default();
  std::error_code ec;
  TenantAnalyticsState s;
  if (!fs::exists(path, ec)) {
    if (fromBlock != -1) return TenantAnalyticsState{uint64_t(fromBlock), {}, {}};
    lg.Warn("state file does not exist and from-block not specified - start export from block 0", "state path", path);
    return s;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  auto decoded = in && !in.bad() ? DecodeTenantState(ss.str())
                                 : errors::Result<TenantAnalyticsState>(std::unexpected(ioFail("read state file", path)));
  if (!decoded && fromBlock != -1) {
    // The requested start stands without the file; only what it would have said is lost.
    lg.Warn("state file not readable - starting from from-block without it", "state path", path, "error",
            errors::NoTraceText(decoded.error()));
    return TenantAnalyticsState{uint64_t(fromBlock), {}, {}};
  }
  if (!decoded) return std::unexpected(errors::E("read tenant state", decoded.error(), "state path", path));
  return decoded;
}

errors::Err writeTenantState(const std::string& statePath, const format::id::ID& tenantId, const TenantAnalyticsState& state) {
  const std::string path = pathOf(statePath, tenantId);
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !fs::exists(folder, ec))
    (void)makePrivateFolders(folder.string());  // a failure surfaces when writing below
  // Placed beside the target so that the rename stays within one file system, where it replaces
  // the old file in a single step.
  const std::string tmp = path + ".tmp";
  // A data file: read and written by its owner only, also when a crashed run left the file beside.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ioFail("write state file", tmp);
  // The mode given to open applies only when it creates the file, so a leftover temporary file
  // needs its mode set here.
  errors::Err err = ::fchmod(fd, 0600) != 0 ? ioFail("write state file", tmp) : nullptr;
  if (!err) err = writeAll(fd, EncodeTenantState(state), tmp);
  // The content must reach the disk before the rename; otherwise a power loss could leave the new
  // name on an incomplete file.
  if (!err && ::fsync(fd) != 0) err = ioFail("sync state file", tmp);
  // Closes the descriptor after an earlier failure too, while keeping the first error.
  if (::close(fd) != 0 && !err) err = ioFail("close state file", tmp);
  // Until this succeeds the previous state file is untouched.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ioFail("replace state file", path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself is made durable through the folder.
  if (int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

errors::Err RollBackDayFiles(const TenantAnalyticsState& state) {
  for (const auto& [path, len] : state.Files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A day file that no longer exists has nothing to cut.
      if (errno == ENOENT) continue;
      return ioFail("roll back day file", path);
    }
    const uint64_t keep = len.value_or(0);
    // A file is only ever shortened, since truncate would pad a shorter one with zero bytes. With
    // a recorded length of 1000, a file of 1400 bytes loses 400 and one of 900 stays as it is.
    if (uint64_t(st.st_size) <= keep) continue;
    if (::truncate(path.c_str(), off_t(keep)) != 0) return ioFail("roll back day file", path);
    log::Default().Warn("day file cut back to where the last finished export left it", "file", path, "length", keep,
                        "removed bytes", uint64_t(st.st_size) - keep);
  }
  return nullptr;
}

// The state is borrowed, not owned: it must outlive further calls to Opening, which change it.
void StateFileJournal::Bind(std::string statePath, format::id::ID tenantId, TenantAnalyticsState* state) {
  std::lock_guard lk(mtx_);
  statePath_ = std::move(statePath);
  tenantId_ = std::move(tenantId);
  state_ = state;
}

// Records a day file's length in the state file before returning. The lock is held through the
// write, so calls on one journal cannot mix their output in the shared temporary file.
errors::Err StateFileJournal::Opening(const std::string& path, std::optional<uint64_t> length) {
  std::lock_guard lk(mtx_);
  if (state_ == nullptr) return errors::E("journal day file", errors::K::Internal, "reason", "no state file bound", "file", path);
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // An absolute, normalized path gives "out/a.csv" and "./out/a.csv" one entry, and it still names
  // the same file when the next run starts in another folder.
  const std::string key = ec ? path : abs.lexically_normal().string();
  // The first length stands. Replacing it on a later opening would count unfinished rows as
  // finished and keep them through a roll back.
  if (state_->Files.contains(key)) return nullptr;
  state_->Files.emplace(key, length);
  if (auto e = writeTenantState(statePath_, tenantId_, *state_)) {
    // Taken out again so that memory matches the file and a later call tries the write anew.
    state_->Files.erase(key);
    return e;
  }
  return nullptr;
}

}  // namespace vyn::cmd
