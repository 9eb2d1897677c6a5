#pragma once
// The resolver program: one-shot insert of one address, or the refresh daemon.
#include <cstdint>
#include <functional>
#include <string>

#include "common/activity_log.h"
#include "common/host_cache.h"
#include "common/layout.h"
#include "common/unique_fd.h"

namespace gvk {

// Pauses of the refresh daemon, in microseconds; tests record them instead.
using Pause = std::function<void(long microseconds)>;
// A monotonic clock in microseconds; tests hand in one that their pauses move.
using MonotonicClock = std::function<int64_t()>;

// Sleeps the whole pause, a second or more included; nothing for 0 or less.
void sleep_microseconds(long microseconds);
int64_t monotonic_microseconds();

// Passes start at most once a minute: every cached name is looked up again
// at most that often, and a quiet host (delay 0) neither queries its name
// server nor writes a "DNS entries" line more often than that.
constexpr int64_t kPassIntervalMicroseconds = 60'000'000;
// The pause after a pass that took pass_took_us: the refresh delay, but at
// least what is left of the minute since the pass began.
long pass_pause_microseconds(int refresh_delay, int64_t pass_took_us);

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
  int refresh_delay = 1000;
  int stats_tcp = 0, stats_udp = 0, stats_icmp = 0;
  int entry_count = 0;
  // Lookups of the current pass that failed (no answer, a server error).
  int failed_count = 0;

 private:
  void read_pacing();
  void refresh_tree_at(UniqueFd directory, const std::string& path, int depth);
  void refresh_file_at(int dir_fd, const char* name, const std::string& path);
  void refresh_record(int dir_fd, const char* name, size_t index);
  // A link, FIFO, device or directory where a file should be: logged at most
  // once a minute, so a planted one cannot flood the log.
  void report_not_regular(const std::string& path);

  const Layout& layout_;
  Pause pause_;
  MonotonicClock clock_;
  int64_t last_skip_report_us_ = 0;
  bool skip_reported_ = false;
};

// The whole program. Returns the exit status of the starting process.
int run_dns_skelk(const Layout& layout, int argc, char** argv);

}  // namespace gvk
