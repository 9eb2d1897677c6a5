// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "common/coarse_clock.h"
#include "common/descriptors.h"
#include "common/safe_open.h"
#include "common/single_instance.h"
#include "common/unique_file.h"
#include "gravlok/command_check.h"
#include "gravlok/configuration_check.h"
#include "gravlok/configuration.h"
#include "gravlok/configuration_check.h"

namespace gvk {

namespace {

// The only process-wide state: what the handler may touch.
volatile sig_atomic_t hup_deliveries = 0;
volatile sig_atomic_t usr1_deliveries = 0;
volatile sig_atomic_t stop_signal = 0;
int wake_write_fd = -1;
int wake_read_fd = -1;

void wake_loop() {
  if (wake_write_fd < 0) return;
  const char byte = 0;
  // A full pipe already holds a wake-up; nothing is lost by a failed write.
  [[maybe_unused]] ssize_t ignored = write(wake_write_fd, &byte, 1);
}

void on_child(int) {
  const int saved = errno;
  wake_loop();
  errno = saved;
}

constexpr int kReceiveBufferBytes = 8 << 20;  // absorbs pauses of the machine under a flood

void set_nonblocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void on_signal(int signal_number) {
  const int saved = errno;
  if (signal_number == SIGHUP) hup_deliveries = hup_deliveries + 1;
  if (signal_number == SIGUSR1) usr1_deliveries = usr1_deliveries + 1;
  if (signal_number == SIGTERM || signal_number == SIGINT) stop_signal = signal_number;
  wake_loop();
  errno = saved;
}

namespace {

// Interrupted calls restart: the loop, not the handler, acts on a signal.
void set_handler(int signal_number, void (*handler)(int), int extra_flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART | extra_flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  if (wake_read_fd < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_fd = fds[0];
      wake_write_fd = fds[1];
    }
  }
  set_handler(SIGHUP, on_signal);
  set_handler(SIGUSR1, on_signal);
  set_handler(SIGCHLD, on_child, SA_NOCLDSTOP);
}

void install_stop_handlers() {
  set_handler(SIGTERM, on_signal);
  set_handler(SIGINT, on_signal);
}

Gravlok::Gravlok(const Layout& layout, CommandRunner& runner, Clock clock, SetPriority set_priority,
                 ElapsedClock elapsed)
    : cache(layout.cache_root, system_reverse_lookup),
      cache6(layout.cache_root6, system_reverse_lookup),
      blacklist(layout, log, runner, cache,
                elapsed ? std::move(elapsed) : ElapsedClock([clock] { return std::chrono::seconds(clock()); }), clock),
      dispatch(layout, runner, log),
      counters(layout.statistics, log),
      load(layout.proc_stat, std::move(set_priority)),
      would_block(log, cache, clock),
      rules(config, blacklist, cache),
      capture(layout, cache, dispatch, counters, rules, blacklist),
      kernel_hold(layout.hold_fw, layout.hold_report),
      fleet(layout, log, blacklist, runner, clock),
      layout_(layout),
      runner_(runner),
      clock_(std::move(clock)) {
  runner_.set_log(&log);
  // The kernel's account comes from HoldFW run in the background, never waited for.
  kernel_hold.set_reporter([this] { return runner_.try_run_in_background({layout_.hold_fw, "--report"}); });
  rules.set_host_addresses(&host_addresses);
  never_judged.set_host_addresses(&host_addresses);
  rules.set_never_judged(&never_judged);
  blacklist.set_spared([this](const BlockKey& key) { return never_judged.why(key); });
  rules.set_cache6(&cache6);
  rules.set_own_traffic(&own_traffic);
  capture.set_cache6(&cache6);
  blacklist.set_cache6(&cache6);
  cache6.set_recheck_interval(kFileRecheckInterval);
  capture.watch_with(config, host_addresses, would_block);
  cache.set_recheck_interval(kFileRecheckInterval);
  blacklist.set_recheck_interval(kFileRecheckInterval);
  dispatch.set_recheck_interval(kFileRecheckInterval);
  blacklist.set_listener([this](const BlockEvent& event) {
    fleet.on_block_event(event);
    metrics.on_block_event(event);
  });
  would_block.set_listener([this](const WouldBlock& verdict) {
    fleet.on_verdict(verdict.source, rule_class_of(verdict.rule));
  });
  // Signals delivered before this object existed are not ours to act on.
  hup_done_ = hup_deliveries;
  usr1_done_ = usr1_deliveries;
}

void Gravlok::take_start_time() {
  const std::time_t now = clock_();
  started_at = now;
  std::tm local{};
  localtime_r(&now, &local);
  last_minute = local.tm_min;
  last_hour = local.tm_hour;
}

bool Gravlok::load_configuration_file() {
  int error = 0;
  auto fresh = std::make_unique<Configuration>();
  if (load_configuration(*fresh, layout_.configuration.c_str(), &error)) {
    if (!errors_allow_reload()) return false;
    const bool was_watching = blacklist.watch_only();
    const bool was_blocking = configuration_read_ && !config.watch_only;
    config = std::move(*fresh);
    const bool reload = configuration_read_;
    configuration_read_ = true;
    if (!was_blocking) tell_unopened_services();
    follow_never_judged();
    blacklist.set_watch_only(config.watch_only);
    // Blocking switched on: what watching would have blocked is history now.
    if (was_watching && !config.watch_only) would_block.clear();
    follow_kernel_hold();
    follow_fleet();
    // At start-up the stored blocks are checked before any is applied.
    if (reload) blacklist.drop_spared(true);
    return true;
  }
  // A reload that cannot read the file keeps the configuration in use; at
  // start-up there is none, and nothing is judged until a reload reads one.
  // A FIFO or directory in its place is told at most once a minute: a reload
  // per signal must not flood the log.
  if (!is_wrong_kind(error) || configuration_notice_.due(clock_()))
    log.log_activity_format("Cannot read configuration %s: %s; %s", layout_.configuration.c_str(),
                            open_failure_reason(error),
                            configuration_read_ ? "the configuration in use stays" : "nothing is judged");
  return false;
}

// Blocking switched on by a WO line (at start-up or from "WO on") while a
// service of the host listens on a high port that no line names: its every
// client would be blocked by the high-port rule. "AP auto" opens them all.
void Gravlok::tell_unopened_services() {
  if (config.watch_only || !config.watch_only_given || config.allowed_ports_auto) return;
  // A line holds what fits; the rest is counted.
  constexpr size_t kPortsShown = 12;
  std::string ports;
  size_t found = 0;
  const std::vector<ListeningPort> listening = listening_ports(layout_.proc_net);
  for (const bool tcp : {true, false})
    for (const ListeningPort& l : listening) {
      if (l.tcp != tcp || config.port_policy.allows(l.port) ||
          config.port_policy.blocked_dst_ports.test(static_cast<size_t>(l.port)))
        continue;
      if (found++ < kPortsShown)
        ports += std::string(ports.empty() ? "" : ", ") + (l.tcp ? "TCP " : "UDP ") + std::to_string(l.port);
    }
  if (found > kPortsShown)
    log.log_activity_format("Blocking on while the host listens on high ports that no AP line names (AP auto opens "
                            "them): %s and %zu others",
                            ports.c_str(), found - kPortsShown);
  else if (!ports.empty())
    log.log_activity_format("Blocking on while the host listens on high ports that no AP line names (AP auto opens "
                            "them): %s",
                            ports.c_str());
}

// A file whose lines of the newer directives the daemon would misread keeps
// the configuration in use on a reload; at start-up there is nothing to keep,
// so it is read all the same and its errors told (on standard error too, by
// the start-up step). The directives every file has always had are read as
// they always were, each read replacing the whole configuration, and their
// errors go to the journal alone: the activity log stays as it always was.
bool Gravlok::errors_allow_reload() {
  auto scratch = std::make_unique<Configuration>();
  const std::vector<ConfigurationProblem> problems = configuration_problems(layout_.configuration.c_str(), *scratch);
  bool keep = false;
  for (const ConfigurationProblem& p : problems) {
    if (p.kind != ProblemKind::error) continue;
    if (!p.addition) {
      log.log_journal_format("Configuration %s line %i: %s", layout_.configuration.c_str(), p.line_number,
                             p.why.c_str());
      continue;
    }
    if (keep) continue;  // one line for the first of them
    keep = true;
    log.log_activity_format("Configuration %s line %i: %s; %s", layout_.configuration.c_str(), p.line_number,
                            p.why.c_str(),
                            configuration_read_ ? "the configuration in use stays" : "read all the same");
  }
  return !keep || !configuration_read_;
}

// The kernel holds what the port rules judge, for the addresses the daemon
// judges datagrams for (with "MA auto", the interfaces' ones as they are
// now), and nobody while the daemon only watches.
void Gravlok::follow_kernel_hold() {
  PortPolicy policy = config.port_policy;
  if (config.watch_only) policy.kernel_hold = false;
  spared_held_ = never_judged.addresses();
  spared6_held_ = never_judged.addresses6();
  policy.spared = spared_held_;
  policy.spared6 = spared6_held_;
  if (config.my_addresses_auto)
    for (const Ipv4Address a : host_addresses.own()) {
      if (policy.own_address_count >= kMaxMyAddresses) break;  // beyond it, the daemon alone judges
      if (!policy.is_own(a)) policy.own_addresses[static_cast<size_t>(policy.own_address_count++)] = a;
    }
  kernel_hold.follow(policy, log);
  capture.note_sources(kernel_hold.state() == KernelHold::State::on);
}

bool Gravlok::follow_never_judged() {
  if (config.never_block_auto) resolv_conf_changed();  // takes its stamp: the next change is read again
  return never_judged.configure(config, layout_.resolv_conf);
}

bool Gravlok::resolv_conf_changed() {
  struct stat now {};
  FileStamp stamp;
  if (stat(layout_.resolv_conf.c_str(), &now) == 0) stamp = {now.st_ino, now.st_size, now.st_ctim};
  const bool changed = stamp.inode != resolv_conf_stamp_.inode || stamp.size != resolv_conf_stamp_.size ||
                       stamp.changed.tv_sec != resolv_conf_stamp_.changed.tv_sec ||
                       stamp.changed.tv_nsec != resolv_conf_stamp_.changed.tv_nsec;
  resolv_conf_stamp_ = stamp;
  return changed;
}

void Gravlok::follow_fleet() {
  if (!fleet_may_run_) return;
  DaemonFleet::Host host;
  for (int i = 0; i < config.my_address_count; ++i)
    if (config.my_address_values[i]) host.own_addresses.push_back(*config.my_address_values[i]);
  // Every address of the host's, whatever MA says: none is ever blocked on a member's word.
  for (const Ipv4Address a : host_addresses.local())
    if (!never_judged_fixed(a)) host.own_addresses.push_back(a);
  if (config.my_addresses_auto)
    host.own_addresses.insert(host.own_addresses.end(), host_addresses.own().begin(), host_addresses.own().end());
  const auto key6 = [](const Ipv6Address& network, int length) {
    std::array<uint8_t, 16> bytes{};
    std::copy(network.bytes(), network.bytes() + Ipv6Address::kBytes, bytes.begin());
    return fleet::Key::ipv6(bytes, length);
  };
  for (int i = 0; i < config.my_address_count; ++i)
    if (const auto& prefix = config.my_address6_values[i])
      host.own_networks6.push_back(key6(prefix->network, prefix->length));
  // The interfaces' IPv6 addresses whatever MA says: none is ever blocked on a member's word.
  for (const Ipv6Address& a : host_addresses.own6()) host.own_networks6.push_back(key6(a, 128));
  fleet.configure(config, host);
}

void Gravlok::start_fleet() {
  fleet_may_run_ = true;
  if (configuration_read_) follow_fleet();
}

void Gravlok::set_sockets(UniqueFd icmp, UniqueFd tcp, UniqueFd udp) {
  icmp_socket_ = std::move(icmp);
  tcp_socket_ = std::move(tcp);
  udp_socket_ = std::move(udp);
  capture.set_sockets(icmp_socket_.get(), tcp_socket_.get(), udp_socket_.get());
}

void Gravlok::set_sockets6(UniqueFd icmp, UniqueFd tcp, UniqueFd udp) {
  icmp6_socket_ = std::move(icmp);
  tcp6_socket_ = std::move(tcp);
  udp6_socket_ = std::move(udp);
  capture.set_sockets6(icmp6_socket_.get(), tcp6_socket_.get(), udp6_socket_.get());
}

bool Gravlok::poll_tick() {
  // The loop's longest pass, for the metrics: the coarse clock costs no system call.
  const int64_t began = config.metrics ? coarse_monotonic_ns() : 0;
  runner_.reap();
  carry_out_signals();
  const int taken = capture.read_packets() + capture.read_forwarded(published);
  taken_since_wait_ += taken;
  // One reading of the clock serves the channel and the schedule of this pass.
  const std::time_t now = clock_();
  if (control.due(now)) {
    control.serve(now, [this, now](std::string_view line) { return answer_control_request(control_view, line, now); });
    loop_.resync(control_group_);  // a client may have gone and another come under its number
  }
  run_schedule(now);
  fleet.step();
  if (config.metrics && began != 0) metrics.note_pass(coarse_monotonic_ns() - began);
  return taken > 0;
}

void Gravlok::carry_out_signals() {
  if (stop_signal != 0) {
    // The end is told in the journal (the activity log has never had a line
    // for it); then the signal ends the process as it would have.
    const int signal_number = stop_signal;
    log.log_journal_format("Gravlok stopped by signal %i", signal_number);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
  }
  // One action per delivery, in the loop, never in the handler.
  while (hup_done_ != hup_deliveries) {
    hup_done_ = hup_done_ + 1;
    capture.packet_logging = 1 - capture.packet_logging;
    log.log_activity(capture.packet_logging ? "Packet Logging ON" : "Packet Logging OFF");
  }
  while (usr1_done_ != usr1_deliveries) {
    usr1_done_ = usr1_done_ + 1;
    log.log_activity("Reloading configuration...");
    load_configuration_file();
  }
}

// With "MA auto", each address that starts or stops being judged is told.
void Gravlok::follow_host_addresses() {
  host_addresses.read_changes();
  bool changed = false;
  for (const HostAddresses::Change& c : host_addresses.take_changes()) {
    if (!config.my_addresses_auto) continue;
    changed = true;
    log.log_activity_format(c.added ? "Watching %s (MA auto)" : "No longer watching %s (MA auto)",
                            c.address.text().c_str());
  }
  // Every address of the host, and with "NB auto" its gateways, are never
  // held, whatever MA says: the hold follows them too.
  if (host_addresses.take_spared_changed() &&
      (never_judged.addresses() != spared_held_ || never_judged.addresses6() != spared6_held_))
    changed = true;
  if (changed) {
    follow_kernel_hold();
    follow_fleet();  // the host's own addresses are never blocked on a member's word
  }
}

void Gravlok::run_schedule(std::time_t now) {
  if (now == last_time_) return;  // no field can have changed within the same second
  last_time_ = now;
  std::tm local{};
  localtime_r(&now, &local);
  if (local.tm_sec != last_second) {
    last_second = local.tm_sec;
    load.sample_cpu_load();
    follow_host_addresses();  // the idle loop reads them as they come; a flood's loop here
    if (config.never_block_auto && resolv_conf_changed() && follow_never_judged()) follow_kernel_hold();
    // A packet filter found without gravlok's table has lost the hold's too
    // (a flushed ruleset): it is loaded again with the policy in force.
    if (blacklist.firewall_check().rebuilt != hold_reloaded_at_rebuilds_) {
      hold_reloaded_at_rebuilds_ = blacklist.firewall_check().rebuilt;
      follow_kernel_hold();
    }
    blacklist.age_blacklist();
    dispatch.age_resolver_state();
    kernel_hold.take_account(
        log, [this](Ipv4Address a) { return blacklist.is_blacklisted(a) == 1; },
        [this](const Ipv6Address& a) { return blacklist.is_blacklisted(a) == 1; },
        [this](Ipv4Address a) { return capture.saw(a); });
    service.keep_alive();  // from the loop's own work: a loop that hangs sends none
    if (config.metrics && (!metrics_written_at_ || now - *metrics_written_at_ >= kMetricsInterval.count() ||
                           now < *metrics_written_at_))
      write_metrics(now);
  }
  if (local.tm_min != last_minute) {
    last_minute = local.tm_min;
    load.renice_step(own_pid);
    blacklist.check_firewall();
    kernel_hold.ask_for_account(rules.port_rule_verdicts);
    // Silent when the file cannot be made, as ever; a FIFO, directory or link
    // in its place is told, at most once a minute.
    const int error = counters.write_statistics();
    if (is_wrong_kind(error) && statistics_notice_.due(now))
      log.log_activity_format("Cannot write statistics %s: %s", layout_.statistics.c_str(),
                              open_failure_reason(error));
  }
  if (local.tm_hour != last_hour) {
    last_hour = local.tm_hour;
    counters.log_hourly_summary();
    kernel_hold.log_hourly_summary(log);
  }
}

// A directory that cannot be written is told at most once a minute; the
// daemon goes on.
void Gravlok::write_metrics(std::time_t now) {
  metrics_written_at_ = now;
  const std::string& directory = config.metrics_directory.empty() ? layout_.metrics_directory : config.metrics_directory;
  const int error = write_metrics_file(directory, metrics_exposition(*this, now));
  if (error != 0 && metrics_notice_.due(now))
    log.log_activity_format("Cannot write metrics to %s: %s", directory.c_str(), open_failure_reason(error));
}

namespace {

void drain_wake_pipe() {
  char drain[64];
  while (read(wake_read_fd, drain, sizeof drain) > 0) {
  }
}

}  // namespace

bool Gravlok::start_loop() {
  if (!loop_.open()) return false;
  // The raw sockets are read until a batch comes back short, so each is told
  // edge-triggered: one report per arrival after a read, none while it is
  // being emptied.
  bool watched = true;
  const auto watch = [&](int fd, uint32_t events, EventLoop::Handler handler) {
    if (fd >= 0) watched = loop_.watch(fd, events, std::move(handler)) && watched;
  };
  for (const int fd : capture.socket_fds())
    watch(fd, EPOLLIN | EPOLLET, [this, fd](uint32_t) { capture.mark_readable(fd); });
  watch(wake_read_fd, EPOLLIN, [](uint32_t) { drain_wake_pipe(); });
  // A finished command: the next pass reaps it.
  watch(runner_.notify_fd(), EPOLLIN | EPOLLET, [](uint32_t) {});
  watch(host_addresses.fd(), EPOLLIN, [this](uint32_t) { host_addresses_ready_ = true; });
  // Copies of datagrams forwarded to published ports: read one a pass until
  // none is left, so it stays level-triggered.
  watch(published.fd(), EPOLLIN, [this](uint32_t) { published.may_be_readable = true; });
  control_group_ = loop_.watch_group({[this](std::span<pollfd> out) { return control.poll_fds(out); },
                                      [this](std::span<const pollfd> polled) { control.after_poll(polled); },
                                      ControlChannel::kMaxPollFds});
  fleet_group_ = loop_.watch_group({[this](std::span<pollfd> out) { return fleet.poll_fds(out); },
                                    [this](std::span<const pollfd> polled) { fleet.after_poll(polled); },
                                    DaemonFleet::kMaxPollFds});
  if (!watched) {
    const int error = errno;
    loop_.close();
    errno = error;
    return false;
  }
  capture.watch_with_loop([this] { loop_.wait(std::chrono::milliseconds(0), false); });
  return true;
}

void Gravlok::wait_for_work() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Wake at the start of the next second of the clock at the latest.
  using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::nanoseconds;
  const auto to_next_second = std::chrono::seconds(1) - nanoseconds(now.tv_nsec);
  milliseconds timeout = duration_cast<milliseconds>(to_next_second) + milliseconds(1);
  if (const std::optional<int64_t> fleet_due = fleet.wake_in_ms()) timeout = std::min(timeout, milliseconds(*fleet_due));
  if (loop_.is_open()) {
    // The fleet's link opens and closes its connections as it goes, in
    // every pass: its descriptors are registered anew before each wait.
    loop_.resync(fleet_group_);
    if (std::exchange(taken_since_wait_, 0) >= kBusyDatagrams) {
      const timespec pause{0, std::chrono::nanoseconds(kBusyPause).count()};
      nanosleep(&pause, nullptr);
    }
    loop_.wait(timeout);
    capture.after_wait();
    if (std::exchange(host_addresses_ready_, false)) follow_host_addresses();
    return;
  }
  static_assert(ControlChannel::kMaxPollFds + 2 + DaemonFleet::kMaxPollFds <= Capture::kMaxOtherPollFds);
  pollfd channel[ControlChannel::kMaxPollFds + 2 + DaemonFleet::kMaxPollFds];
  size_t n = control.poll_fds(std::span<pollfd>(channel, ControlChannel::kMaxPollFds));
  const size_t control_fds = n;
  if (host_addresses.fd() >= 0) channel[n++] = {host_addresses.fd(), POLLIN, 0};
  const size_t published_at = n;
  if (published.fd() >= 0 && !published.may_be_readable) channel[n++] = {published.fd(), POLLIN, 0};
  const size_t fleet_at = n;
  n += fleet.poll_fds(std::span<pollfd>(channel + n, DaemonFleet::kMaxPollFds));
  const std::span<pollfd> polled(channel, n);
  if (capture.wait_readable(timeout, wake_read_fd, runner_.notify_fd(), polled)) drain_wake_pipe();
  control.after_poll(polled.first(control_fds));
  if (published_at > control_fds && polled[control_fds].revents != 0) follow_host_addresses();
  if (fleet_at > published_at && polled[published_at].revents != 0) published.may_be_readable = true;
  if (n > fleet_at) fleet.after_poll(polled.subspan(fleet_at));
}

namespace {

UniqueFd open_raw_socket(int protocol, int family = AF_INET) {
  UniqueFd fd(socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!fd) return fd;
  set_nonblocking(fd.get());
  // Root may raise the buffer past the system's default limit; if not, the default stays.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes) != 0)
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  return fd;
}

// Standard descriptors point at /dev/null rather than being closed, so no file
// opened later can take descriptor 0, 1 or 2 and receive stray output.
void detach_standard_descriptors() {
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return;
  for (int fd = 0; fd <= 2; ++fd) dup2(null.get(), fd);
}

// What the start-up steps hand on to each other.
struct StartUp {
  StartUp(const Layout& l, SpawnRunner& r, Gravlok& d) : layout(l), runner(r), daemon(d) {}
  const Layout& layout;
  SpawnRunner& runner;
  Gravlok& daemon;
  std::optional<InstanceLock> lock;  // held until the daemon ends
  StartHandshake handshake;
  UniqueFd icmp, tcp, udp;
  UniqueFd saved_stderr;
};

// After a step: go on, or end the process with this status.
enum class Next { go_on, exit_success, exit_failure };

Next settle_descriptors(StartUp&) {
  // Whatever the starter left open is closed (it would reach every command),
  // and 0-2 lead somewhere, so no socket or pipe opened below becomes a
  // standard descriptor that detaching then points at /dev/null.
  if (settle_inherited_descriptors()) return Next::go_on;
  std::fprintf(stderr, "gravlok: cannot open /dev/null: %s\n", std::strerror(errno));
  return Next::exit_failure;
}

Next claim_instance(StartUp& s) {
  // A second daemon ends here, before it runs InitFW (which would empty the
  // firewall's set) or touches any file: the first, its pid file and the
  // firewall stay as they are.
  s.lock = InstanceLock::claim(s.layout.gravlok_pid);
  if (s.lock->held()) return Next::go_on;
  if (s.lock->state() == InstanceLock::State::held_by_another)
    std::fprintf(stderr, "gravlok: already running (process id %i, %s)\n", static_cast<int>(s.lock->recorded_pid()),
                 s.layout.gravlok_pid.c_str());
  else
    std::fprintf(stderr, "gravlok: cannot lock %s: %s\n", s.layout.gravlok_pid.c_str(),
                 open_failure_reason(s.lock->error() == EINVAL ? kNotRegularFile : s.lock->error()));
  return Next::exit_failure;
}

Next take_start_time(StartUp& s) {
  s.daemon.take_start_time();
  return Next::go_on;
}

Next open_activity_log(StartUp& s) {
  s.daemon.log.set_path(s.layout.activity_log.c_str());
  s.daemon.log.set_journal(system_journal("gravlok", s.layout.journal_socket.c_str()));
  return Next::go_on;
}

Next check_commands(StartUp& s) {
  return commands_can_run(s.layout, s.daemon.log, stderr) ? Next::go_on : Next::exit_failure;
}

Next install_signals(StartUp&) {
  install_signal_handlers();
  return Next::go_on;
}

Next load_configuration(StartUp& s) {
  if (!s.daemon.load_configuration_file())
    std::fprintf(stderr, "gravlok: cannot read configuration %s: nothing is judged until a reload reads it\n",
                 s.layout.configuration.c_str());
  else if (s.daemon.kernel_hold.state() == KernelHold::State::failed)
    std::fprintf(stderr, "gravlok: cannot load the kernel hold: %s; datagrams are judged by gravlok alone\n",
                 s.daemon.kernel_hold.failure().c_str());
  return Next::go_on;
}

// The kernel's word on the host's addresses: its own traffic is never judged,
// and "MA auto" judges what is sent to them. Without it only 127.0.0.0/8 is
// known as the host's and "MA auto" judges nothing; the log says so.
Next watch_host_addresses(StartUp& s) {
  HostAddresses& addresses = s.daemon.host_addresses;
  if (!addresses.open()) {
    s.daemon.log.log_activity_format("Cannot follow the host's addresses: %s", std::strerror(errno));
    return Next::go_on;
  }
  addresses.wait_known(std::chrono::seconds(2));
  addresses.wait_routes_known(std::chrono::seconds(1));
  addresses.take_changes();  // all of them: told as one line once the daemon runs
  // The configuration was read before the addresses were known: with
  // "MA auto" the hold is loaded again with them, before the daemon watches.
  if (s.daemon.config.my_addresses_auto && !addresses.own().empty()) s.daemon.follow_kernel_hold();
  return Next::go_on;
}

// What is judged, and whether verdicts block, where the administrator looks:
// always in the journal, and in the activity log only where a "WO" line
// chose the mode, after the lines of a start that scripts read in order.
Next tell_what_is_watched(StartUp& s) {
  const WatchDescription watch = describe_watch(s.daemon.config, &s.daemon.host_addresses);
  if (s.daemon.config.watch_only_given)
    s.daemon.log.log_activity_format("Watching %s; mode: %s", watch.addresses.c_str(), watch.mode.c_str());
  else
    s.daemon.log.log_journal_format("Watching %s; mode: %s", watch.addresses.c_str(), watch.mode.c_str());
  return Next::go_on;
}

Next open_raw_sockets(StartUp& s) {
  s.icmp = open_raw_socket(IPPROTO_ICMP);
  s.tcp = open_raw_socket(IPPROTO_TCP);
  s.udp = open_raw_socket(IPPROTO_UDP);
  if (!s.icmp || !s.tcp || !s.udp) {
    const char* why = std::strerror(errno);
    std::fprintf(stderr, "gravlok: cannot open raw sockets: %s (must run as root)\n", why);
    s.daemon.log.log_activity_format("Cannot open raw sockets: %s", why);
    return Next::exit_failure;
  }
  s.daemon.set_sockets(std::move(s.icmp), std::move(s.tcp), std::move(s.udp));
  // Datagrams forwarded to published ports; without them (why in the status)
  // the raw sockets' datagrams are judged as ever.
  s.daemon.published.open();
  // A host without IPv6 (a kernel without it, or it turned off) watches IPv4.
  UniqueFd icmp6 = open_raw_socket(IPPROTO_ICMPV6, AF_INET6);
  UniqueFd tcp6 = open_raw_socket(IPPROTO_TCP, AF_INET6);
  UniqueFd udp6 = open_raw_socket(IPPROTO_UDP, AF_INET6);
  if (!icmp6 || !tcp6 || !udp6) {
    // In the activity log only where the configuration names IPv6.
    const Configuration& c = s.daemon.config;
    if (c.port_policy.own6_count > 0 || c.my_addresses_auto)
      s.daemon.log.log_activity_format("Cannot open IPv6 raw sockets: %s; watching IPv4 only", std::strerror(errno));
    else
      s.daemon.log.log_journal_format("Cannot open IPv6 raw sockets: %s; watching IPv4 only", std::strerror(errno));
    return Next::go_on;
  }
  s.daemon.set_sockets6(std::move(icmp6), std::move(tcp6), std::move(udp6));
  return Next::go_on;
}

Next announce(StartUp& s) {
  std::fputs("Gravlok Activated...\n", stdout);
  std::fflush(stdout);
  s.daemon.log.log_activity("Gravlok Activated...");
  return Next::go_on;
}

Next start_firewall(StartUp& s) {
  s.daemon.blacklist.start_firewall();
  s.daemon.dispatch.check_state_file();
  return Next::go_on;
}

// Standard descriptors to /dev/null, then the fork. The starting process
// waits for the daemon's word that its pid file is written, so whoever
// started it (a supervisor reading the pid file) finds the daemon's id there
// once it has ended; the daemon goes on.
Next detach(StartUp& s) {
  // Kept until the daemon has given its word, so a failure can still be told.
  s.saved_stderr = UniqueFd(fcntl(2, F_DUPFD_CLOEXEC, 3));
  if (!s.handshake.open()) {
    const char* why = std::strerror(errno);
    std::fprintf(stderr, "gravlok: cannot start daemon: %s\n", why);
    s.daemon.log.log_activity_format("Cannot start daemon: %s", why);
    return Next::exit_failure;
  }
  detach_standard_descriptors();
  const pid_t child = fork();
  if (child < 0) {
    const char* why = std::strerror(errno);
    if (s.saved_stderr) dprintf(s.saved_stderr.get(), "gravlok: fork failed: %s\n", why);
    s.daemon.log.log_activity_format("Cannot start daemon: fork failed: %s", why);
    return Next::exit_failure;
  }
  if (child > 0) {  // the starting process; its sockets close with it
    if (s.handshake.wait_until_ready()) {
      // Under a service manager: the host is guarded, and the daemon is the service's process.
      s.daemon.service.ready(child);
      return Next::exit_success;
    }
    if (s.saved_stderr) dprintf(s.saved_stderr.get(), "gravlok: the daemon ended before it was running\n");
    return Next::exit_failure;
  }
  s.saved_stderr.reset();
  return Next::go_on;
}

Next start_launcher(StartUp& s) {
  s.runner.start_launcher();  // without it, commands start in-process
  return Next::go_on;
}

Next write_pid_and_log_running(StartUp& s) {
  s.daemon.own_pid = getpid();
  // The file is the locked one, already open: nothing at its path can be
  // swapped in between. A pid file that cannot be written is told; nothing
  // inside the system reads it, so the daemon carries on.
  if (!s.lock->write_pid(s.daemon.own_pid))
    s.daemon.log.log_activity_format("Cannot write pid file %s: %s", s.layout.gravlok_pid.c_str(),
                                     std::strerror(errno));
  s.daemon.log.log_activity_format("Gravlok running - Process ID=%i", static_cast<int>(s.daemon.own_pid));
  return Next::go_on;
}

Next report_ready(StartUp& s) {
  s.daemon.service.start_watchdog();  // the starting process tells the manager, then ends
  s.handshake.report_ready();  // the starting process may end now
  return Next::go_on;
}

// In the daemon, before its pid file and its word to the starter: the socket
// is never the starter's, and it answers by the time the starter returns.
// Without it the daemon still protects the host; the log says why.
Next open_control_channel(StartUp& s) {
  std::string why;
  if (!s.daemon.control.open(s.layout.control_socket, why))
    s.daemon.log.log_activity_format("Cannot open control socket %s: %s", s.layout.control_socket.c_str(),
                                     why.c_str());
  return Next::go_on;
}

// The fleet's link opens its sockets in the daemon only, once it runs.
Next start_fleet(StartUp& s) {
  s.daemon.start_fleet();
  return Next::go_on;
}

// Every descriptor the daemon waits on is open by now (the launcher's, the
// control socket, the fleet's link is its own group): one epoll set.
Next start_loop(StartUp& s) {
  if (!s.daemon.start_loop())
    s.daemon.log.log_journal_format("Cannot make the event set: %s; polling instead", std::strerror(errno));
  return Next::go_on;
}

// The start-up, in its order. Each step relies on those above it.
constexpr Next (*kStartUpSteps[])(StartUp&) = {
    settle_descriptors,  // before anything is opened: 0-2 open, nothing inherited
    claim_instance,      // one daemon: the pid file's lock, held for life; a second start ends here
    take_start_time,     // the minute and hour fields the schedule compares with
    open_activity_log,
    check_commands,      // InitFW, BlockIP, UnBlockIP, dns-skelk runnable, or told and exit status 1
    install_signals,
    watch_host_addresses,  // before the configuration: the kernel's hold spares the host's addresses at its first load
    load_configuration,
    open_raw_sockets,    // fails without root: told on standard error, exit status 1
    announce,
    start_firewall,      // InitFW, then every stored address blocked again
    detach,              // the starting process waits for the daemon's word, then ends
    start_launcher,
    open_control_channel,       // before the starter's word, so the channel answers once it returns
    start_fleet,                // off without FLEET lines: nothing opened
    start_loop,                 // the daemon's descriptors in one epoll set
    write_pid_and_log_running,  // the pid file names the daemon
    tell_what_is_watched,       // after the start's own lines, which scripts read in order
    report_ready,               // the word to the starter
};

}  // namespace

int run_gravlok(const Layout& layout) {
  // Making these opens nothing: the first step still comes before any open.
  static SpawnRunner runner;
  static Gravlok daemon(layout, runner, system_clock_now, system_set_priority, boot_clock_seconds);

  daemon.service = ServiceNotifier::from_environment();
  daemon.kernel_hold.set_count_reader(read_hold_counts);  // the status asks the kernel itself
  StartUp start_up(layout, runner, daemon);
  for (const auto step : kStartUpSteps) {
    const Next next = step(start_up);
    if (next == Next::exit_success) return 0;
    if (next == Next::exit_failure) {
      // A start that failed leaves no pid file behind (a live daemon's is
      // never ours: its lock was refused).
      if (start_up.lock) start_up.lock->give_up();
      return 1;
    }
  }
  install_stop_handlers();
  for (;;) {
    if (!daemon.poll_tick()) daemon.wait_for_work();
  }
}

}  // namespace gvk
