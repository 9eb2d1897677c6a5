// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gvk {

bool send_unix_datagram(UniqueFd& fd, const std::string& path, std::string_view datagram) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract name has no terminating NUL
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (path[0] == '@' ? 0 : 1));
  if (!fd) fd = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  for (;;) {
    const ssize_t sent = sendto(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}

ServiceNotifier ServiceNotifier::from_environment() {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr) return {};  // no manager: the environment stays as it is
  const char* usec = std::getenv("WATCHDOG_USEC");
  std::string path = socket_path;
  std::optional<std::chrono::microseconds> watchdog;
  if (usec && *usec >= '0' && *usec <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    if (errno == 0 && end != usec && *end == '\0' && value > 0) watchdog = std::chrono::microseconds(value);
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  // Only a path or an abstract name is a socket this side can reach.
  if (!path.empty() && path[0] != '/' && path[0] != '@') path.clear();
  return ServiceNotifier(std::move(path), path.empty() ? std::nullopt : watchdog);
}

std::chrono::microseconds ServiceNotifier::keep_alive_interval() const {
  if (!watchdog_) return std::chrono::microseconds::max();
  return std::max(*watchdog_ / 2, std::chrono::microseconds(std::chrono::seconds(1)));
}

void ServiceNotifier::ready(pid_t daemon_pid) {
  if (!enabled()) return;
  send("MAINPID=" + std::to_string(daemon_pid) + "\nREADY=1\n");
}

void ServiceNotifier::keep_alive(Clock::time_point now) {
  if (!enabled() || !watchdog_) return;
  // A little early rather than late: the per-second work comes at most a
  // second after it was due.
  if (last_keep_alive_ && now - *last_keep_alive_ + std::chrono::seconds(1) < keep_alive_interval()) return;
  send("WATCHDOG=1\n");
  last_keep_alive_ = now;
}

void ServiceNotifier::status(std::string_view text) {
  if (!enabled()) return;
  std::string line = "STATUS=";
  for (const char c : text) line += c == '\n' ? ' ' : c;
  send(line + "\n");
}

void ServiceNotifier::send(std::string_view datagram) {
  // A manager that cannot be reached loses the word; the daemon goes on.
  if (!send_unix_datagram(fd_, path_, datagram)) fd_.reset();
}

}  // namespace gvk
