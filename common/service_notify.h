// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The service manager's notify protocol: a datagram of "KEY=VALUE" lines to
// the UNIX socket named by NOTIFY_SOCKET (a path, or "@" for an abstract
// name), as sd_notify(3) documents it. Spoken directly rather than through
// libsystemd: the programs stay linked with the C library alone, and the
// daemon forks. The process the manager started (its main process) says
// "READY=1" with the daemon's pid as MAINPID once the daemon has said it
// runs, and only then ends; from there the daemon is the main process and
// keeps the watchdog (sd_watchdog_enabled's check of WATCHDOG_PID would
// refuse it), so the unit needs no NotifyAccess=all.
//
// Without NOTIFY_SOCKET nothing is sent and nothing is opened.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace gvk {

// Sends one datagram to the UNIX datagram socket at path ("@name": abstract)
// over fd, opening fd (close-on-exec, non-blocking) first when it is not
// open. False when it could not be sent.
bool send_unix_datagram(UniqueFd& fd, const std::string& path, std::string_view datagram);

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  ServiceNotifier() = default;
  ServiceNotifier(std::string socket_path, std::optional<std::chrono::microseconds> watchdog)
      : path_(std::move(socket_path)), watchdog_(watchdog) {}

  // Takes NOTIFY_SOCKET and WATCHDOG_USEC from the environment and removes
  // them (and WATCHDOG_PID), so the commands the daemon starts never speak
  // for it.
  static ServiceNotifier from_environment();

  [[nodiscard]] bool enabled() const { return !path_.empty(); }
  // How often the watchdog wants a keep-alive at least; none: no watchdog.
  [[nodiscard]] std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }
  // The keep-alives' pace: half the watchdog's time, a second at the least.
  [[nodiscard]] std::chrono::microseconds keep_alive_interval() const;

  // In the starting process, once the daemon runs: "READY=1" and the
  // daemon's pid as the service's main process.
  void ready(pid_t daemon_pid);
  // In the daemon, as its loop begins: the watchdog's clock starts.
  void start_watchdog(Clock::time_point now = Clock::now()) { last_keep_alive_ = now; }
  // "WATCHDOG=1" when the last one is half the watchdog's time old; called
  // from the loop's per-second work, so a stuck loop sends none.
  void keep_alive(Clock::time_point now = Clock::now());
  // Free text for systemctl status.
  void status(std::string_view text);

 private:
  void send(std::string_view datagram);

  std::string path_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::optional<Clock::time_point> last_keep_alive_;
  UniqueFd fd_;
};

}  // namespace gvk
