#pragma once
// The resolver program: one-shot insert of one address, or the refresh daemon.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/activity_log.h"
#include "common/host_cache.h"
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

// The pause after each record grows with the traffic of the last minute (a
// millisecond per TCP datagram, a tenth per UDP datagram, ten microseconds
// per ICMP datagram), within bounds that hold whatever the statistics say:
// - at least 10 ms, so that even a quiet host asks its name servers at most
//   100 times a second (a full cache of kMaxCachedNames names takes at least
//   three minutes a pass) instead of firing lookups back to back;
// - at most 1 s, so that the refresh costs a busy host at most one lookup a
//   second, and a pass over a full cache still ends within five hours
//   instead of taking a minute per name (at 60,000 TCP datagrams a minute)
//   or no pause at all (where the sum outgrew 32 bits).
constexpr std::chrono::microseconds kMinRecordPause = std::chrono::milliseconds(10);
constexpr std::chrono::microseconds kMaxRecordPause = std::chrono::seconds(1);
// Counts below 0 count as 0. In 64-bit microseconds the sum of three ints
// times at most 1000 cannot overflow; the bounds then cut it.
std::chrono::microseconds record_pause_for(int tcp, int udp, int icmp);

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
  std::chrono::microseconds refresh_delay = kMinRecordPause;  // the pause after each record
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
