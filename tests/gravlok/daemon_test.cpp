// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The daemon driven in-process: datagrams written into socket pairs that stand
// in for the raw sockets, a clock the test sets, commands recorded.
#include "gravlok/daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/addresses.h"
#include "support/calendar.h"
#include "support/datagrams.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::ip;
using test::operator""_ip;

using test::utc;

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\nSP 53\n");
    test::write_file(layout.proc_stat, "cpu  300 0 100 600 0 0 0\n");
    for (int i = 0; i < 3; ++i) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
      feeders[i] = UniqueFd(pair[1]);
      raw[i] = UniqueFd(pair[0]);
    }
    daemon.log.set_path(layout.activity_log.c_str());
    daemon.take_start_time();
    daemon.load_configuration_file();
    daemon.set_sockets(std::move(raw[0]), std::move(raw[1]), std::move(raw[2]));
  }

  enum Socket { icmp = 0, tcp = 1, udp = 2 };
  void feed(Socket s, const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(send(feeders[s].get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  std::vector<std::string> activity() { return test::log_messages(layout.activity_log); }
  std::vector<std::string> packets() { return test::log_messages(layout.packet_log); }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  std::time_t now = utc(2026, 12, 16, 12, 34, 56);
  std::vector<int> nice_calls;
  Gravlok daemon{layout, runner, [this] { return now; }, [this](pid_t, int nice) { nice_calls.push_back(nice); }};
  UniqueFd feeders[3], raw[3];
};

TEST_F(DaemonTest, PassWithNothingWaitingChangesNothingButTheClockWork) {
  EXPECT_FALSE(daemon.poll_tick());
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_EQ(test::read_file(layout.packet_log), "");
}

TEST_F(DaemonTest, TwoDatagramsOnOneSocketAreHandledInTwoPasses) {
  on_signal(SIGHUP);
  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 80));
  feed(tcp, test::tcp_datagram("198.51.100.8", 4001, "192.0.2.10", 81));

  EXPECT_TRUE(daemon.poll_tick());
  ASSERT_EQ(packets().size(), 1u);
  EXPECT_EQ(runner.commands, std::vector<std::string>{layout.resolver_program + " 198.51.100.7 &"});

  EXPECT_TRUE(daemon.poll_tick());
  ASSERT_EQ(packets().size(), 2u);
  EXPECT_EQ(packets()[1], "T     198.51.100.8  4001       192.0.2.10    81");
  EXPECT_EQ(runner.commands.back(), layout.resolver_program + " 198.51.100.8 &");

  EXPECT_FALSE(daemon.poll_tick());
  EXPECT_EQ(daemon.counters.tcp_minute_count, 2);
}

TEST_F(DaemonTest, OnePassTakesOneDatagramFromEachSocketInOrder) {
  on_signal(SIGHUP);
  feed(udp, test::udp_datagram("198.51.100.9", 53, "192.0.2.10", 5353));
  feed(tcp, test::tcp_datagram("198.51.100.8", 4000, "192.0.2.10", 80));
  feed(icmp, test::icmp_datagram("198.51.100.7", "192.0.2.10", 8));
  EXPECT_TRUE(daemon.poll_tick());
  const auto lines = packets();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][0], 'I');
  EXPECT_EQ(lines[1][0], 'T');
  EXPECT_EQ(lines[2][0], 'U');
}

TEST_F(DaemonTest, FloodOnOneSocketIsTakenOneDatagramPerPassAndOthersStillGetTheirTurn) {
  constexpr int kFlood = 100;  // more than one batch from the kernel
  for (int i = 0; i < kFlood; ++i) feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 80));
  for (int pass = 1; pass <= 10; ++pass) {
    EXPECT_TRUE(daemon.poll_tick());
    EXPECT_EQ(daemon.counters.tcp_minute_count, pass);
  }
  feed(icmp, test::icmp_datagram("198.51.100.8", "192.0.2.10", 3));
  int passes = 0;
  while (daemon.counters.icmp_minute_count == 0 && passes < 70) {
    daemon.poll_tick();
    ++passes;
  }
  EXPECT_EQ(daemon.counters.icmp_minute_count, 1);
  EXPECT_LE(passes, 64);  // an idle socket is looked at again within a batch's worth of passes
  EXPECT_EQ(daemon.counters.tcp_minute_count, 10 + passes);
  while (daemon.poll_tick()) {
  }
  EXPECT_EQ(daemon.counters.tcp_minute_count, kFlood);
}

