// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Every fixed path of the system, in one place. The programs use the defaults
// as they stand; tests root a copy in a temporary directory.
#include <array>
#include <string>

namespace gvk {

struct Layout {
  std::string program_dir = "/sbin/gravlok";
  std::string configuration = "/sbin/gravlok/gravlok.conf";
  std::string blacklist = "/sbin/gravlok/blacklist";
  std::string resolver_state = "/sbin/gravlok/state";
  std::string blacklist6 = "/sbin/gravlok/blacklist6";   // IPv6 blocks: records of their own size
  std::string resolver_state6 = "/sbin/gravlok/state6";
  std::string statistics = "/sbin/gravlok/gravlok.stats";
  std::string cache_root = "/sbin/gravlok/dns";  // no trailing slash
  std::string cache_root6 = "/sbin/gravlok/dns6";  // IPv6 names: a tree of their own
  std::string init_fw = "/sbin/gravlok/InitFW";
  std::string block_ip = "/sbin/gravlok/BlockIP";
  std::string unblock_ip = "/sbin/gravlok/UnBlockIP";
  std::string block_ip6 = "/sbin/gravlok/BlockIP6";  // IPv6 keys never reach BlockIP
  std::string unblock_ip6 = "/sbin/gravlok/UnBlockIP6";
  std::string hold_fw = "/sbin/gravlok/HoldFW";
  // The policy HoldFW loaded last, root's alone, for RestoreFW; none with "KH off".
  std::string hold_policy = "/sbin/gravlok/hold/policy";
  std::string hold_report = "/sbin/gravlok/hold/report";  // HoldFW --report's answer, for the daemon
  std::string check_fw = "/sbin/gravlok/CheckFW";  // optional: puts back what the firewall lost
  std::string resolver_program = "/sbin/gravlok/dns-skelk";
  std::string activity_log = "/var/log/gravlok";
  std::string packet_log = "/var/log/packets";
  std::string gravlok_pid = "/var/run/gravlok.pid";
  std::string dns_skelk_pid = "/var/run/dns-skelk.pid";
  std::string control_socket = "/var/run/gravlok.ctl";  // root's channel to the running daemon
  std::string proc_stat = "/proc/stat";
  std::string proc_net = "/proc/net";  // the kernel's socket tables, which check-config reads
  // The fleet: this host's engine user, the administrator's (gravlok-ctl
  // only), and which blocks came from which member.
  std::string fleet_credentials = "/sbin/gravlok/fleet.credentials";
  std::string fleet_admin_credentials = "/sbin/gravlok/fleet-admin.credentials";
  std::string remote_blocks = "/sbin/gravlok/remote";
  std::string resolv_conf = "/etc/resolv.conf";  // name servers, never blocked on a member's word
  // Where Prometheus's node exporter reads *.prom files (its textfile
  // collector): the METRICS directive's directory unless it names one.
  std::string metrics_directory = "/var/lib/prometheus/node-exporter";
  std::string proc_net_raw = "/proc/net/raw";    // the raw sockets' drops, for the metrics
  std::string proc_net_raw6 = "/proc/net/raw6";
  // The journal's own socket: activity lines with their fields; without it, syslog.
  std::string journal_socket = "/run/systemd/journal/socket";

 private:
  std::array<std::string*, 34> paths() {
    return std::to_array<std::string*>({&program_dir, &configuration, &blacklist, &resolver_state, &blacklist6,
                                        &resolver_state6, &statistics, &cache_root, &cache_root6, &init_fw,
                                        &block_ip, &unblock_ip, &block_ip6, &unblock_ip6, &hold_fw, &hold_policy,
                                        &hold_report, &check_fw, &resolver_program, &activity_log, &packet_log,
                                        &gravlok_pid, &dns_skelk_pid, &control_socket, &proc_stat, &proc_net,
                                        &fleet_credentials, &fleet_admin_credentials, &remote_blocks,
                                        &resolv_conf, &metrics_directory, &proc_net_raw, &proc_net_raw6,
                                        &journal_socket});
  }

 public:
  // The same layout with every path placed below root (which has no trailing slash).
  static Layout rooted_at(const std::string& root) {
    Layout l;
    for (std::string* p : l.paths()) *p = root + *p;
    return l;
  }
};

}  // namespace gvk
