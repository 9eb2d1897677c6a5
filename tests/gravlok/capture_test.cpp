#include "gravlok/capture.h"

#include <gtest/gtest.h>

#include <string>

#include "support/addresses.h"
#include "support/datagrams.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::operator""_ip;
using test::icmp_datagram;
using test::tcp_datagram;
using test::udp_datagram;

struct DecodeCase {
  const char* name;
  Protocol protocol;
  std::vector<uint8_t> bytes;
  bool accepted;
  int source_port, destination_port, icmp_type, icmp_check_flag;
  uint8_t tcp_flags = 0;
};

TEST(CaptureDecode, TakesAddressesPortsAndIcmpFlag) {
  auto truncated = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    return d;
  };
  // The byte 13 of the transport header: the TCP flags.
  auto with_flags = [](std::vector<uint8_t> d, uint8_t flags) {
    d[static_cast<size_t>(d[0] & 0x0f) * 4 + 13] = flags;
    return d;
  };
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
         d.resize(40, 0x12);
         return d;
       }(),
       true, 53, 40000, 0, 0, 0},
      {"icmp type after ip options", Protocol::icmp, icmp_datagram("10.0.0.5", "192.168.1.2", 11, 3), true, 0, 0,
       11, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    ASSERT_EQ(decode_datagram(c.protocol, c.bytes.data(), c.bytes.size(), p), c.accepted);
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

TEST(CaptureDecode, ShortDatagramNeverShowsFieldsOfAnEarlierOne) {
  Packet p;
  auto full = tcp_datagram("10.0.0.5", 4000, "192.168.1.2", 23);
  full[20 + 13] = 0x12;
  ASSERT_TRUE(decode_datagram(Protocol::tcp, full.data(), full.size(), p));
  auto bare = tcp_datagram("10.0.0.6", 4000, "192.168.1.2", 23);
  ASSERT_TRUE(decode_datagram(Protocol::tcp, bare.data(), 20, p));
  EXPECT_EQ(p.source_port, 0);
  EXPECT_EQ(p.destination_port, 0);
  EXPECT_EQ(p.tcp_flags, 0);
}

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
  capture.log_packet("10.0.0.5"_ip, 1025, "192.168.1.2"_ip, 80, -1);
  EXPECT_EQ(logged(), "");

  capture.packet_logging = 1;
  capture.log_packet("10.0.0.5"_ip, 1025, "192.168.1.2"_ip, 80, -1);
  capture.log_packet("10.0.0.5"_ip, 53, "192.168.1.2"_ip, 32768, -2);
  capture.log_packet("10.0.0.5"_ip, 0, "192.168.1.2"_ip, 0, 8);
  const auto messages = test::log_messages(layout.packet_log);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "T         10.0.0.5  1025      192.168.1.2    80");
  EXPECT_EQ(messages[1], "U         10.0.0.5    53      192.168.1.2 32768");
  EXPECT_EQ(messages[2], "I         10.0.0.5      192.168.1.2     8");
}

}  // namespace
}  // namespace gvk