TEST_F(DaemonTest, HangupTogglesThePacketLogFromTheNextPass) {
  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 80));
  daemon.poll_tick();
  EXPECT_TRUE(packets().empty());  // off at start-up

  on_signal(SIGHUP);
  EXPECT_TRUE(packets().empty());  // the handler only records the delivery
  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 80));
  daemon.poll_tick();
  EXPECT_EQ(packets().size(), 1u);

  on_signal(SIGHUP);
  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 80));
  daemon.poll_tick();
  EXPECT_EQ(packets().size(), 1u);
  const auto log = activity();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Packet Logging ON");
  EXPECT_EQ(log[1], "Packet Logging OFF");
}

TEST_F(DaemonTest, TwoHangupsBeforeAPassAreTwoActions) {
  on_signal(SIGHUP);
  on_signal(SIGHUP);
  daemon.poll_tick();
  EXPECT_EQ(activity(), (std::vector<std::string>{"Packet Logging ON", "Packet Logging OFF"}));
}

TEST_F(DaemonTest, ReloadReplacesTheTablesForThePassThatCarriesItOut) {
  EXPECT_EQ(daemon.config.blocked_dst_ports[23], 'Y');
  test::write_file(layout.configuration, "MA 192.0.2.10\nBP 2323\n");
  on_signal(SIGUSR1);
  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 23));
  daemon.poll_tick();
  EXPECT_EQ(activity().front(), "Reloading configuration...");
  EXPECT_EQ(daemon.config.blocked_dst_ports[23], 'N');
  EXPECT_EQ(daemon.config.blocked_dst_ports[2323], 'Y');
  EXPECT_EQ(daemon.blacklist.is_blacklisted("198.51.100.7"_ip), 0);
}

// A reload that cannot read the file keeps judging by the configuration in
// use: an emptied one would let every scanner in until the next good reload.
TEST_F(DaemonTest, ReloadThatCannotReadTheFileKeepsTheConfigurationInUse) {
  struct Case {
    const char* what;
    void (*replace)(const std::string& path);
    const char* why;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { std::remove(path.c_str()); }, "No such file or directory"},
      {"a FIFO",
       [](const std::string& path) {
         std::remove(path.c_str());
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"every read fails",
       [](const std::string& path) {
         std::remove(path.c_str());
         std::filesystem::create_symlink("/proc/self/mem", path);
       },
       "Input/output error"},
  };
  int source = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\nSP 53\n");
    on_signal(SIGUSR1);
    daemon.poll_tick();
    c.replace(layout.configuration);
    on_signal(SIGUSR1);
    now += 60;  // past the once-a-minute notice of a FIFO
    daemon.poll_tick();
    EXPECT_EQ(activity().back(), "Cannot read configuration " + layout.configuration + ": " + c.why +
                                     "; the configuration in use stays");
    const std::string attacker = "198.51.100." + std::to_string(source++);
    feed(tcp, test::tcp_datagram(attacker.c_str(), 4000, "192.0.2.10", 23));
    daemon.poll_tick();
    EXPECT_EQ(daemon.blacklist.is_blacklisted(ip(attacker.c_str())), 1) << "port 23 is still blocked";
    std::remove(layout.configuration.c_str());
  }
}

TEST(DaemonStart, ConfigurationThatCannotBeReadAtStartJudgesNothingAndSaysSo) {
  test::TempDir dir;
  const Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  Gravlok daemon{layout, runner, [] { return std::time_t{0}; }, [](pid_t, int) {}};
  daemon.log.set_path(layout.activity_log.c_str());
  EXPECT_FALSE(daemon.load_configuration_file());
  EXPECT_EQ(test::log_messages(layout.activity_log),
            std::vector<std::string>{"Cannot read configuration " + layout.configuration +
                                     ": No such file or directory; nothing is judged"});
  EXPECT_EQ(daemon.config.port_policy.own_address_count, 0);
}

// A reload of a file whose newer directives the daemon would misread keeps
// what it judges by; the directives every file has always had are read as
// they always were, the whole configuration replaced and nothing added to
// the activity log; warnings never stop one.
TEST_F(DaemonTest, ReloadKeepsTheConfigurationInUseOnlyForErrorsOfTheNewerDirectives) {
  struct Case {
    const char* file;
    bool taken;
  };
  const Case cases[] = {
      {"MA 192.0.2.10\nBP 2323\nBP 24,2424\n", true},        // "24,2424" reads as 24, as it always has
      {"BP 2323\n", true},                                    // no MA: nothing judged, as the file says
      {"MA 192.0.2.10\nBP 2323\nBA dialup # note\n", true},  // the comment is part of the pattern
      {"MA 192.0.2.10\nBP 2323\nBP 22\n", true},             // every ssh client blocked: a warning
      {"MA 192.0.2.10\nBP 2323\nU6 200\n", false},           // no prefix length 48-128
      {"MA 192.0.2.10\nBP 2323\nRA yes\n", false},           // on or off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\n");
    ASSERT_TRUE(daemon.load_configuration_file());
    test::write_file(layout.configuration, c.file);
    on_signal(SIGUSR1);
    daemon.poll_tick();
    EXPECT_EQ(daemon.config.blocked_dst_ports[2323] == 'Y', c.taken);
    EXPECT_EQ(daemon.config.blocked_dst_ports[23] == 'Y', !c.taken);
    if (c.taken)
      EXPECT_EQ(activity().back(), "Reloading configuration...");
    else
      EXPECT_NE(activity().back().find("; the configuration in use stays"), std::string::npos) << activity().back();
  }
}

