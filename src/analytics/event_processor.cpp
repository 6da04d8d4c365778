/*
 * Scans a range of blocks for the events that export definitions ask for and passes each event to
 * the handlers of its tenant. The constructor builds the list of events to read and a table from
 * tenant and event name to handlers. Exec reads the chain window by window, queues the non-empty
 * windows as pool tasks, and once the pool has stopped finishes the handlers and works out the new
 * progress of each definition. The tasks share block times, errors, failure marks and lists of
 * exported events, which are guarded by mutexes or atomics.
 */
#include "src/analytics/event_processor.hpp"

#include <algorithm>
#include <limits>
#include <semaphore>
#include <set>

#include "eth/abi/abi.hpp"
#include "src/analytics/workpool.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/catalogue.hpp"

namespace vyn::analytics {
namespace {

namespace trans = server::trans;
namespace id = format::id;

log::Log& lg() {
  static log::Log& l = log::Get("/tamrin/analytics");
  return l;
}

std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return o;
}

// The declaration of an event of a catalogued contract; the catalogue lives for the process, so the
// pointers found are kept.
const eth::abi::Event* findEvent(const std::string& contract, const std::string& name) {
  static std::mutex mtx;
  // Misses are kept too, as null, so an unknown event is searched for once. The lock covers the
  // whole search because workers get here in parallel through MakeEventMap.
  static std::map<std::pair<std::string, std::string>, const eth::abi::Event*> found;
  std::lock_guard lk(mtx);
  auto key = std::make_pair(contract, name);
  if (auto it = found.find(key); it != found.end()) return it->second;
  const eth::abi::Event* ev = nullptr;
  if (auto info = trans::FindEventByName(name, contract)) {
    // Names are compared in lower case, and the first declaration that matches wins.
    const std::string lname = lower(name);
    for (const auto& ci : info->cis) {
      if (ci.ParsedABI == nullptr) continue;
      for (const auto& e : ci.ParsedABI->events)
        if (lower(e.name) == lname) {
          ev = &e;
          break;
        }
      if (ev) break;
    }
  }
  found.emplace(std::move(key), ev);
  return ev;
}

std::string signedDecimal(const eth::uint256& u) {
  // The top bit of the highest word is the sign in two's complement. With all 256 bits set the
  // negation is 1, so the text is "-1".
  if ((u.w[3] >> 63) == 0) return u.toDecimal();
  return "-" + (-u).toDecimal();
}

bool fits64(const eth::uint256& u) { return u.w[1] == 0 && u.w[2] == 0 && u.w[3] == 0; }

// Without a declared type (t is null) the shape of the value decides, so the same argument may
// then come out as different types in different events.
Value convert(const eth::abi::Value& v, const eth::abi::Type* t) {
  using eth::abi::Kind;
  return std::visit(
      [&](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<X, bool>) {
          return Value(x);
        } else if constexpr (std::is_same_v<X, eth::uint256>) {
          if (t != nullptr && t->kind == Kind::Int) {
            // The lowest word is enough for a sign-extended value of up to 64 bits: for -1 it is
            // all ones, which the cast reads as -1 again.
            if (t->size <= 64) return Value(static_cast<int64_t>(x.w[0]));
            return Value(BigInteger{signedDecimal(x)});
          }
          // The declared width decides, not the value: a uint256 holding 5 becomes the big integer
          // "5", while a uint64 holding 5 stays a plain integer. This keeps one type per argument
          // across events.
          if (t != nullptr ? t->size <= 64 : fits64(x)) return Value(static_cast<uint64_t>(x.w[0]));
          return Value(BigInteger{x.toDecimal()});
        } else if constexpr (std::is_same_v<X, eth::Address>) {
          return Value(x);
        } else if constexpr (std::is_same_v<X, eth::Bytes>) {
          // Undeclared bytes count as a hash when they are exactly 32 long. A declared bytes32
          // must have that length as well, otherwise it stays a byte array.
          const bool hash32 = t != nullptr ? (t->kind == Kind::FixedBytes && t->size == 32) : x.size() == 32;
          if (hash32 && x.size() == 32) return Value(eth::BytesToHash(x));
          return Value(FixedBytes{x});
        } else if constexpr (std::is_same_v<X, std::string>) {
          return Value(x);
        } else {
          List out;
          out.reserve(x.size());
          for (size_t i = 0; i < x.size(); ++i) {
            // Elements of slices and arrays share one type, while tuple members have one each. An
            // element with no declared type is converted by its value alone.
            const eth::abi::Type* et = nullptr;
            if (t != nullptr && (t->kind == Kind::Slice || t->kind == Kind::Array)) et = t->elem.get();
            else if (t != nullptr && t->kind == Kind::Tuple && i < t->components.size()) et = &t->components[i];
            out.push_back(convert(x[i], et));
          }
          return Value(std::move(out));
        }
      },
      v.v);
}

