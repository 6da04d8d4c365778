/*
 * Reads the process's own figures from /proc and publishes them as gauges, once per collect() or
 * repeatedly on a background thread. Memory, threads, files and disk I/O are published as read,
 * while CPU load needs two readings and is worked out from the change since the last one. That
 * last reading has no lock, so collect() must not run on two threads at once.
 */
#include "eth/metrics/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace eth::metrics {

ProcessStats readProcessStats() {
  ProcessStats s;
  static const long kTicks = sysconf(_SC_CLK_TCK);
  static const long kPage = sysconf(_SC_PAGESIZE);
  if (std::ifstream f("/proc/self/stat"); f) {
    std::string line;
    std::getline(f, line);
    // Fields after the command name, which is in parentheses and may hold blanks.
    auto close = line.rfind(')');
    // The last parenthesis is the one that counts, since the name may itself contain one.
    if (close != std::string::npos) {
      std::istringstream in(line.substr(close + 2));
      std::string field;
      std::vector<std::string> v;
      while (in >> field) v.push_back(field);
      // v[0] is field 3 (state); utime 14, stime 15, num_threads 20, vsize 23, rss 24.
      auto at = [&](size_t fieldNo) -> long long {
        // Field 14 is v[11]; a field past the end of the line reads as 0.
        size_t i = fieldNo - 3;
        return i < v.size() ? std::stoll(v[i]) : 0;
      };
      // Clock ticks to seconds: 150 + 50 ticks at 100 per second are 2 s.
      s.cpuSeconds = double(at(14) + at(15)) / double(kTicks);
      s.threads = at(20);
      s.virtualBytes = at(23);
      // rss is counted in pages, unlike vsize, which is in bytes.
      s.residentBytes = at(24) * kPage;
    }
  }
  if (std::ifstream f("/proc/self/io"); f) {
    std::string key;
    long long val;
    while (f >> key >> val) {
      if (key == "read_bytes:") s.diskReadBytes = val;
      else if (key == "write_bytes:") s.diskWriteBytes = val;
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    s.openFiles = n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
  }
  return s;
}

ProcessCollector::ProcessCollector(Registry& r) : reg_(r) {}

void ProcessCollector::collect() {
  auto s = readProcessStats();
  auto now = std::chrono::steady_clock::now();
  // A zero last_ means no reading yet, so the first one publishes no load.
  if (last_ != std::chrono::steady_clock::time_point{}) {
    double wall = std::chrono::duration<double>(now - last_).count();
    // 0.5 s of CPU time over 2 s gives 25; several busy threads can exceed 100.
    if (wall > 0) reg_.gaugeFloat("system/cpu/procload")->update((s.cpuSeconds - lastCpu_) / wall * 100);
  }
  last_ = now;
  lastCpu_ = s.cpuSeconds;
  reg_.gauge("system/cpu/threads")->update(s.threads);
  reg_.gauge("system/memory/resident")->update(s.residentBytes);
  reg_.gauge("system/memory/virtual")->update(s.virtualBytes);
  reg_.gauge("system/fds/open")->update(s.openFiles);
  reg_.gauge("system/disk/readbytes")->update(s.diskReadBytes);
  reg_.gauge("system/disk/writebytes")->update(s.diskWriteBytes);
}

void ProcessCollector::start(std::chrono::milliseconds interval) {
  // The new thread runs before the assignment would end the old one, so without this both could
  // collect at once.
  stop();
  task_ = std::jthread([this, interval](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      collect();
      std::unique_lock lk(mu);
      // The predicate is never true, so only the interval or a stop request ends the wait, the
      // latter at once.
      cv.wait_for(lk, st, interval, [] { return false; });
    }
  });
}

void ProcessCollector::stop() {
  // Makes stop() harmless before start() or when repeated, as joining an empty thread throws.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

}  // namespace eth::metrics