// The hold follows the policy as the daemon applies it: reloaded when the
// firewall check finds the packet filter flushed, empty in watch-only mode.
TEST_F(DaemonTest, KernelHoldFollowsAFlushedFilterAndHoldsNobodyInWatchOnlyMode) {
  std::vector<bool> loads;  // the hold's switch at each load
  daemon.kernel_hold.set_loader([&](const PortPolicy& p) {
    loads.push_back(p.kernel_hold);
    return std::string();
  });
  test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\nKH on\n");
  ASSERT_TRUE(daemon.load_configuration_file());
  EXPECT_EQ(loads, std::vector<bool>{true});

  test::write_file(layout.check_fw, "#!/bin/sh\n");
  chmod(layout.check_fw.c_str(), 0700);
  runner.exit_status[layout.check_fw] = 11 << 8;  // gravlok's table was missing
  daemon.blacklist.check_firewall();
  runner.reap();
  now += 1;
  daemon.poll_tick();
  EXPECT_EQ(loads, (std::vector<bool>{true, true}));
  now += 1;
  daemon.poll_tick();
  EXPECT_EQ(loads.size(), 2u) << "once per rebuild found";

  test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\nKH on\nWO on\n");
  ASSERT_TRUE(daemon.load_configuration_file());
  EXPECT_EQ(loads, (std::vector<bool>{true, true, false}));
}

// The kernel's account of its holds: asked for in the background after a
// minute in which the port rules gave a verdict, taken once its answer is
// there, counted in the status and the hourly summary; a held source the
// daemon did not block is told. A quiet minute asks nothing.
TEST_F(DaemonTest, KernelHoldsAreCountedAndOneTheDaemonDidNotBlockIsTold) {
  daemon.kernel_hold.set_loader([](const PortPolicy&) { return std::string(); });
  test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\nKH on\n");
  ASSERT_TRUE(daemon.load_configuration_file());
  std::filesystem::create_directories(std::filesystem::path(layout.hold_report).parent_path());
  const std::string ask = layout.hold_fw + " --report &";
  const auto asks = [&] { return std::count(runner.commands.begin(), runner.commands.end(), ask); };

  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 23));
  EXPECT_TRUE(daemon.poll_tick());
  now += 60;
  daemon.poll_tick();
  runner.reap();
  EXPECT_EQ(asks(), 1);
  test::write_file(layout.hold_report, "holds 2\ndrops 5\nseen 198.51.100.7 20000\nseen 198.51.100.9 15000\n");
  now += 1;
  daemon.poll_tick();
  EXPECT_EQ(activity().back(),
            "The kernel held 1 sources that gravlok did not block (198.51.100.9 the first): the two disagreed");
  const std::string status = answer_control_request(daemon.control_view, "status", now).first;
  EXPECT_NE(status.find("\nkernel held: 2 sources, 1 of them confirmed by gravlok\n"), std::string::npos) << status;

  now += 60;
  daemon.poll_tick();
  runner.reap();
  EXPECT_EQ(asks(), 1) << "nobody judged by a port rule since: nothing asked";
  now += 3600;
  daemon.poll_tick();
  const std::vector<std::string> lines = activity();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  ->  Kernel holds: 2, confirmed by gravlok: 1"), lines.end());
}

TEST_F(DaemonTest, ConfigurationThatIsAFifoIsSkippedAndToldOnceAMinute) {
  std::remove(layout.configuration.c_str());
  ASSERT_EQ(mkfifo(layout.configuration.c_str(), 0600), 0);
  const std::string told =
      "Cannot read configuration " + layout.configuration + ": not a regular file; the configuration in use stays";
  on_signal(SIGUSR1);
  daemon.poll_tick();  // returns: the FIFO is never waited on
  on_signal(SIGUSR1);
  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 80));
  on_signal(SIGHUP);
  EXPECT_TRUE(daemon.poll_tick());  // the loop goes on: signals and datagrams
  EXPECT_EQ(packets().size(), 1u);
  EXPECT_EQ(activity(), (std::vector<std::string>{"Reloading configuration...", told, "Packet Logging ON",
                                                  "Reloading configuration..."}));
  now += 60;
  on_signal(SIGUSR1);
  daemon.poll_tick();
  EXPECT_EQ(activity().back(), told);

  // A link to a regular file is how administrators keep configurations.
  std::remove(layout.configuration.c_str());
  test::write_file(dir / "site.conf", "MA 192.0.2.10\nBP 2323\n");
  std::filesystem::create_symlink(dir / "site.conf", layout.configuration);
  on_signal(SIGUSR1);
  daemon.poll_tick();
  EXPECT_EQ(daemon.config.blocked_dst_ports[2323], 'Y');
}

