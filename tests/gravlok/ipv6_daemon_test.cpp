// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// IPv6 through the daemon in-process: datagrams written into socket pairs
// that stand in for the six raw sockets, commands recorded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/host_cache6.h"
#include "gravlok/daemon.h"
#include "support/calendar.h"
#include "support/datagrams.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using Strings = std::vector<std::string>;

// Checks which IPv6 datagrams lead to a block, how wide that block is, and how blocks are stored,
// restored and aged. A test feeds datagrams into the queues, drains the daemon until it has
// nothing left to do, and compares the recorded commands with the expected ones. The fixture holds
// the daemon, the recorder and a clock that stands still unless a test moves it. Recorded commands
// pile up, so a test with several rounds clears them before the next one.
constexpr const char* kHost = "2001:db8::10";

class Ipv6DaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    configure("MA 192.0.2.10\nMA 2001:db8::10\nBP 23\nSP 53\n");
    test::write_file(layout.proc_stat, "cpu  300 0 100 600 0 0 0\n");
    // The block and unblock programs must exist and be executable, because the daemon reports a
    // program it cannot run and then issues no command for it. The content does not matter here,
    // as commands are recorded.
    for (const std::string* program : {&layout.block_ip6, &layout.unblock_ip6}) {
      test::write_file(*program, "#!/bin/sh\n");
      chmod(program->c_str(), 0755);
    }
    UniqueFd raw[6];
    for (int i = 0; i < 6; ++i) {
      int pair[2];
      // Datagram sockets keep message boundaries, so one send is one datagram to the daemon. Being
      // nonblocking, an empty queue lets a poll return instead of hanging the test.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
      feeders[i] = UniqueFd(pair[1]);
      raw[i] = UniqueFd(pair[0]);
    }
    daemon.log.set_path(layout.activity_log.c_str());
    daemon.take_start_time();
    daemon.set_sockets(std::move(raw[0]), std::move(raw[1]), std::move(raw[2]));
    daemon.set_sockets6(std::move(raw[3]), std::move(raw[4]), std::move(raw[5]));
  }

  void configure(const std::string& text) {
    test::write_file(layout.configuration, text);
    daemon.load_configuration_file();
  }

  // The values are indexes into feeders, in the order SetUp hands the sockets over: 0 to 2 are the
  // IPv4 queues and 3 to 5 the IPv6 ones.
  enum Socket { icmp6 = 3, tcp6 = 4, udp6 = 5 };
  void feed(Socket s, const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(send(feeders[s].get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  void drain() {
    // poll_tick returns true while there may be more to do, so the loop ends at the first idle
    // pass.
    while (daemon.poll_tick()) {
    }
  }
  // The firewall commands, without the resolver's.
  Strings firewall_commands() const {
    Strings out;
    // rfind with position 0 tests for a prefix: it gives 0 when the command starts with the
    // resolver's path and npos otherwise.
    for (const std::string& c : runner.commands)
      if (c.rfind(layout.resolver_program, 0) != 0) out.push_back(c);
    return out;
  }
  Strings resolver_commands() const {
    Strings out;
    for (const std::string& c : runner.commands)
      if (c.rfind(layout.resolver_program, 0) == 0) out.push_back(c);
    return out;
  }
  // The trailing ampersand belongs to blocks made while running; blocks renewed at start are
  // expected without it.
  std::string block(const std::string& key) const { return layout.block_ip6 + " " + key + " &"; }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  std::time_t now = test::utc(2026, 12, 16, 12, 34, 56);
  // Members are initialised in the order they are declared, so the daemon has to stay below
  // layout, runner and now. The clock reads now at each call, which lets a test move time by
  // assigning to it. The last callback does nothing with the process id and number it is given.
  Gravlok daemon{layout, runner, [this] { return now; }, [](pid_t, int) {}};
  UniqueFd feeders[6];
};

// A file of IPv4 lines alone makes the counts, commands and logs of IPv4:
// IPv6 datagrams take part only once a line names IPv6.
TEST_F(Ipv6DaemonTest, WithoutALineNamingIpv6ItsDatagramsLeaveNoTrace) {
  struct Case {
    const char* file;
    bool watched;
  };
  const Case cases[] = {
      {"MA 192.0.2.10\nBP 23\nBP 0\n", false},
      {"MA 192.0.2.10\nMA 2001:db8::10\nBP 23\nBP 0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    configure(c.file);
    runner.commands.clear();
    daemon.counters.tcp_minute_count = daemon.counters.icmp_minute_count = 0;
    daemon.capture.packet_logging = 1;
    std::remove(layout.packet_log.c_str());
    feed(tcp6, test::tcp6_datagram("2001:db8:77::1", 4000, kHost, 23));
    feed(icmp6, test::icmp6_datagram("2001:db8:78::1", kHost, 128));
    drain();
    EXPECT_EQ(daemon.counters.tcp_minute_count + daemon.counters.icmp_minute_count, c.watched ? 2 : 0);
    EXPECT_EQ(runner.commands.empty(), !c.watched);
    EXPECT_EQ(test::read_file(layout.packet_log).empty(), !c.watched);
  }
}

TEST_F(Ipv6DaemonTest, OnlyEchoRequestAndReplyReachTheIcmpRule) {
  // "I" with a pattern no name matches would fire for any ICMP the rule
  // judges; the port rule of port 0 fires for every ICMP datagram judged.
  configure("MA 2001:db8::10\nBP 0\n");
  struct Case {
    int type;
    bool judged;
  };
  const Case cases[] = {
      {1, false},   {2, false},   {3, false},   {4, false},                                 // errors
      {130, false}, {131, false}, {132, false}, {143, false},                               // multicast listeners
      {133, false}, {134, false}, {135, false}, {136, false}, {137, false},                 // neighbour discovery
      {200, false}, {0, false},                                                             // others
      {128, true},  {129, true},                                                            // echo
  };
  int source = 1;
  for (const Case& c : cases) {
    // Every case gets a network of its own, so that a block from an earlier case cannot hide the
    // result of a later one.
    const std::string from = "2001:db8:" + std::to_string(source++) + "::1";
    runner.commands.clear();
    feed(icmp6, test::icmp6_datagram(from.c_str(), kHost, c.type));
    drain();
    // source has already moved on, hence the minus one: the first case sends from 2001:db8:1::1
    // and expects 2001:db8:1::/64.
    const std::string unit = "2001:db8:" + std::to_string(source - 1) + "::/64";
    EXPECT_EQ(firewall_commands(), c.judged ? Strings{block(unit)} : Strings{}) << "type " << c.type;
  }
}

TEST_F(Ipv6DaemonTest, AScannerIsBlockedByItsSlash64AndAnotherAddressOfItIsNotBlockedAgain) {
  feed(tcp6, test::tcp6_datagram("2001:db8:5:6::20", 4000, kHost, 23));
  drain();
  EXPECT_EQ(firewall_commands(), Strings{block("2001:db8:5:6::/64")});
  // The block covers the whole /64, so an address that never sent anything is blacklisted too,
  // while one in the neighbouring network 5:7 is not.
  EXPECT_EQ(daemon.blacklist.is_blacklisted(*Ipv6Address::parse("2001:db8:5:6:ffff::1")), 1);
  EXPECT_EQ(daemon.blacklist.is_blacklisted(*Ipv6Address::parse("2001:db8:5:7::20")), 0);
  // The record: the text, NULs to 44 bytes, the seconds left little-endian.
  std::string want("2001:db8:5:6::/64");
  want.resize(44, '\0');
  // The length of 4 is needed because the literal holds NULs, which would end the string early.
  // 0x1c1f is 7199, one second less than the 7200 of a new block.
  want += std::string("\x1f\x1c\0\0", 4);  // 7199: the pass's ageing follows the block
  EXPECT_EQ(test::read_file(layout.blacklist6), want);

  runner.commands.clear();
  feed(tcp6, test::tcp6_datagram("2001:db8:5:6::21", 4000, kHost, 23));
  feed(udp6, test::udp6_datagram("2001:db8:5:6::22", 4000, kHost, 23));
  drain();
  EXPECT_EQ(firewall_commands(), Strings{});
  EXPECT_EQ(resolver_commands(), Strings{});  // inside a blocked network: nobody to name
  ASSERT_EQ(daemon.blacklist.records6().size(), 1u);
  EXPECT_STREQ(daemon.blacklist.records6()[0].address, "2001:db8:5:6::/64");
  // The hourly count goes up for datagrams from a blocked network too: one before the block and
  // two after it.
  EXPECT_EQ(daemon.counters.ipv6_hour_count, 3);
}

TEST_F(Ipv6DaemonTest, TheUnitFallsBackToTheAddressWhereItsNetworkHoldsAnOwnOrNeverBlockedAddress) {
  struct Case {
    const char* configuration;
    const char* source;
    const char* key;
  };
  // The network is kept if no own or never-blocked address falls inside it. With U6 56 the source
  // 2001:db8:a:9::6 lies in 2001:db8:a::/56, which spans a:0 to a:ff and so holds a:ff::1; the key
  // falls back to /128. A prefix counts like an address: the /72 lies inside 7:8::/64, and
  // b:1::/64 inside 2001:db8:b::/48. The sources differ so that no earlier block covers a later
  // one.
  const Case cases[] = {
      {"MA 2001:db8::10\nBP 23\n", "2001:db8::99", "2001:db8::99/128"},  // the host's own /64
      {"MA 2001:db8::10\nBP 23\nNB 2001:db8:7:7::5\n", "2001:db8:7:7::6", "2001:db8:7:7::6/128"},
      {"MA 2001:db8::10\nBP 23\nNB 2001:db8:7:8:ff00::/72\n", "2001:db8:7:8::6", "2001:db8:7:8::6/128"},
      {"MA 2001:db8::10\nBP 23\nNB 2001:db8:7:7::5\n", "2001:db8:7:9::6", "2001:db8:7:9::/64"},
      {"MA 2001:db8::10\nBP 23\nU6 48\n", "2001:db8:8:9::6", "2001:db8:8::/48"},
      {"MA 2001:db8::10\nBP 23\nU6 128\n", "2001:db8:9:9::6", "2001:db8:9:9::6/128"},
      {"MA 2001:db8::10\nBP 23\nU6 56\nNB 2001:db8:a:ff::1\n", "2001:db8:a:9::6", "2001:db8:a:9::6/128"},
      {"MA 2001:db8::10\nMA 2001:db8:b:1::/64\nBP 23\nU6 48\n", "2001:db8:b:2::6", "2001:db8:b:2::6/128"},
  };
  for (const Case& c : cases) {
    configure(c.configuration);
    runner.commands.clear();
    feed(tcp6, test::tcp6_datagram(c.source, 4000, kHost, 23));
    drain();
    EXPECT_EQ(firewall_commands(), Strings{block(c.key)}) << c.configuration;
  }
}

TEST_F(Ipv6DaemonTest, HousekeepingAndTheHostsOwnTrafficAreNeverJudged) {
  configure("MA 2001:db8::10\nMA fe80::1\nBP 23\nBP 0\nNB 2001:db8:99::/48\n");
  const struct {
    const char* source;
    const char* destination;
  } cases[] = {
      {"::", kHost},                    // unspecified source
      {"ff02::1", kHost},               // multicast source
      {"::1", kHost},                   // loopback
      {"2001:db8::10", kHost},          // the host's own address, spoofed
      {"2001:db8:99:1::1", kHost},      // NB
      {"2001:db8:5::1", "ff02::1"},     // to a multicast group
      {"2001:db8:5::1", "fe80::2"},     // link-local, no MA names it
      {"::ffff:198.51.100.1", kHost},   // a mapped source
      {"2001:db8:5::1", "2001:db8::11"},  // not the host's
      {"::192.0.2.1", kHost},           // ::/96, which holds ::1
      {"fe80::7", "fe80::1"},           // a neighbour's link-local address (the router's among them)
      {"fe80::7", kHost},
  };
  for (const auto& c : cases) {
    feed(tcp6, test::tcp6_datagram(c.source, 4000, c.destination, 23));
    feed(icmp6, test::icmp6_datagram(c.source, c.destination, 128));
  }
  drain();
  EXPECT_EQ(firewall_commands(), Strings{});
  // A link-local address the configuration names is judged, for a source that is.
  feed(tcp6, test::tcp6_datagram("2001:db8:5::7", 4000, "fe80::1", 23));
  drain();
  EXPECT_EQ(firewall_commands(), Strings{block("2001:db8:5::/64")});
}

TEST_F(Ipv6DaemonTest, TruncatedDatagramsAreJudgedByWhatTheyHold) {
  configure("MA 2001:db8::10\nBP 23\nBP 0\n");
  std::vector<uint8_t> addresses_only = test::ipv6_datagram("2001:db8:1::1", kHost, {});
  feed(tcp6, addresses_only);
  feed(icmp6, addresses_only);  // no type: none that is judged
  // 31 bytes cannot hold two 16-byte addresses, so the destination is incomplete.
  feed(tcp6, std::vector<uint8_t>(addresses_only.begin(), addresses_only.begin() + 31));
  // The payload is source port 1 and a single byte of the destination port. The block expected for
  // 2001:db8:2::/64 shows that such a port reads as 0 and meets BP 0.
  feed(udp6, test::ipv6_datagram("2001:db8:2::1", kHost, {0, 1, 0}));  // half a destination port
  drain();
  // The TCP datagram without a header reads as port 0 to port 0.
  EXPECT_EQ(firewall_commands(), (Strings{block("2001:db8:1::/64"), block("2001:db8:2::/64")}));
}

TEST_F(Ipv6DaemonTest, ASourceRotatingThroughItsSlash64StartsOneResolver) {
  configure("MA 2001:db8::10\n");
  for (int i = 1; i <= 300; ++i) {
    char source[64];
    // The fifth and last groups change with i while the first four stay, so all 300 sources share
    // 2001:db8:42:1::/64. The first is 2001:db8:42:1:7::1, the address the resolver is expected to
    // be started with.
    std::snprintf(source, sizeof source, "2001:db8:42:1:%x::%x", i * 7, i);
    feed(udp6, test::udp6_datagram(source, 4000, kHost, 80));
    // One pass for each datagram keeps the queue short. A nonblocking send fails once the socket's
    // queue is full, and 300 at once could fill it.
    daemon.poll_tick();
  }
  drain();
  EXPECT_EQ(resolver_commands(), Strings{layout.resolver_program + " 2001:db8:42:1:7::1 &"});
  // State is kept by network, not by address, so a rotating source cannot make it grow.
  EXPECT_EQ(daemon.dispatch.state6_size(), 1u);
  feed(udp6, test::udp6_datagram("2001:db8:42:2::1", 4000, kHost, 80));
  drain();
  EXPECT_EQ(resolver_commands().size(), 2u);
}

TEST_F(Ipv6DaemonTest, TheHostNameRulesJudgeIpv6SourcesByTheirCachedNames) {
  configure("MA 2001:db8::10\nBA evil\nI friend\n");
  const auto cache = [this](const char* text, const char* name) {
    const Ipv6Address a = *Ipv6Address::parse(text);
    const std::span<const uint8_t, 16> bytes(a.bytes(), 16);
    const std::string path = daemon.cache6.cache_file_path(bytes);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    HostRecord6 record{};
    std::strncpy(record.address, a.text().c_str(), sizeof record.address - 1);
    std::strncpy(record.host_name, name, sizeof record.host_name - 1);
    // The record is added to what the file already holds, so names whose addresses share a cache
    // file do not overwrite each other. The zeroed record and the copies of one byte less than the
    // field keep both texts terminated.
    std::string bytes_of_file = test::read_file(path);
    bytes_of_file.append(reinterpret_cast<const char*>(&record), sizeof record);
    test::write_file(path, bytes_of_file);
  };
  cache("2001:db8:e::1", "host.evil.example");
  cache("2001:db8:f::1", "pinger.example");
  cache("2001:db8:d::2", "friend.example");
  feed(tcp6, test::tcp6_datagram("2001:db8:e::1", 4000, kHost, 80));   // BA
  feed(icmp6, test::icmp6_datagram("2001:db8:f::1", kHost, 128));       // echo from a name no I allows
  drain();
  feed(icmp6, test::icmp6_datagram("2001:db8:d::2", kHost, 128));       // echo from a friend
  feed(icmp6, test::icmp6_datagram("2001:db8:f::1", kHost, 1));         // an error report is never judged
  drain();
  // The TCP datagram was fed first, yet the ICMP block comes first: a pass serves the ICMP queue
  // before the TCP one.
  EXPECT_EQ(firewall_commands(), (Strings{block("2001:db8:f::/64"), block("2001:db8:e::/64")}));
  EXPECT_EQ(resolver_commands(), Strings{});  // every source has its name cached
  const Strings log = test::log_messages(layout.activity_log);
  EXPECT_NE(std::find(log.begin(), log.end(), "Blocked 2001:db8:e::/64(4000) -> 2001:db8::10(80)"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "        -> host.evil.example"), log.end());
}

TEST_F(Ipv6DaemonTest, PacketLogHasLinesOfTheirOwnForIpv6) {
  // The handler is called directly, before anything is fed, so that packet logging is on by the
  // time drain reads the datagrams.
  on_signal(SIGHUP);
  feed(tcp6, test::tcp6_datagram("2001:db8:1::1", 4000, kHost, 80));
  feed(udp6, test::udp6_datagram("2001:db8:1::1", 53, kHost, 5353));
  feed(icmp6, test::icmp6_datagram("fe80::1", "ff02::1", 134));
  drain();
  on_signal(SIGHUP);
  daemon.poll_tick();
  // Lines follow the order in which the queues are served, not the order of feeding. The type 134
  // message to a multicast group is logged although no rule would judge it.
  EXPECT_EQ(test::log_messages(layout.packet_log),
            (Strings{"I6 fe80::1 ff02::1 134", "T6 2001:db8:1::1 4000 2001:db8::10 80",
                     "U6 2001:db8:1::1 53 2001:db8::10 5353"}));
}

TEST_F(Ipv6DaemonTest, StoredBlocksAreRenewedAndDamagedOnesNeverReachACommand) {
  std::string bytes;
  auto add = [&bytes](const std::string& text, int32_t left) {
    TimedAddress6 r{};
    // Text shorter than the field is followed by the zeros of the record; text of 44 bytes or more
    // fills it and leaves no NUL.
    std::memcpy(r.address, text.data(), std::min(text.size(), sizeof r.address));
    r.seconds_left = left;
    bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  };
  // Good records stand first and last, so the test also shows that damaged ones between them do
  // not end the reading. Of the nine records seven are damaged; the torn tail is not counted.
  add("2001:db8:1::/64", 100);
  add("2001:DB8:2::/64", 100);            // not as inet_ntop writes it
  add("2001:db8:3::1/64", 100);           // host bits
  add("2001:db8:4::/047", 100);           // leading zero
  add("2001:db8:5::/40", 100);            // shorter than any unit
  add("::ffff:192.0.2.1/128", 100);       // an IPv4 address
  add("2001:db8:6::/64;reboot", 100);
  add(std::string(44, 'a'), 100);         // no NUL in the field
  add("2001:db8:7::7/128", 100);
  bytes.append("partial");                // a torn tail
  test::write_file(layout.blacklist6, bytes);
  daemon.blacklist.start_firewall();
  // The firewall is set up before any block is renewed. The texts end up on a command line, where
  // a semicolon would start another command, so a key must be exactly in the form the daemon
  // writes.
  EXPECT_EQ(firewall_commands(), (Strings{layout.init_fw, layout.block_ip6 + " 2001:db8:1::/64",
                                          layout.block_ip6 + " 2001:db8:7::7/128"}));
  const Strings log = test::log_messages(layout.activity_log);
  EXPECT_NE(std::find(log.begin(), log.end(), "Skipped 7 damaged IPv6 blacklist records"), log.end());
  // A source of a restored block is still blacklisted.
  EXPECT_EQ(daemon.blacklist.is_blacklisted(*Ipv6Address::parse("2001:db8:1::abcd")), 1);
  // A restored /128 covers its one address and not the next one.
  EXPECT_EQ(daemon.blacklist.is_blacklisted(*Ipv6Address::parse("2001:db8:7::8")), 0);
}

TEST_F(Ipv6DaemonTest, BlocksAgeIntoUnblocksOfTheirOwnProgram) {
  feed(tcp6, test::tcp6_datagram("2001:db8:5:6::20", 4000, kHost, 23));
  drain();
  runner.commands.clear();
  EXPECT_EQ(daemon.blacklist.is_blacklisted(*Ipv6Address::parse("2001:db8:5:6::20")), 1);
  daemon.blacklist.age_blacklist();  // the first pass counts one second
  now += 7200;
  daemon.blacklist.age_blacklist();
  drain();
  EXPECT_EQ(firewall_commands(), Strings{layout.unblock_ip6 + " 2001:db8:5:6::/64 &"});
  EXPECT_TRUE(daemon.blacklist.records6().empty());

  // Lifted means lifted for the very source that was asked about last.
  runner.commands.clear();
  EXPECT_EQ(daemon.blacklist.is_blacklisted(*Ipv6Address::parse("2001:db8:5:6::20")), 0);
  feed(tcp6, test::tcp6_datagram("2001:db8:5:6::20", 4000, kHost, 23));
  drain();
  EXPECT_EQ(firewall_commands(), Strings{block("2001:db8:5:6::/64")});
}

TEST_F(Ipv6DaemonTest, WithoutTheIpv6CommandsItIsSaidOnceAndIpv4BlockingGoesOn) {
  // Removed after SetUp has started the daemon, so the lack is met when the first block is due.
  std::filesystem::remove(layout.block_ip6);
  feed(tcp6, test::tcp6_datagram("2001:db8:5:6::20", 4000, kHost, 23));
  feed(tcp6, test::tcp6_datagram("2001:db8:5:7::20", 4000, kHost, 23));
  drain();
  int told = 0;
  for (const std::string& line : test::log_messages(layout.activity_log))
    if (line.rfind("Cannot run " + layout.block_ip6, 0) == 0) ++told;
  // Two networks were blocked, but the message about the program appears once.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(daemon.blacklist.records6().size(), 2u);  // recorded, for a start with the commands in place
  EXPECT_EQ(firewall_commands(), Strings{});
  // IPv4 still blocks (the IPv4 queues are the first three).
  const auto v4 = test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 23);
  // feed takes the IPv6 queues by name, so this datagram goes straight to the IPv4 TCP queue.
  ASSERT_EQ(send(feeders[1].get(), v4.data(), v4.size(), 0), static_cast<ssize_t>(v4.size()));
  drain();
  // An IPv4 block names the bare address, without a prefix length.
  EXPECT_EQ(firewall_commands(), Strings{layout.block_ip + " 198.51.100.7 &"});
}

}  // namespace
}  // namespace gvk
