// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/capture.h"

#include "gravlok/configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/addresses.h"
#include "support/datagrams.h"
#include "support/netlink_feed.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::operator""_ip;
using test::icmp_datagram;
using test::tcp_datagram;
using test::udp_datagram;

// The expected fields are compared only when accepted is true, so a refused case fills them with
// zeros. A row that leaves out tcp_flags still demands that the decoded flags be zero.
struct DecodeCase {
  const char* name;
  Protocol protocol;
  std::vector<uint8_t> bytes;
  bool accepted;
  int source_port, destination_port, icmp_type, icmp_check_flag;
  uint8_t tcp_flags = 0;
};

TEST(CaptureDecode, TakesAddressesPortsAndIcmpFlag) {
  // Taking the vector by value lets each row shorten or alter its own copy of a datagram.
  auto truncated = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    return d;
  };
  // The byte 13 of the transport header: the TCP flags.
  auto with_flags = [](std::vector<uint8_t> d, uint8_t flags) {
    // The low four bits of the first IP byte give the header length in 32-bit words: 5 means 20
    // bytes and puts the flags at offset 33. Working it out from the datagram keeps this right
    // when IP options lengthen the header.
    d[static_cast<size_t>(d[0] & 0x0f) * 4 + 13] = flags;
    return d;
  };
  // The cut lengths sit on field boundaries. An IP header needs 20 bytes, so 19 are refused and 20
  // are accepted with nothing of the transport header. At 22 bytes only the source port, bytes 20
  // and 21, is there. At 33 bytes the last offset is 32, so both ports are read but the flags at
  // 33 are not. Among the ICMP rows, echo request and reply set the check flag, and the error
  // types leave it zero.
  const DecodeCase cases[] = {
      {"tcp", Protocol::tcp, tcp_datagram("10.0.0.5", 1025, "192.168.1.2", 80), true, 1025, 80, 0, 0},
      {"udp", Protocol::udp, udp_datagram("10.0.0.5", 53, "192.168.1.2", 32768), true, 53, 32768, 0, 0},
      {"tcp after ip options", Protocol::tcp, tcp_datagram("10.0.0.5", 4000, "192.168.1.2", 23, 10), true, 4000, 23,
       0, 0},
      {"udp after ip options", Protocol::udp, udp_datagram("10.0.0.5", 4000, "192.168.1.2", 23, 2), true, 4000, 23,
       0, 0},
      {"19 bytes ignored", Protocol::tcp, truncated(tcp_datagram("10.0.0.5", 1, "192.168.1.2", 2), 19), false, 0, 0,
       0, 0},
      {"20-byte tcp has zero ports", Protocol::tcp, truncated(tcp_datagram("10.0.0.5", 1, "192.168.1.2", 2), 20),
       true, 0, 0, 0, 0},
      {"22-byte udp has source port only", Protocol::udp,
       truncated(udp_datagram("10.0.0.5", 7, "192.168.1.2", 9), 22), true, 7, 0, 0, 0},
      {"echo request", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 8), true, 0, 0, 8, 1},
      {"echo reply", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 0), true, 0, 0, 0, 1},
      {"unreachable", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 3), true, 0, 0, 3, 0},
      {"source quench", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 4), true, 0, 0, 4, 0},
      {"time exceeded", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 11), true, 0, 0, 11, 0},
      {"parameter problem", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 12), true, 0, 0, 12, 0},
      {"tcp flags", Protocol::tcp, with_flags(tcp_datagram("10.0.0.5", 8443, "192.168.1.2", 40000), 0x12), true,
       8443, 40000, 0, 0, 0x12},
      {"tcp flags after ip options", Protocol::tcp,
       with_flags(tcp_datagram("10.0.0.5", 8443, "192.168.1.2", 40000, 4), 0x10), true, 8443, 40000, 0, 0, 0x10},
      {"tcp flags beyond the bytes read", Protocol::tcp,
       truncated(with_flags(tcp_datagram("10.0.0.5", 8443, "192.168.1.2", 40000), 0x12), 33), true, 8443, 40000, 0,
       0, 0},
      {"udp has no flags", Protocol::udp,
       [] {
         auto d = udp_datagram("10.0.0.5", 53, "192.168.1.2", 40000);
         // The two headers end at 28 bytes, and resize fills only what it adds, so offset 33 holds
         // 0x12. A decoder that read TCP flags without looking at the protocol would report them
         // here.
         d.resize(40, 0x12);
         return d;
       }(),
       true, 53, 40000, 0, 0, 0},
      {"icmp type after ip options", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 11, 3), true, 0, 0,
       11, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new packet for each case keeps values of the previous row from passing as decoded ones.
    Packet p;
    ASSERT_EQ(decode_datagram(c.protocol, c.bytes.data(), c.bytes.size(), p), c.accepted);
    // After a refusal the packet's contents are not part of what is checked.
    if (!c.accepted) continue;
    EXPECT_EQ(p.source, "10.0.0.5"_ip);
    EXPECT_EQ(p.destination, "192.168.1.2"_ip);
    EXPECT_EQ(p.source_port, c.source_port);
    EXPECT_EQ(p.destination_port, c.destination_port);
    EXPECT_EQ(p.icmp_type, c.icmp_type);
    EXPECT_EQ(p.icmp_check_flag, c.icmp_check_flag);
    EXPECT_EQ(p.tcp_flags, c.tcp_flags);
  }
}

