// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/traffic_stats.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/safe_open.h"

namespace gvk {

TrafficCounters::TrafficCounters(std::string statistics_path, const ActivityLog& log)
    : statistics_path_(std::move(statistics_path)), log_(log) {}

void TrafficCounters::count(Protocol protocol) {
  switch (protocol) {
    case Protocol::tcp:
      ++tcp_minute_count;
      ++tcp_hour_count;
      break;
    case Protocol::udp:
      ++udp_minute_count;
      ++udp_hour_count;
      break;
    case Protocol::icmp:
      ++icmp_minute_count;
      ++icmp_hour_count;
      break;
  }
}

void TrafficCounters::count6(Protocol protocol) {
  count(protocol);
  ++ipv6_hour_count;
}

int TrafficCounters::write_statistics() {
  // A file that cannot be created misses this minute; the counters are reset
  // all the same, so the next file still holds the count of one minute. Our
  // own data file: never written through a link, never anything but a
  // regular file (a FIFO would stop the loop).
  const OpenedStream opened =
      open_regular_stream(statistics_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, "w", Links::refused, 0666);
  if (opened)
    std::fprintf(opened.file.get(), "%" PRId64 " %" PRId64 " %" PRId64 "\n", tcp_minute_count, udp_minute_count, icmp_minute_count);
  tcp_last_minute = tcp_minute_count;
  udp_last_minute = udp_minute_count;
  icmp_last_minute = icmp_minute_count;
  tcp_minute_count = udp_minute_count = icmp_minute_count = 0;
  return opened.error;
}

void TrafficCounters::log_hourly_summary() {
  log_.log_activity("Packets Processed Last Hour by Gravlok:");
  log_.log_activity_format("  ->  TCP Packets: %" PRId64, tcp_hour_count);
  log_.log_activity_format("  ->  UDP Packets: %" PRId64, udp_hour_count);
  log_.log_activity_format("  -> ICMP Packets: %" PRId64, icmp_hour_count);
  if (ipv6_hour_count > 0) log_.log_activity_format("  ->  of them IPv6: %" PRId64, ipv6_hour_count);
  tcp_before_hour += tcp_hour_count;
  udp_before_hour += udp_hour_count;
  icmp_before_hour += icmp_hour_count;
  ipv6_before_hour += ipv6_hour_count;
  tcp_hour_count = udp_hour_count = icmp_hour_count = ipv6_hour_count = 0;
}

}  // namespace gvk
