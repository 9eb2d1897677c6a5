// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The daemon's spine: start-up in its fixed order, the polling loop with its
// per-second, per-minute and per-hour work, and the two signals.
#include <sys/stat.h>

#include <csignal>
#include <array>
#include <ctime>
#include <vector>
#include <optional>

#include "common/activity_log.h"
#include "common/host_cache.h"
#include "common/host_cache6.h"
#include "common/layout.h"
#include "common/service_notify.h"
#include "common/unique_fd.h"
#include "gravlok/blacklist.h"
#include "gravlok/capture.h"
#include "gravlok/clock.h"
#include "gravlok/command_runner.h"
#include "gravlok/control.h"
#include "gravlok/control_view.h"
#include "gravlok/daemon_fleet.h"
#include "gravlok/event_loop.h"
#include "gravlok/gravlok.h"
#include "gravlok/host_addresses.h"
#include "gravlok/kernel_hold.h"
#include "gravlok/load_monitor.h"
#include "gravlok/never_judged.h"
#include "gravlok/metrics.h"
#include "gravlok/published_ports.h"
#include "gravlok/resolver_dispatch.h"
#include "gravlok/rules.h"
#include "gravlok/traffic_stats.h"
#include "gravlok/would_block.h"

namespace gvk {

// The handler only counts deliveries (and wakes the loop); poll_tick acts on them.
void on_signal(int signal_number);
// Installs on_signal for SIGHUP and SIGUSR1 (restarting interrupted calls) and
// a waker for SIGCHLD, so a finished command frees its slot without delay.
void install_signal_handlers();
// SIGTERM and SIGINT, once the loop runs: the next pass writes a line in the
// activity log, then the signal ends the daemon as it would have. Until then
// (start-up) they end it at once.
void install_stop_handlers();

class Gravlok {
 public:
  // How stale the daemon's views of its files may be: another writer's change
  // (an administrator's tool, dns-skelk's cache) is seen within this time,
  // while a flood of datagrams costs no stat() per look-up.
  static constexpr RecheckInterval kFileRecheckInterval = std::chrono::milliseconds(1);

  // The schedule follows the wall clock, and blocks age on the elapsed clock
  // (the daemon's: boot time). Without one, blocks age on the wall clock
  // given, as a test that sets it wants.
  Gravlok(const Layout& layout, CommandRunner& runner, Clock clock, SetPriority set_priority,
          ElapsedClock elapsed = {});

  // Start-up step 1: the clock fields of the minute and hour, and the start time.
  void take_start_time();
  // Loads the configuration file; a file that cannot be read leaves the
  // configuration as it was (empty before the first good read) and a line in
  // the activity log.
  bool load_configuration_file();
  // Hands the port policy, as the daemon applies it now, to the kernel's hold.
  void follow_kernel_hold();
  // The fleet follows the configuration once the daemon runs (never before
  // the fork: its sockets are the daemon's) and after every reload.
  void start_fleet();
  void follow_fleet();
  void set_sockets(UniqueFd icmp, UniqueFd tcp, UniqueFd udp);
  void set_sockets6(UniqueFd icmp, UniqueFd tcp, UniqueFd udp);
  // One pass of the loop. True when it took at least one datagram.
  bool poll_tick();
  // After a pass that took nothing: waits until a socket is readable, a signal
  // arrives or the next second of the clock begins.
  void wait_for_work();
  // While datagrams come faster than one per wake-up, the loop pauses this
  // long before it waits, as the loop's pass has always slept: what arrives
  // meanwhile is taken in one batch, and a flood costs a wake-up per batch
  // rather than per few datagrams. An idle loop, or one that took a single
  // datagram, waits at once.
  static constexpr std::chrono::microseconds kBusyPause{50};
  static constexpr int kBusyDatagrams = 2;
  // In the daemon, once every descriptor it waits on is open: one epoll set
  // for all of them. Without it (a test's daemon, or a kernel that refuses
  // the set) the loop polls them at each wait.
  bool start_loop();
  EventLoop& loop() { return loop_; }

  ActivityLog log;
  Configuration config;
  HostCache cache;
  HostCache6 cache6;  // the names of IPv6 sources
  Blacklist blacklist;
  ResolverDispatch dispatch;
  TrafficCounters counters;
  LoadMonitor load;
  HostAddresses host_addresses;  // opened at start-up; followed in the loop
  NeverJudged never_judged;      // what no rule judges, blocks or holds
  WouldBlockList would_block;    // watch-only mode's verdicts
  KernelOwnTraffic own_traffic;  // "RA flows" and "AP auto" ask it
  Rules rules;
  Capture capture;
  ControlChannel control;
  DaemonControlView control_view{*this};  // what the channel sees of this daemon
  KernelHold kernel_hold;  // follows every configuration read
  DaemonFleet fleet;       // off unless FLEET or FLEETSENTINEL names an engine
  ServiceNotifier service;  // the service manager's readiness and watchdog; off without NOTIFY_SOCKET
  MetricsCounts metrics;    // what only the metrics count; written with a METRICS line

  // The raw sockets: IPv4 ICMP, TCP, UDP, then IPv6 (-1 for none).
  [[nodiscard]] std::array<int, 6> raw_socket_fds() const {
    return {icmp_socket_.get(), tcp_socket_.get(), udp_socket_.get(),
            icmp6_socket_.get(), tcp6_socket_.get(), udp6_socket_.get()};
  }
  [[nodiscard]] const Layout& layout() const { return layout_; }
  PublishedPorts published;  // datagrams forwarded to published ports; opened at start-up

  pid_t own_pid = 0;
  std::time_t started_at = 0;
  int last_second = 0;
  int last_minute = 0;
  int last_hour = 0;

 private:
  void carry_out_signals();
  bool errors_allow_reload();
  void run_schedule(std::time_t now);
  void follow_host_addresses();
  void tell_unopened_services();
  // The never-judged set after a change of the configuration, the host's
  // addresses, its routes or its name servers; the kernel's hold follows.
  // True when the set changed.
  bool follow_never_judged();
  // With "NB auto": whether resolv.conf changed since it was last read.
  bool resolv_conf_changed();
  void write_metrics(std::time_t now);


  const Layout& layout_;
  CommandRunner& runner_;
  Clock clock_;
  UniqueFd icmp_socket_, tcp_socket_, udp_socket_;
  UniqueFd icmp6_socket_, tcp6_socket_, udp6_socket_;
  sig_atomic_t hup_done_ = 0, usr1_done_ = 0;
  MinuteNotice configuration_notice_, statistics_notice_;
  bool configuration_read_ = false;  // a configuration was read since the start
  bool fleet_may_run_ = false;       // start_fleet() was called
  uint64_t hold_reloaded_at_rebuilds_ = 0;  // the firewall check's rebuilds the hold has followed
  std::time_t last_time_ = -1;
  // resolv.conf as last read: its inode, size and change time.
  struct FileStamp {
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
  } resolv_conf_stamp_;
  std::vector<Ipv4Address> spared_held_;  // what the kernel's hold was last given
  std::vector<Ipv6Address> spared6_held_;
  std::optional<std::time_t> metrics_written_at_;
  MinuteNotice metrics_notice_;
  EventLoop loop_;
  size_t control_group_ = EventLoop::kMaxGroups;
  size_t fleet_group_ = EventLoop::kMaxGroups;
  bool host_addresses_ready_ = false;  // netlink told a change since the last wait
  int taken_since_wait_ = 0;           // datagrams the passes took since the loop last waited
};

// The whole program: start-up, detach, loop. Returns the exit status of the
// starting process.
int run_gravlok(const Layout& layout);

}  // namespace gvk