// One Packet is used for both calls on purpose: the first fills ports and flags, and the second
// must reset those it cannot read.
TEST(CaptureDecode, ShortDatagramNeverShowsFieldsOfAnEarlierOne) {
  Packet p;
  auto full = tcp_datagram("10.0.0.5", 4000, "192.168.1.2", 23);
  full[20 + 13] = 0x12;
  ASSERT_TRUE(decode_datagram(Protocol::tcp, full.data(), full.size(), p));
  auto bare = tcp_datagram("10.0.0.6", 4000, "192.168.1.2", 23);
  // The buffer still holds ports 4000 and 23 beyond byte 20, so zero ports also show that the
  // decoder goes by the length it is given and not by what lies in memory.
  ASSERT_TRUE(decode_datagram(Protocol::tcp, bare.data(), 20, p));
  EXPECT_EQ(p.source_port, 0);
  EXPECT_EQ(p.destination_port, 0);
  EXPECT_EQ(p.tcp_flags, 0);
}

// Members are built in the order they are declared, and each initializer uses earlier ones, so a
// new member must come after everything it is built from.
class PacketLogTest : public testing::Test {
 protected:
  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  ActivityLog log;
  Configuration config;
  HostCache cache{layout.cache_root, [](const char*) { return std::string(); }};
  Blacklist blacklist{layout, log, runner, cache};
  ResolverDispatch dispatch{layout, runner, log};
  TrafficCounters counters{layout.statistics, log};
  Rules rules{config, blacklist, cache};
  Capture capture{layout, cache, dispatch, counters, rules, blacklist};

  std::string logged() { return test::read_file(layout.packet_log); }
};

TEST_F(PacketLogTest, WritesAlignedLinesOnlyWhileLoggingIsOn) {
  // Logging starts switched off, so this call must leave no trace in the file.
  capture.log_packet("10.0.0.5"_ip, 1025, "192.168.1.2"_ip, 80, -1);
  EXPECT_EQ(logged(), "");

  capture.packet_logging = 1;
  // The last argument selects the form of the line: -1 gives T, -2 gives U, and an ICMP type such
  // as 8 gives I.
  capture.log_packet("10.0.0.5"_ip, 1025, "192.168.1.2"_ip, 80, -1);
  capture.log_packet("10.0.0.5"_ip, 53, "192.168.1.2"_ip, 32768, -2);
  capture.log_packet("10.0.0.5"_ip, 0, "192.168.1.2"_ip, 0, 8);
  const auto messages = test::log_messages(layout.packet_log);
  ASSERT_EQ(messages.size(), 3u);
  // Counting the space before it, an address takes 17 columns and a port 6, both right-aligned.
  // The ICMP line has no source port column and shows the type where the destination port would
  // be.
  EXPECT_EQ(messages[0], "T         10.0.0.5  1025      192.168.1.2    80");
  EXPECT_EQ(messages[1], "U         10.0.0.5    53      192.168.1.2 32768");
  EXPECT_EQ(messages[2], "I         10.0.0.5      192.168.1.2     8");
}