std::string fmt(std::string_view what, uint64_t n, uint64_t from, uint64_t to) {
  return std::string(what) + " " + std::to_string(n) + " events from blocks " + std::to_string(from) + " to " +
         std::to_string(to);
}

}  // namespace

// ---- small parts

errors::Result<std::vector<EventRef>> ProcessEventRefList(std::string_view text) {
  // "A.x,y" gives name "x" with contract "A", then name "y" with an empty contract. Blanks are not
  // trimmed, and an empty text gives one reference with an empty name.
  std::vector<EventRef> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t dot = piece.find('.');
    if (dot == std::string_view::npos) {
      out.push_back(EventRef{std::string(piece), ""});
    } else {
      if (piece.find('.', dot + 1) != std::string_view::npos)
        return std::unexpected(errors::E("process event ref list", errors::K::Invalid,
                                         errors::Str("invalid event ref. expect either [contract name].[event name] or just [event name]")));
      out.push_back(EventRef{std::string(piece.substr(dot + 1)), std::string(piece.substr(0, dot))});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void ExecErrorStack::Push(errors::Err e) {
  std::lock_guard lk(mtx_);
  // When full, the earliest errors are the ones kept.
  if (errs_.size() >= kLimit) {
    lg().Warn("at limit of error stack", "error", errors::message(e));
    return;
  }
  errs_.push_back(std::move(e));
}

std::vector<errors::Err> ExecErrorStack::GetErrors() const {
  std::lock_guard lk(mtx_);
  return errs_;
}

std::optional<uint64_t> BlockTimeMap::get(uint64_t block) {
  std::lock_guard lk(mtx_);
  auto it = m_.find(block);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void BlockTimeMap::put(uint64_t block, uint64_t millis) {
  std::lock_guard lk(mtx_);
  m_[block] = millis;
}

Map MakeEventMap(const trans::EventRecord& rec) {
  const eth::abi::Event* ev = findEvent(rec.ContractName, rec.EventName);
  auto data = std::make_shared<Map>();
  for (const auto& [name, v] : rec.Data) {
    const eth::abi::Type* t = nullptr;
    // Declared types are matched by argument name, so an event not found in the catalogue leaves t
    // null for every argument.
    if (ev != nullptr)
      for (const auto& in : ev->inputs)
        if (in.name == name) {
          t = &in.type;
          break;
        }
    data->insert_or_assign(name, convert(v, t));
  }
  Map m;
  m["Data"] = Value(std::move(data));
  m["Address"] = Value(rec.Address);
  m["BlockNumber"] = Value(rec.BlockNumber);
  m["TxIndex"] = Value(rec.TxIndex);
  m["TxHash"] = Value(rec.TxHash);
  m["EventName"] = Value(rec.EventName);
  m["ContractName"] = Value(rec.ContractName);
  return m;
}

// ---- the processor

TenantEventDataProcessor::TenantEventDataProcessor(id::ID spaceId, std::vector<TenantExportDef> defs,
                                                   LibraryTenantResolver mapLibToTenantId)
    : spaceId_(std::move(spaceId)), defs_(std::move(defs)), mapLibToTenantId_(std::move(mapLibToTenantId)) {
  std::set<std::pair<std::string, std::string>> refs;
  for (size_t i = 0; i < defs_.size(); ++i) {
    const auto& h = defs_[i].Handler;
    // The definition is skipped but keeps its index, since the progress entries are matched to
    // definitions by position.
    if (!h) continue;
    for (const auto& ref : h->GetEventRefs()) {
      if (refs.emplace(ref.Name, ref.ContractName).second) eventRefs_.push_back(ref);
      // Every definition asking for an event gets it: two exports of one tenant (say, to a table and to
      // files) each receive the tenant's events.
      auto& targets = handlerMap_[{defs_[i].TenantId.String(), ref.Name}];
      // The contract is not part of the key, so a definition listing "A.x" and "B.x" arrives here
      // twice for "x". Without this check it would get each such event twice.
      if (std::none_of(targets.begin(), targets.end(), [&](const Target& t) { return t.def == i; }))
        targets.push_back(Target{h, i});
    }
  }
}

errors::Result<ExecResult> TenantEventDataProcessor::Exec(const trans::ClientMaker& makeClient, uint64_t start,
                                                          const ProgressReporter& report, ScanCounters* counters) {
  return Exec(makeClient, std::vector<DefProgress>(defs_.size(), DefProgress{start, {}}), report, counters);
}

errors::Result<ExecResult> TenantEventDataProcessor::Exec(const trans::ClientMaker& makeClient,
                                                          const std::vector<DefProgress>& starts,
                                                          const ProgressReporter& report, ScanCounters* counters) {
  if (starts.size() != defs_.size())
    return std::unexpected(errors::E("exec", errors::K::Invalid, "reason", "one progress entry per definition needed",
                                     "definitions", defs_.size(), "entries", starts.size()));
  ExecResult result;
  result.progress = starts;
  // The scan starts where the definition furthest behind stands. With next blocks 100 and 500 it
  // starts at 100, and handleEvent holds back events before 500 from the second definition.
  uint64_t start = std::numeric_limits<uint64_t>::max();
  for (const auto& s : starts) start = std::min(start, s.next);
  if (starts.empty()) start = 0;
  result.next = start;

  auto client = makeClient();
  if (!client) return std::unexpected(client.error());
  trans::ClientCloser closer(*client);
  // The head is read once and fixes the end of the range, so blocks added during the run are left
  // to the next one.
  auto head = (*client)->headerByNumber(std::nullopt);
  if (!head) return std::unexpected(errors::E("exec", errors::K::IO, errors::Str(head.error().message)));
  const uint64_t latest = head->number;
  // With nothing new to scan, the progress goes back unchanged and no handler is finished.
  if (start > latest || defs_.empty()) return result;
  if (counters != nullptr) {
    counters->firstBlock = start;
    counters->lastBlock = latest;
    // Set last, so that a reader who sees it true also sees both bounds.
    counters->ranged = true;
  }

  // Per definition: the events it exported before (for lookup), its lowest failed block, what it exported now.
  const size_t nDefs = defs_.size();
  std::vector<std::set<EventKey>> before(nDefs);
  for (size_t i = 0; i < nDefs; ++i) before[i].insert(starts[i].exported.begin(), starts[i].exported.end());
  // The largest value means that no event of the definition has failed.
  std::vector<std::atomic<uint64_t>> minFailed(nDefs);
  for (auto& m : minFailed) m = std::numeric_limits<uint64_t>::max();
  std::mutex doneMtx;
  std::vector<std::vector<EventKey>> done(nDefs);
  std::atomic<uint64_t> failures{0};

  ExecErrorStack errs;
  BlockTimeMap blockTimes;
  std::atomic<bool> abandon{false};
  trans::ChainClient& shared = **client;

  auto handleEvent = [&](const trans::EventRecord& rec, std::vector<std::pair<size_t, EventKey>>& handled) {
    Map event = MakeEventMap(rec);
    const Map* data = event["Data"].map();
    if (data == nullptr) {
      failures.fetch_add(1);
      errs.Push(errors::E("handle event", errors::K::Internal,
                          errors::Str("should not happen - event map must always contain 'Data' element map")));
      return;
    }
    const eth::Address* lib = nullptr;
    if (auto it = data->find("libraryAddress"); it != data->end()) lib = it->second.getIf<eth::Address>();
    if (lib == nullptr)
      if (auto it = data->find("parentAddress"); it != data->end()) lib = it->second.getIf<eth::Address>();
    // Events without a library address, a resolvable tenant or a registered handler are dropped
    // without counting as failures, so they do not hold back any progress.
    if (lib == nullptr) return;
    // Copied because lib points into the event map, which the first handler takes over and may
    // change.
    const eth::Address library = *lib;
    auto tenant = mapLibToTenantId_(spaceId_, id::NewID(id::QLib, library.view()));
    if (!tenant) return;
    auto it = handlerMap_.find({tenant->String(), rec.EventName});
    if (it == handlerMap_.end()) return;
    const EventKey key{rec.BlockNumber, rec.LogIndex};
    bool first = true;
    for (const auto& target : it->second) {
      if (rec.BlockNumber < starts[target.def].next || before[target.def].contains(key)) continue;
      if (!target.handler->FilterLibrary(library)) continue;
      Map mine = first ? std::move(event) : MakeEventMap(rec);  // handlers change the map they get
      first = false;
      if (auto e = target.handler->HandleEvent(shared, library, mine, blockTimes)) {
        failures.fetch_add(1);
        uint64_t cur = minFailed[target.def].load();
        // Lowers the mark without a lock; a failed exchange reloads cur. If the mark is 900, a
        // failure in block 850 sets it to 850, and a later one in block 870 leaves it alone.
        while (rec.BlockNumber < cur && !minFailed[target.def].compare_exchange_weak(cur, rec.BlockNumber)) {
        }
        errs.Push(std::move(e));
      } else {
        handled.emplace_back(target.def, key);
      }
    }
  };

  // At most two windows per worker wait in memory: reading stays ahead of the workers without holding the
  // whole history.
  const int workers = PoolSize();
  std::counting_semaphore<> slots(2 * workers);
  errors::Err scanErr;
  uint64_t end = 0;
  {
    WorkerPool pool(workers);
    uint64_t from = start;
    // Both ends are included: with the start at 0 and the head at 1500, the windows are 0 to 1000
    // and 1001 to 1500.
    end = std::min(latest, from + (kEventWindowBlocks - 1));
    std::vector<trans::EventRef> refs;
    for (const auto& r : eventRefs_) refs.push_back(trans::EventRef{r.Name, r.ContractName});
    for (;;) {
      auto events = trans::FindBlockEvents(makeClient, refs, int64_t(from), int64_t(end), {});
      if (!events) {
        scanErr = events.error();
        abandon = true;
        break;
      }
      const size_t n = events->size();
      if (counters != nullptr) {
        counters->blocksScanned += end - from + 1;
        counters->eventsRead += n;
      }
      if (n > 0) {
        slots.acquire();
        auto window = std::make_shared<std::vector<trans::EventRecord>>(std::move(*events));
        pool.Submit([&, window] {
          // Gives the slot back however the task ends, also on the early return below. A lost slot
          // could leave the scan loop waiting in acquire for good.
          struct Release {
            std::counting_semaphore<>& s;
            ~Release() { s.release(); }
          } release{slots};
          if (abandon) return;
          // Collected locally and merged once per window, so the workers do not compete for the
          // lock on each event.
          std::vector<std::pair<size_t, EventKey>> handled;
          for (const auto& rec : *window) {
            handleEvent(rec, handled);
            if (counters != nullptr) counters->eventsHandled.fetch_add(1);
          }
          {
            std::lock_guard lk(doneMtx);
            for (auto& [def, key] : handled) done[def].push_back(key);
          }
          if (report) report(fmt("processed", window->size(), window->front().BlockNumber, window->back().BlockNumber));
        });
      }
      if (report) report(fmt("read and submitted", n, from, end));
      if (end == latest) break;
      from = end + 1;
      end = std::min(latest, from + (kEventWindowBlocks - 1));
    }
    // The code below reads done without its lock, so it relies on the submitted tasks having ended
    // here.
    pool.Stop();
  }
  if (scanErr) return std::unexpected(scanErr);

  // Finish every handler (each once per event name it is registered under), also after a failure, so that
  // every sink writes out what it holds.
  std::vector<bool> finishFailed(nDefs, false);
  for (const auto& [key, targets] : handlerMap_)
    for (const auto& t : targets)
      if (auto e = t.handler->OnDone()) {
        // The definition keeps its old progress, so the next run hands it all of these events
        // again.
        finishFailed[t.def] = true;
        result.finishErrors.push_back(e);
        errs.Push(e);
      }

  result.next = end + 1;
  result.errors = errs.GetErrors();
  result.failedEvents = failures.load();
  for (size_t i = 0; i < nDefs; ++i) {
    if (starts[i].next > latest || finishFailed[i]) continue;  // not run, or its rows are in doubt
    DefProgress p;
    // Suppose the scan ended at block 2000 and events failed in blocks 1500 and 1700: next becomes
    // 1500, and an event exported from block 1600 is listed so that it is not repeated. Without
    // failures next is 2001 and no event of this run is listed.
    p.next = std::min(minFailed[i].load(), end + 1);
    // Earlier exports at or after the next block must be carried over, or a later run would export
    // them again.
    for (const auto& k : before[i])
      if (k.block >= p.next) p.exported.push_back(k);
    for (const auto& k : done[i])
      if (k.block >= p.next) p.exported.push_back(k);
    // The tasks add their events in the order they finish, so the list has to be sorted before
    // unique can drop duplicates.
    std::sort(p.exported.begin(), p.exported.end());
    p.exported.erase(std::unique(p.exported.begin(), p.exported.end()), p.exported.end());
    result.progress[i] = std::move(p);
  }
  return result;
}

}  // namespace vyn::analytics