TEST_F(DaemonTest, ScheduleFollowsTheTurnsOfSecondMinuteAndHour) {
  // Started at 12:34:56: the per-second work runs at once, the first
  // statistics file at 12:35:00, the first summary at 13:00:00.
  test::write_file(layout.blacklist, "");
  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 80));
  daemon.poll_tick();
  EXPECT_EQ(daemon.last_second, 56);
  EXPECT_EQ(daemon.load.load_average(), 40.0);
  EXPECT_FALSE(std::filesystem::exists(layout.statistics));

  now = utc(2026, 12, 16, 12, 34, 59);
  daemon.poll_tick();
  EXPECT_FALSE(std::filesystem::exists(layout.statistics));
  EXPECT_TRUE(nice_calls.empty());

  now = utc(2026, 12, 16, 12, 35, 0);
  daemon.poll_tick();
  EXPECT_EQ(test::read_file(layout.statistics), "1 0 0\n");
  EXPECT_EQ(nice_calls, std::vector<int>{-19});
  EXPECT_TRUE(activity().empty());

  now = utc(2026, 12, 16, 13, 0, 0);
  daemon.poll_tick();
  EXPECT_EQ(test::read_file(layout.statistics), "0 0 0\n");
  EXPECT_EQ(activity(), (std::vector<std::string>{"Packets Processed Last Hour by Gravlok:", "  ->  TCP Packets: 1",
                                                  "  ->  UDP Packets: 0", "  -> ICMP Packets: 0"}));
  EXPECT_EQ(nice_calls.size(), 2u);
}

TEST_F(DaemonTest, OffendingPacketBlocksItsSourceOnceAndAgeingLiftsIt) {
  test::cache_names(layout.cache_root, {{"198.51.100.7", "scanner.example.net"}});

  feed(tcp, test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 23));
  feed(tcp, test::tcp_datagram("198.51.100.7", 4001, "192.0.2.10", 23));
  daemon.poll_tick();
  daemon.poll_tick();
  EXPECT_EQ(runner.commands, std::vector<std::string>{layout.block_ip + " 198.51.100.7 &"});
  EXPECT_EQ(activity(), (std::vector<std::string>{"Blocked 198.51.100.7(4000) -> 192.0.2.10(23)",
                                                  "        -> scanner.example.net"}));

  // The pass of the block is the first ageing pass (second :56 is new); 7199
  // more count it down to 0, and the 7201st lifts it.
  for (int pass = 0; pass < 7199; ++pass) {
    now += 1;
    daemon.poll_tick();
  }
  EXPECT_EQ(daemon.blacklist.is_blacklisted("198.51.100.7"_ip), 1);
  now += 1;
  daemon.poll_tick();
  EXPECT_EQ(daemon.blacklist.is_blacklisted("198.51.100.7"_ip), 0);
  EXPECT_EQ(runner.commands.back(), layout.unblock_ip + " 198.51.100.7 &");
  EXPECT_EQ(activity().back(), "Unblocked 198.51.100.7");
}

// A stop asked for by a signal the daemon can catch is told in the journal,
// never in the activity log, which has no line for an end; the signal then
// ends it as before (a supervisor sees the same end).
TEST_F(DaemonTest, StopBySignalIsJournalledThenEndsTheDaemon) {
  const std::string journal = layout.activity_log + ".journal";
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    std::remove(journal.c_str());
    const size_t lines = activity().size();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's journal, written where the parent can read it.
      daemon.log.set_journal([&journal](const char* message) {
        if (std::FILE* f = std::fopen(journal.c_str(), "a")) {
          std::fprintf(f, "%s\n", message);
          std::fclose(f);
        }
      });
      install_stop_handlers();
      raise(signal_number);
      daemon.poll_tick();
      _exit(0);  // not reached when the stop works
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
    EXPECT_EQ(test::read_file(journal), "Gravlok stopped by signal " + std::to_string(signal_number) + "\n");
    EXPECT_EQ(activity().size(), lines);
  }
}

}  // namespace
}  // namespace gvk