// The host as the kernel tells it: lo (1) with 127.0.0.1, interface 2 with
// 192.0.2.10 (an MA address in most cases) and 192.0.2.20.
class JudgingTest : public PacketLogTest {
 protected:
  // The answers to the dumps must be waiting before read_changes, so that the host's addresses are
  // known by the time the rules and the capture are given them.
  void SetUp() override {
    host.attach(feed.daemon_end());
    test::answer_dumps(feed, {"192.0.2.10", "192.0.2.20"});
    host.read_changes();
    rules.set_host_addresses(&host);
    capture.watch_with(config, host, would_block);
  }
  // Loads into the same Configuration object the rules were built with, so a second call acts as a
  // reload. A failed ASSERT here leaves only this helper; the test itself goes on, marked as
  // failed.
  void configure(const std::string& text) {
    test::write_file(layout.configuration, text);
    ASSERT_TRUE(load_configuration(config, layout.configuration.c_str()));
  }
  // The source port is fixed at 4000, which the expected log lines repeat. By default the probe
  // arrives on interface 2 for port 23, the port the configurations list under BP.
  void probe(const char* source, const char* destination, int ifindex = 2, int port = 23) {
    const auto d = test::tcp_datagram(source, 4000, destination, port);
    capture.handle_datagram(Protocol::tcp, d.data(), d.size(), ifindex);
  }
  // Picks the block commands out of everything recorded, since resolver commands land in the same
  // list. The count runs from the last time the list was cleared.
  std::vector<std::string> blocks() {
    std::vector<std::string> out;
    for (const std::string& c : runner.commands)
      if (c.starts_with(layout.block_ip)) out.push_back(c);
    return out;
  }

  test::NetlinkFeed feed;
  HostAddresses host;
  std::time_t now = 1'000'000;
  // The clock reads the member now at each call, so a test moves time forward by adding to it.
  WouldBlockList would_block{log, cache, [this] { return now; }};
};

TEST_F(JudgingTest, TheHostsOwnTrafficIsNeverJudged) {
  struct Case {
    const char* what;
    const char* config;
    const char* source;
    const char* destination;
    // 1 is loopback, 2 the outside interface, and 0 means that the interface is not known.
    int ifindex;
    bool blocked;
  };
  const Case cases[] = {
      {"another host", "MA 192.0.2.10\nBP 23\n", "198.51.100.8", "192.0.2.10", 2, true},
      {"interface not told", "MA 192.0.2.10\nBP 23\n", "198.51.100.9", "192.0.2.10", 0, true},
      {"loopback's address", "MA 192.0.2.10\nBP 23\n", "127.0.0.1", "192.0.2.10", 1, false},
      {"127.0.0.0/8 from outside", "MA 192.0.2.10\nBP 23\n", "127.3.4.5", "192.0.2.10", 2, false},
      {"an own address that no MA line names", "MA 192.0.2.10\nBP 23\n", "192.0.2.20", "192.0.2.10", 1, false},
      {"over loopback from any address", "MA 192.0.2.10\nBP 23\n", "198.51.100.10", "192.0.2.10", 1, false},
      {"MA auto: an interface's address", "MA auto\nBP 23\n", "198.51.100.11", "192.0.2.20", 2, true},
      {"MA auto: not the host's", "MA auto\nBP 23\n", "198.51.100.12", "198.51.100.99", 2, false},
      {"MA auto: loopback is not judged for", "MA auto\nBP 23\n", "198.51.100.13", "127.0.0.1", 2, false},
      {"without MA auto the interfaces are not judged for", "MA 192.0.2.10\nBP 23\n", "198.51.100.14",
       "192.0.2.20", 2, false},
  };
  // Each case has a source of its own: a block a case made is no other's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.config);
    // Without this, blocks() would also count the command of an earlier case.
    runner.commands.clear();
    // Removing a file that does not exist is no error, so this also works after a case that
    // blocked nobody.
    std::filesystem::remove(layout.blacklist);
    probe(c.source, c.destination, c.ifindex);
    // A verdict shows in two places, the command and the blacklist, and the two must agree.
    EXPECT_EQ(blocks().size(), c.blocked ? 1U : 0U);
    EXPECT_EQ(blacklist.is_blacklisted(test::ip(c.source)), c.blocked ? 1 : 0);
  }
}

