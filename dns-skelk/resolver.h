#pragma once
// The resolver program: one-shot insert of one address, or the refresh daemon.
#include <functional>
#include <string>

#include "common/activity_log.h"
#include "common/host_cache.h"
#include "common/layout.h"
#include "common/unique_fd.h"

namespace gvk {

// Pauses of the refresh daemon, in microseconds; tests record them instead.
using Pause = std::function<void(long microseconds)>;

// Sleeps the whole pause, a second or more included; nothing for 0 or less.
void sleep_microseconds(long microseconds);

// The pause after a whole pass: the refresh delay, but at least a second, so a
// quiet host (delay 0) neither spins over its cache nor writes a
// "DNS entries" line every few microseconds.
constexpr long kMinimumPassPauseMicroseconds = 1'000'000;
long pass_pause_microseconds(int refresh_delay);

class Resolver {
 public:
  Resolver(const Layout& layout, ReverseLookup lookup, Pause pause);

  void refresh_tree(const std::string& directory);
  void refresh_file(const std::string& path);
  // One pass over the whole cache tree; logs "DNS entries: %i" when above 0.
  void refresh_pass();

  ActivityLog log;
  HostCache cache;
  int refresh_delay = 1000;
  int stats_tcp = 0, stats_udp = 0, stats_icmp = 0;
  int entry_count = 0;

 private:
  void read_pacing();
  void refresh_record(const std::string& path, size_t index);

  const Layout& layout_;
  Pause pause_;
};

// The whole program. Returns the exit status of the starting process.
int run_dns_skelk(const Layout& layout, int argc, char** argv);

}  // namespace gvk
