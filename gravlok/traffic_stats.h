// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Datagram counters per protocol, per minute and per hour.
#include <cinttypes>
#include <cstdint>
#include <string>

#include "common/activity_log.h"

namespace gvk {

enum class Protocol { icmp, tcp, udp };

class TrafficCounters {
 public:
  TrafficCounters(std::string statistics_path, const ActivityLog& log);

  void count(Protocol protocol);  // one accepted datagram: its minute and hour counter
  // An IPv6 datagram: counted with its protocol (the statistics file sums
  // both families) and in the hour's IPv6 count.
  void count6(Protocol protocol);
  // "%i %i %i\n" (TCP UDP ICMP) to the statistics file, then the minute counters
  // to 0. Returns 0, or why the file could not be written (an OpenedFile error).
  int write_statistics();
  // The four summary lines to the activity log (a fifth with the IPv6 count
  // when the hour saw any), then the hour counters to 0.
  void log_hourly_summary();

  // 64-bit: a flood of a million datagrams a second stays countable for
  // longer than any machine runs, where 32 bits wrap within the hour.
  int64_t tcp_hour_count = 0, udp_hour_count = 0, icmp_hour_count = 0;
  int64_t ipv6_hour_count = 0;
  int64_t tcp_minute_count = 0, udp_minute_count = 0, icmp_minute_count = 0;
  // The counts of the last full minute, as last written to the statistics file.
  int64_t tcp_last_minute = 0, udp_last_minute = 0, icmp_last_minute = 0;
  // The hours summed before the hour under way (the metrics' totals, at no
  // cost per datagram).
  int64_t tcp_before_hour = 0, udp_before_hour = 0, icmp_before_hour = 0, ipv6_before_hour = 0;
  [[nodiscard]] int64_t total(Protocol protocol) const {
    switch (protocol) {
      case Protocol::tcp: return tcp_before_hour + tcp_hour_count;
      case Protocol::udp: return udp_before_hour + udp_hour_count;
      case Protocol::icmp: break;
    }
    return icmp_before_hour + icmp_hour_count;
  }
  [[nodiscard]] int64_t total6() const { return ipv6_before_hour + ipv6_hour_count; }

 private:
  std::string statistics_path_;
  const ActivityLog& log_;
};

}  // namespace gvk
