// JSON forms of the pending-commit watcher's records, and its scan journal.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "src/server/ethxplorer/commit_watcher.hpp"

namespace vyn::server::ethxplorer {

namespace {

using ojson = nlohmann::ordered_json;

// Serves both the report and the journal's commit records. Members appear in the order they are
// set here, and the two library fields are left out when empty; fromJson then leaves them empty,
// so a record survives the round trip.
ojson toJson(const EventInfo& e) {
  ojson j;
  j["event-name"] = e.EventName;
  j["block-number"] = e.BlockNumber;
  j["block-timestamp"] = e.BlockTimestamp;
  j["pending-duration"] = e.PendingDuration;
  j["tx-hash"] = e.TxHash;
  j["tx-index"] = e.TxIndex;
  j["parent-address"] = e.ParentAddress;
  j["space-address"] = e.SpaceAddress;
  j["from-address"] = e.FromAddress;
  j["obj-hash"] = e.ObjHash;
  j["obj-id"] = e.ObjId;
  j["obj-owner"] = e.ObjOwner;
  j["obj-version"] = e.ObjVersion;
  if (!e.LibId.empty()) j["lib-id"] = e.LibId;
  if (!e.LibVersion.empty()) j["lib-version"] = e.LibVersion;
  return j;
}

// A missing or null member leaves `out` as it was, so older or shorter records keep their
// defaults. A value of the wrong type throws, and the callers turn that into an error or stop
// reading.
template <class T>
void read(const ojson& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

EventInfo fromJson(const ojson& j) {
  EventInfo e;
  read(j, "event-name", e.EventName);
  read(j, "block-number", e.BlockNumber);
  read(j, "block-timestamp", e.BlockTimestamp);
  read(j, "pending-duration", e.PendingDuration);
  read(j, "tx-hash", e.TxHash);
  read(j, "tx-index", e.TxIndex);
  read(j, "parent-address", e.ParentAddress);
  read(j, "space-address", e.SpaceAddress);
  read(j, "from-address", e.FromAddress);
  read(j, "obj-hash", e.ObjHash);
  read(j, "obj-id", e.ObjId);
  read(j, "obj-owner", e.ObjOwner);
  read(j, "obj-version", e.ObjVersion);
  read(j, "lib-id", e.LibId);
  read(j, "lib-version", e.LibVersion);
  return e;
}

// Indented by one blank per level, every line after the first starting with one blank more.
std::string indented(const ojson& j) {
  // Line ends inside strings are escaped by dump, so each '\n' seen below belongs to the layout
  // and the extra blank cannot change a value.
  std::string s = j.dump(1);
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out.push_back(' ');
  }
  return out;
}

// Indexed by the number of the Scan, so the order must follow that enum. The names are only for
// people reading the journal; Open goes by the number.
constexpr const char* kScanNames[] = {"commit_pending", "version_confirm_v2", "version_confirm_v3"};

}  // namespace

std::string MarshalWatcherData(const WatcherDataInOut& d) {
  ojson j;
  j["from_block"] = d.FromBlock;
  j["to_block"] = d.ToBlock;
  j["total_commit"] = d.TotalCommit;
  j["total_pending_commit"] = d.TotalPendingCommit;
  j["pending_commit_from_previous_run"] = d.PendingCommitFromPreviousRun;
  j["pending_commit_from_previous_run_completed"] = d.PendingCommitFromPreviousRunCompleted;
  j["pending_commit_from_current_run"] = d.PendingCommitFromCurrentRun;
  ojson list = ojson::array();
  // One object per map, keyed by content hash. The list keeps the order of the maps, so the
  // current run's finds and the earlier ones stay apart.
  for (const auto& m : d.PendingCommits) {
    ojson o = ojson::object();
    for (const auto& [hash, info] : m) o[hash] = toJson(info);
    list.push_back(std::move(o));
  }
  j["pending_commits"] = std::move(list);
  return indented(j);
}

// Members that are missing keep their defaults, but a wrong shape is an error. Exceptions of the
// JSON library, from broken text as well as from wrong types, are caught here and returned as a
// Result.
errors::Result<WatcherDataInOut> ParseWatcherData(std::string_view text) {
  try {
    auto j = ojson::parse(text);
    if (!j.is_object()) return std::unexpected(errors::Str("watcher data: expected a JSON object"));
    WatcherDataInOut d;
    read(j, "from_block", d.FromBlock);
    read(j, "to_block", d.ToBlock);
    read(j, "total_commit", d.TotalCommit);
    read(j, "total_pending_commit", d.TotalPendingCommit);
    read(j, "pending_commit_from_previous_run", d.PendingCommitFromPreviousRun);
    read(j, "pending_commit_from_previous_run_completed", d.PendingCommitFromPreviousRunCompleted);
    read(j, "pending_commit_from_current_run", d.PendingCommitFromCurrentRun);
    if (auto it = j.find("pending_commits"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return std::unexpected(errors::Str("watcher data: \"pending_commits\" is not a list"));
      for (const auto& o : *it) {
        if (!o.is_object()) return std::unexpected(errors::Str("watcher data: a pending-commit map is not an object"));
        EventMap m;
        for (const auto& [hash, info] : o.items()) m[hash] = fromJson(info);
        d.PendingCommits.push_back(std::move(m));
      }
    }
    return d;
  } catch (const std::exception& e) {
    return std::unexpected(errors::Str(std::string("watcher data: ") + e.what()));
  }
}

// Groups the commits by sender and, within a sender, by object. Hashes keep the order in which the
// maps are walked.
std::map<std::string, PendingCommitQInfo> SummariseBySender(const std::vector<EventMap>& pending) {
  std::map<std::string, PendingCommitQInfo> out;
  for (const auto& m : pending)
    for (const auto& [hash, info] : m) {
      auto& q = out[info.FromAddress];
      // Has to come before the next line, whose [] creates the entry. The other way round, the id
      // would always look known and never be listed.
      if (!q.VersionHashes.count(info.ObjId)) q.ObjIds.push_back(info.ObjId);
      q.VersionHashes[info.ObjId].push_back(info.ObjHash);
    }
  return out;
}

std::string MarshalQInfo(const std::map<std::string, PendingCommitQInfo>& q) {
  ojson j = ojson::object();
  for (const auto& [from, info] : q) {
    ojson o;
    o["objIds"] = info.ObjIds;
    ojson hashes = ojson::object();
    for (const auto& [id, list] : info.VersionHashes) hashes[id] = list;
    o["version_hashes"] = std::move(hashes);
    j[from] = std::move(o);
  }
  return indented(j);
}

// ---- ScanJournal

errors::Result<std::unique_ptr<ScanJournal>> ScanJournal::Open(std::string path, std::string request) {
  std::unique_ptr<ScanJournal> j(new ScanJournal(std::move(path), std::move(request)));
  std::ifstream in(j->path_, std::ios::binary);
  // Length of the leading part of the file that was read without trouble. The file is cut to it
  // below, so new records follow a whole line.
  uint64_t goodBytes = 0;
  if (in) {
    std::string line;
    bool header = true;
    uint64_t offset = 0;
    while (std::getline(in, line)) {
      // A line without its end was being written when the process stopped.
      if (in.eof()) break;
      // The added 1 is the line end that getline removes. Binary mode keeps this count equal to
      // the bytes in the file.
      offset += line.size() + 1;
      ojson rec;
      try {
        rec = ojson::parse(line);
      } catch (const std::exception&) {
        break;
      }
      // The first line says which request and range the journal belongs to. Unless it fits,
      // `resumed_` stays false and nothing of the file is used.
      if (header) {
        if (!rec.is_object() || rec.value("request", std::string()) != j->request_ || !rec.contains("from_block") ||
            !rec.contains("to_block"))
          break;
        j->from_ = rec["from_block"].get<uint64_t>();
        j->to_ = rec["to_block"].get<uint64_t>();
        j->resumed_ = true;
        header = false;
        goodBytes = offset;
        continue;
      }
      try {
        size_t s = rec.at("scan").get<size_t>();
        if (s > 2) break;
        // Read before the finds, so a record without it adds none.
        uint64_t next = rec.at("next").get<uint64_t>();
        if (auto it = rec.find("events"); it != rec.end())
          for (const auto& e : *it) {
            EventInfo info = fromJson(e);
            // Keyed by hash: if a commit was recorded twice, the later record wins.
            j->found_[s].insert_or_assign(info.ObjHash, info);
          }
        if (auto it = rec.find("hashes"); it != rec.end())
          for (const auto& h : *it) {
            // The confirmation scans journal only hashes, so the other fields stay at their
            // defaults.
            EventInfo info;
            info.ObjHash = h.get<std::string>();
            j->found_[s].insert_or_assign(info.ObjHash, info);
          }
        // A scan's position never moves back, whatever the order of the lines.
        j->next_[s] = std::max(j->next_[s], next);
      } catch (const std::exception&) {
        break;
      }
      // Reached only when the whole record was taken in. The first bad line ends the loop, and
      // what follows it is dropped and scanned again.
      goodBytes = offset;
    }
  }
  in.close();
  // A foreign, damaged or missing journal starts from nothing, and a length of 0 empties the old
  // file.
  if (!j->resumed_) {
    j->next_[0] = j->next_[1] = j->next_[2] = 0;
    for (auto& m : j->found_) m.clear();
    goodBytes = 0;
  }
  std::error_code ec;
  // Cutting has to happen before the file is opened for appending, or the next record would be
  // glued to a torn line. A missing file is simply created by fopen.
  if (std::filesystem::exists(j->path_, ec)) std::filesystem::resize_file(j->path_, goodBytes, ec);
  if (ec) return std::unexpected(errors::Str("scan journal " + j->path_ + ": " + ec.message()));
  j->f_ = std::fopen(j->path_.c_str(), "ab");
  if (!j->f_) return std::unexpected(errors::Str("scan journal " + j->path_ + ": " + std::strerror(errno)));
  return j;
}

// Closes the file but leaves it on disk, so that a later run can resume; only Remove deletes it.
ScanJournal::~ScanJournal() {
  if (f_) std::fclose(f_);
}

// The lock keeps lines from several threads whole. Flushing after each one hands it to the system,
// so if the process dies, finished records remain.
errors::Err ScanJournal::append(const std::string& line) {
  std::lock_guard lk(mu_);
  if (!f_) return errors::Str("scan journal " + path_ + " is closed");
  if (std::fwrite(line.data(), 1, line.size(), f_) != line.size() || std::fflush(f_) != 0)
    return errors::Str("scan journal " + path_ + ": " + std::strerror(errno));
  return nullptr;
}

// Writes the header, which must be the first line, so call this before any Record. A resumed
// journal has its header already and keeps the range it was started with.
errors::Err ScanJournal::Begin(uint64_t from, uint64_t to) {
  if (resumed_) return nullptr;
  from_ = from;
  to_ = to;
  ojson h;
  h["request"] = request_;
  h["from_block"] = from;
  h["to_block"] = to;
  return append(h.dump() + "\n");
}

// `next` is the first block that the scan has not covered yet. Pending commits are stored in full
// because the report needs their fields, confirmations just by hash. The positions and finds
// loaded by Open are not changed.
errors::Err ScanJournal::Record(Scan s, uint64_t next, const std::vector<EventInfo>& found) {
  ojson rec;
  rec["scan"] = size_t(s);
  rec["name"] = kScanNames[size_t(s)];
  rec["next"] = next;
  if (s == Scan::CommitPending) {
    ojson events = ojson::array();
    for (const auto& e : found) events.push_back(toJson(e));
    rec["events"] = std::move(events);
  } else {
    ojson hashes = ojson::array();
    for (const auto& e : found) hashes.push_back(e.ObjHash);
    rec["hashes"] = std::move(hashes);
  }
  // Without an indent dump gives a single line, which Open depends on.
  return append(rec.dump() + "\n");
}

errors::Err ScanJournal::Remove() {
  std::lock_guard lk(mu_);
  if (f_) std::fclose(f_);
  // Makes later appends fail with an error and keeps the destructor from closing the file twice.
  f_ = nullptr;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) return errors::Str("remove " + path_ + ": " + ec.message());
  return nullptr;
}

}  // namespace vyn::server::ethxplorer
