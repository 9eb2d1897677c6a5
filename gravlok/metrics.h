// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The daemon's metrics for Prometheus: with a METRICS line, every
// kMetricsInterval the series below are written, in the text exposition
// format, to gravlok.prom in the directory that the node exporter's textfile
// collector reads, through a temporary file renamed into place, so a reader
// never sees half a file. Without the line nothing is written.
//
// Nothing here runs per datagram: the datagram totals are the traffic
// counters' hours summed, the drops are the kernel's own count of each raw
// socket (/proc/net/raw and raw6), blocks are counted per block event and
// commands per command end.
//
// The series (all with the gravlok_ prefix, base units, _total for counters):
//   datagrams_total{protocol}              read from the raw sockets, both families
//   ipv6_datagrams_total                   of them IPv6
//   socket_drops_total{family,protocol}    dropped by the kernel: a raw socket's queue was full
//   blocks_made_total{family,origin,rule}  new blocks; origin rule|administrator|remote|start-up
//   blocks_renewed_total{family}           stored blocks put in force again at a start
//   blocks_lifted_total{family,reason}     reason expired|administrator|early (the
//                                          slot given up at the blacklist's limit, the fleet's word)
//   blocks{family}                         held now
//   commands_total{program}, command_failures_total{program}  firewall commands that ended
//   kernel_hold_loaded                     1 while the kernel's hold is loaded
//   kernel_hold_sources_total, kernel_hold_sources_confirmed_total
//   fleet_on, fleet_link_state{state}      1 for the link's state, 0 for the others
//   fleet_decisions_applied_total, fleet_decisions_lifted_total,
//   fleet_decisions_refused_total{reason}
//   loop_longest_pass_seconds              the longest pass of the loop since the last write
//   start_time_seconds                     when the daemon started (seconds since the epoch)
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <tuple>

#include "gravlok/block.h"

namespace gvk {

class Gravlok;

constexpr std::chrono::seconds kMetricsInterval{15};
constexpr const char* kMetricsFileName = "gravlok.prom";

// The counts kept for the metrics that nothing else keeps.
class MetricsCounts {
 public:
  void on_block_event(const BlockEvent& event);
  // A pass of the loop that took ns (coarse clock).
  void note_pass(int64_t ns) {
    if (ns > longest_pass_ns_) longest_pass_ns_ = ns;
  }
  [[nodiscard]] int64_t take_longest_pass_ns() {
    const int64_t longest = longest_pass_ns_;
    longest_pass_ns_ = 0;
    return longest;
  }

  // (family, origin, rule) and (family, reason). A lifted block's origin is
  // gone with its record by the time its event comes.
  using MadeKey = std::tuple<std::string, std::string, std::string>;
  using LiftedKey = std::tuple<std::string, std::string>;
  std::map<MadeKey, uint64_t> made;
  std::map<LiftedKey, uint64_t> lifted;
  std::map<std::string, uint64_t> renewed;  // per family

 private:
  int64_t longest_pass_ns_ = 0;
};

// The label values of a block's origin: "rule", "administrator", "remote",
// "start-up"; the rule "blocked_port", "high_port", "icmp_host",
// "host_pattern" or "none".
const char* origin_label(const Origin& origin);
const char* rule_label(const Origin& origin);

// Every series of the daemon as it stands, in the text exposition format.
std::string metrics_exposition(Gravlok& daemon, std::time_t now);

// Writes text to DIR/gravlok.prom through DIR/.gravlok.prom.tmp (mode 0644,
// whatever the umask: the exporter runs as a user of its own). 0, or the
// errno of the step that failed.
int write_metrics_file(const std::string& directory, const std::string& text);

}  // namespace gvk