TEST_F(JudgingTest, MaAutoFollowsTheAddressesAsTheyChange) {
  configure("MA auto\nBP 23\n");
  // A change counts only after it is queued, sent and read, in that order, before the next probe.
  feed.address(RTM_NEWADDR, 2, "203.0.113.5");
  feed.send_all();
  host.read_changes();
  probe("198.51.100.7", "203.0.113.5");
  EXPECT_EQ(blocks().size(), 1U);
  feed.address(RTM_DELADDR, 2, "203.0.113.5");
  feed.send_all();
  host.read_changes();
  // A different source is used, so the unchanged total cannot come from the first one being
  // blocked already.
  probe("198.51.100.8", "203.0.113.5");
  EXPECT_EQ(blocks().size(), 1U) << "no longer the host's";
}

TEST_F(JudgingTest, WatchOnlyTellsEachSourceOnceAndNeverBlocks) {
  // The fixture gives the log no path, and this test reads the messages back.
  log.set_path(layout.activity_log.c_str());
  configure("MA 192.0.2.10\nBP 23\nBP 24\nWO on\n");
  probe("198.51.100.7", "192.0.2.10", 2, 23);
  probe("198.51.100.7", "192.0.2.10", 2, 24);
  probe("198.51.100.7", "192.0.2.10", 2, 5000);  // the high-port rule
  probe("198.51.100.8", "192.0.2.10", 2, 23);
  probe("198.51.100.9", "192.0.2.10", 2, 80);  // no rule fires
  EXPECT_TRUE(blocks().empty());
  // Watching still allows name lookups, so the command list may hold resolver runs but nothing
  // else.
  for (const std::string& c : runner.commands) EXPECT_TRUE(c.starts_with(layout.resolver_program)) << c;
  EXPECT_EQ(blacklist.is_blacklisted(test::ip("198.51.100.7")), 0);
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (std::vector<std::string>{"Would block 198.51.100.7(4000) -> 192.0.2.10(23)",
                                      "Would block 198.51.100.8(4000) -> 192.0.2.10(23)"}));
  const std::vector<WouldBlock> listed = would_block.entries();
  ASSERT_EQ(listed.size(), 2U);
  // The latest source comes first.
  EXPECT_EQ(listed[0].source, test::ip("198.51.100.8"));
  EXPECT_EQ(listed[1].source, test::ip("198.51.100.7"));
  // Ports 23, 24 and 5000 each gave a verdict, but the rule and port kept are those of the first.
  EXPECT_EQ(listed[1].verdicts, 3U);
  EXPECT_EQ(listed[1].rule, Rule::blocked_port);
  EXPECT_EQ(listed[1].destination_port, 23);

  // Told again once a block would have ended.
  now += WouldBlockList::kTellAgainSeconds - 1;
  // One second short of the interval: the verdict adds no line.
  probe("198.51.100.7", "192.0.2.10", 2, 23);
  EXPECT_EQ(test::log_messages(layout.activity_log).size(), 2U);
  now += 1;
  // Exactly one interval after the first line. The silent probe a second ago did not start the
  // wait again, and the new line names this probe's port, 24.
  probe("198.51.100.7", "192.0.2.10", 2, 24);
  EXPECT_EQ(test::log_messages(layout.activity_log).back(), "Would block 198.51.100.7(4000) -> 192.0.2.10(24)");

  // Switched off by a reload: the next verdict blocks.
  configure("MA 192.0.2.10\nBP 23\n");
  // The verdicts given while watching left no blacklist entry, so this source can still be
  // blocked.
  probe("198.51.100.7", "192.0.2.10", 2, 23);
  EXPECT_EQ(blocks().size(), 1U);
}

TEST_F(JudgingTest, TheWatchOnlyListKeepsTheLatestSources) {
  configure("MA 192.0.2.10\nBP 23\nWO on\n");
  // Ten sources more than the list holds, counted up from 10.0.0.0.
  for (uint32_t i = 0; i < WouldBlockList::kMaxSources + 10; ++i) {
    const DottedQuad source = Ipv4Address::from_host_order(0x0A000000 + i).text();
    probe(source.c_str(), "192.0.2.10");
  }
  EXPECT_EQ(would_block.size(), WouldBlockList::kMaxSources);
  EXPECT_EQ(would_block.entries().front().source, Ipv4Address::from_host_order(0x0A000000 + WouldBlockList::kMaxSources + 9));
  // Sources 0 to 9 were pushed out, so the oldest one left is number 10, 10.0.0.10.
  EXPECT_EQ(would_block.entries().back().source, Ipv4Address::from_host_order(0x0A000000 + 10));
}

}  // namespace
}  // namespace gvk
