// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The resolver program: one-shot insert of one address, or the refresh daemon.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/host_cache.h"
#include "common/host_cache6.h"
#include "common/layout.h"
#include "common/unique_fd.h"

namespace gvk {

// Pauses of the refresh daemon; tests record them instead.
using Pause = std::function<void(std::chrono::microseconds)>;
// A monotonic clock in microseconds; tests hand in one that their pauses move.
using MonotonicClock = std::function<int64_t()>;

// Sleeps the whole pause, a second or more included; nothing for 0 or less.
void sleep_microseconds(long microseconds);
int64_t monotonic_microseconds();

// Passes start at most once a minute: every cached name is looked up again
// at most that often, and a quiet host neither queries its name server nor
// writes a "DNS entries" line more often than that.
constexpr int64_t kPassIntervalMicroseconds = 60'000'000;

// The pause after each record grows with the traffic of the last minute: a
// millisecond per TCP datagram, a tenth per UDP datagram, ten microseconds
// per ICMP datagram, neither raised nor cut, so "0 0 0" pauses not at all and
// two million TCP datagrams make a pause of 2,000 s, slept in full. Counts
// below 0 count as 0. In 64-bit microseconds the sum of three ints times at
// most 1000 cannot overflow, where 32 bits wrapped a flood to no pause.
std::chrono::microseconds record_pause_for(int tcp, int udp, int icmp);
// Until the statistics file is first read.
constexpr std::chrono::microseconds kInitialRefreshDelay{1000};

// Names not looked up for 30 days go: a source that comes back monthly (a
// monthly job, a backup peer) keeps its name, while the passing sources of a
// scan or a storm leave within a month. Looked up again, a name comes back.
constexpr std::chrono::seconds kUnusedNameExpiry = std::chrono::hours(24 * 30);
// At most 16384 names: enough for every source of a busy host's working day
// (beyond it, a returning source costs one lookup), small enough that the
// tree stays below 64 MiB on disk even when each name is its network's only
// one (a file takes a 4 KiB block), and that a pass looks each name up again
// within five hours at a pause of a second a name. At the cap the files whose names
// were looked up least recently go first.
constexpr size_t kMaxCachedNames = 16384;
// Names are counted at the start of each pass and again every ten minutes
// within a long one.
constexpr int64_t kSweepIntervalMicroseconds = 600'000'000;

// The pause after a pass that took pass_took: the refresh delay, but at least
// what is left of the minute since the pass began.
std::chrono::microseconds pass_pause(std::chrono::microseconds refresh_delay, std::chrono::microseconds pass_took);

class Resolver {
 public:
  Resolver(const Layout& layout, ReverseLookup lookup, Pause pause, MonotonicClock clock = monotonic_microseconds);

  // The walk never follows a link: every entry is opened relative to its
  // directory's descriptor and without following, so nothing outside the
  // tree is opened, rewritten or removed.
  void refresh_tree(const std::string& directory);
  void refresh_file(const std::string& path);
  // One pass over the whole cache tree; logs "DNS entries: %i" when above 0,
  // and how many lookups failed when any did.
  void refresh_pass();
  // One pass and the pause before the next: the daemon's loop, once.
  void refresh_cycle();

  ActivityLog log;
  HostCache cache;
  // IPv6 sources: a tree of their own, walked, swept and refreshed after the
  // IPv4 one in each pass; its cap and expiry are those of the IPv4 tree,
  // counted apart.
  HostCache6 cache6;
  std::chrono::microseconds refresh_delay = kInitialRefreshDelay;  // the pause after each record
  int stats_tcp = 0, stats_udp = 0, stats_icmp = 0;
  int entry_count = 0;
  // Lookups of the current pass that failed (no answer, a server error).
  int failed_count = 0;
  // Names removed in the current pass: unused too long, and over the cap.
  int unused_removed = 0;
  int over_cap_removed = 0;
  std::chrono::seconds unused_expiry = kUnusedNameExpiry;
  size_t max_names = kMaxCachedNames;

 private:
  // A cache file seen by the sweep, with its look-up mark.
  struct SweptFile {
    std::string directory;  // relative to the cache root; "" for the root itself
    std::string name;
    timespec looked_up{};
    size_t records = 0;
  };
  enum class Visit { sweep, refresh };

  void read_pacing();
  // Before the refresh: files unused too long are removed, then the least
  // recently looked up ones while the cache holds more than max_names.
  void sweep();
  void sweep_file_at(int dir_fd, const char* name, const std::string& directory, const struct stat& st);
  void remove_over_cap();
  void pause_after_record();
  void walk(Visit visit);
  void walk_at(UniqueFd directory, const std::string& path, int depth, Visit visit);
  void refresh_file_at(int dir_fd, const char* name, const std::string& path);
  template <typename Record>
  void refresh_record(int dir_fd, const char* name, size_t index);
  // The tree the walk is in: its root and the size of its records.
  [[nodiscard]] const std::string& walk_root() const { return walking6_ ? cache6.root() : cache.root(); }
  [[nodiscard]] off_t record_size() const;
  // A link, FIFO, device or directory where a file should be: logged at most
  // once a minute, so a planted one cannot flood the log.
  void report_not_regular(const std::string& path);

  const Layout& layout_;
  Pause pause_;
  MonotonicClock clock_;
  int64_t last_skip_report_us_ = 0;
  bool skip_reported_ = false;
  std::vector<SweptFile> swept_;
  int64_t last_sweep_us_ = 0;
  bool walking6_ = false;
};

// The whole program. Returns the exit status of the starting process.
int run_dns_skelk(const Layout& layout, int argc, char** argv);

}  // namespace gvk
