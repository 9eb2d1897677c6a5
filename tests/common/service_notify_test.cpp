// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The service manager's notify protocol, spoken to a socket of the test.
#include "common/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gvk {
namespace {

using std::chrono::seconds;

// A bound datagram socket at path ("@name": abstract), and what came to it.
class Listener {
 public:
  explicit Listener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
  }
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    char buffer[512];
    for (ssize_t n; (n = recv(fd_.get(), buffer, sizeof buffer, 0)) >= 0;) out.emplace_back(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  UniqueFd fd_;
};

TEST(ServiceNotifier, EnvironmentIsTakenAndRemovedSoCommandsNeverSpeakForTheDaemon) {
  setenv("NOTIFY_SOCKET", "/run/some.sock", 1);
  setenv("WATCHDOG_USEC", "30000000", 1);
  setenv("WATCHDOG_PID", "1", 1);
  const ServiceNotifier notifier = ServiceNotifier::from_environment();
  EXPECT_TRUE(notifier.enabled());
  EXPECT_EQ(notifier.watchdog(), std::chrono::microseconds(30000000));
  EXPECT_EQ(notifier.keep_alive_interval(), seconds(15));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) EXPECT_EQ(std::getenv(name), nullptr);

  // Without a socket: off, and the rest of the environment stays as it is;
  // a word that is no number is no watchdog.
  setenv("WATCHDOG_USEC", "30000000", 1);
  EXPECT_FALSE(ServiceNotifier::from_environment().enabled());
  EXPECT_STREQ(std::getenv("WATCHDOG_USEC"), "30000000");
  for (const char* bad : {"", "12x", "-5", "0"}) {
    setenv("NOTIFY_SOCKET", "@gravlok-test", 1);
    setenv("WATCHDOG_USEC", bad, 1);
    const ServiceNotifier n = ServiceNotifier::from_environment();
    EXPECT_TRUE(n.enabled());
    EXPECT_FALSE(n.watchdog()) << bad;
  }
  setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_FALSE(ServiceNotifier::from_environment().enabled());
}

TEST(ServiceNotifier, ReadyNamesTheDaemonAndKeepAlivesComeAtHalfTheWatchdogsTime) {
  test::TempDir dir;
  for (const std::string& path : {dir / "notify.sock", std::string("@gravlok-test-") + std::to_string(getpid())}) {
    SCOPED_TRACE(path);
    Listener listener(path);
    ServiceNotifier notifier(path, std::chrono::microseconds(seconds(10)));
    notifier.ready(4321);
    EXPECT_EQ(listener.taken(), std::vector<std::string>{"MAINPID=4321\nREADY=1\n"});
    const auto start = ServiceNotifier::Clock::time_point(seconds(1000));
    notifier.start_watchdog(start);
    std::vector<int> sent_at;
    for (int s = 1; s <= 20; ++s) {
      notifier.keep_alive(start + seconds(s));
      for (const std::string& m : listener.taken()) {
        EXPECT_EQ(m, "WATCHDOG=1\n");
        sent_at.push_back(s);
      }
    }
    // Every 4 s (5 s, less the second the per-second work may be late): never 10 s without one.
    EXPECT_EQ(sent_at, (std::vector<int>{4, 8, 12, 16, 20}));
  }
}

TEST(ServiceNotifier, WithoutASocketNothingIsSentOrOpened) {
  ServiceNotifier off;
  EXPECT_FALSE(off.enabled());
  off.ready(1);
  off.keep_alive();
  off.status("x");
  ServiceNotifier no_watchdog("@gravlok-none", std::nullopt);
  EXPECT_EQ(no_watchdog.keep_alive_interval(), std::chrono::microseconds::max());
}

}  // namespace
}  // namespace gvk
