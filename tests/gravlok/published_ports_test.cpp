// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/published_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "gravlok/capture.h"
#include "gravlok/configuration.h"
#include "support/addresses.h"
#include "support/datagrams.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

// One message of the log as the kernel writes it: the packet's header
// attribute, its sequence number (none when negative) and the copy.
std::vector<uint8_t> log_message(const std::vector<uint8_t>& payload, bool ipv6, int64_t sequence,
                                 uint16_t type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET) {
  std::vector<uint8_t> m(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
  const auto append = [&](const void* bytes, size_t length) {
    const auto* first = static_cast<const uint8_t*>(bytes);
    m.insert(m.end(), first, first + length);
  };
  const auto attribute = [&](uint16_t kind, const void* value, size_t length) {
    const nlattr header{static_cast<uint16_t>(NLA_HDRLEN + length), kind};
    append(&header, sizeof header);
    append(value, length);
    m.insert(m.end(), NLA_ALIGN(length) - length, uint8_t{0});
  };
  const nfulnl_msg_packet_hdr packet{htons(ipv6 ? 0x86dd : 0x0800), 2, 0};
  attribute(NFULA_PACKET_HDR, &packet, sizeof packet);
  if (sequence >= 0) {
    const uint32_t s = htonl(static_cast<uint32_t>(sequence));
    attribute(NFULA_SEQ, &s, sizeof s);
  }
  attribute(NFULA_PAYLOAD, payload.data(), payload.size());
  nlmsghdr header{static_cast<uint32_t>(m.size()), type, 0, 0, 0};
  std::memcpy(m.data(), &header, sizeof header);
  nfgenmsg generic{static_cast<uint8_t>(ipv6 ? AF_INET6 : AF_INET), NFNETLINK_V0, htons(kPublishedPortsLogGroup)};
  std::memcpy(&m[NLMSG_HDRLEN], &generic, sizeof generic);
  return m;
}

// An IPv6 datagram from its header on, as the packet filter copies it.
std::vector<uint8_t> ipv6_packet(const char* source, int source_port, const char* destination, int port) {
  std::vector<uint8_t> d(40, 0);
  d[0] = 0x60;
  d[6] = 6;  // TCP
  inet_pton(AF_INET6, source, &d[8]);
  inet_pton(AF_INET6, destination, &d[24]);
  const std::vector<uint8_t> tcp = test::ports_header(source_port, port, 20);
  d.insert(d.end(), tcp.begin(), tcp.end());
  return d;
}

TEST(PublishedPortsParse, TakesTheCopyAndItsSequenceAndNothingElse) {
  const std::vector<uint8_t> datagram = test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 8443);
  const uint8_t* payload = nullptr;
  size_t length = 0;
  bool ipv6 = true;
  int64_t sequence = 0;
  std::vector<uint8_t> m = log_message(datagram, false, 41);
  ASSERT_TRUE(PublishedPorts::parse(m.data(), m.size(), payload, length, ipv6, sequence));
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + length), datagram);
  EXPECT_FALSE(ipv6);
  EXPECT_EQ(sequence, 41);

  m = log_message(datagram, true, -1);
  ASSERT_TRUE(PublishedPorts::parse(m.data(), m.size(), payload, length, ipv6, sequence));
  EXPECT_TRUE(ipv6);
  EXPECT_EQ(sequence, -1);

  struct Case {
    const char* what;
    std::vector<uint8_t> message;
  };
  std::vector<uint8_t> cut = log_message(datagram, false, 1);
  cut.resize(cut.size() - 8);
  std::vector<uint8_t> attribute_too_long = log_message(datagram, false, 1);
  attribute_too_long[NLMSG_HDRLEN + 4] = 0xff;  // the first attribute's length
  std::vector<uint8_t> other_family = log_message(datagram, false, 1);
  other_family[NLMSG_HDRLEN] = AF_BRIDGE;
  const Case refused[] = {
      {"another message of the subsystem", log_message(datagram, false, 1, (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG)},
      {"an error", log_message(datagram, false, 1, NLMSG_ERROR)},
      {"cut short", cut},
      {"an attribute past the message's end", attribute_too_long},
      {"a family neither IPv4 nor IPv6", other_family},
      {"no header at all", std::vector<uint8_t>(8, 0)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PublishedPorts::parse(c.message.data(), c.message.size(), payload, length, ipv6, sequence));
  }
}

class PublishedPortsTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    published.set_fd(UniqueFd(fds[0]));
    kernel = UniqueFd(fds[1]);
    test::write_file(layout.configuration, "MA 192.0.2.10\nMA 2001:db8::10\nBP 23\n");
    ASSERT_TRUE(load_configuration(config, layout.configuration.c_str()));
    capture.packet_logging = 1;
  }
  void send_message(const std::vector<uint8_t>& m) const {
    ASSERT_EQ(send(kernel.get(), m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  }
  std::vector<std::string> blocks() const {
    std::vector<std::string> out;
    for (const std::string& c : runner.commands)
      if (c.starts_with(layout.block_ip)) out.push_back(c);
    return out;
  }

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
  PublishedPorts published;
  UniqueFd kernel;
};

// Judged as a datagram to the host's own port, blocked as one (the same
// record, command and line), but neither counted with the raw sockets'
// datagrams nor written to the packet log.
TEST_F(PublishedPortsTest, AForwardedDatagramIsJudgedByTheDestinationItArrivedWith) {
  log.set_path(layout.activity_log.c_str());
  send_message(log_message(test::tcp_datagram("198.51.100.7", 4000, "192.0.2.10", 23), false, 0));
  EXPECT_EQ(capture.read_forwarded(published), 1);
  EXPECT_EQ(blocks(), std::vector<std::string>{layout.block_ip + " 198.51.100.7 &"});
  EXPECT_EQ(blacklist.is_blacklisted(test::ip("198.51.100.7")), 1);
  EXPECT_NE(test::read_file(layout.activity_log).find("Blocked 198.51.100.7(4000) -> 192.0.2.10(23)"),
            std::string::npos);
  EXPECT_EQ(counters.tcp_minute_count, 0);
  EXPECT_EQ(counters.tcp_hour_count, 0);
  EXPECT_EQ(test::read_file(layout.packet_log), "");
  EXPECT_EQ(published.received, 1u);

  // To another port of the host, or to an address that is not the host's: not blocked.
  send_message(log_message(test::tcp_datagram("198.51.100.8", 4000, "192.0.2.10", 80), false, 1));
  send_message(log_message(test::tcp_datagram("198.51.100.9", 4000, "192.0.2.99", 23), false, 2));
  EXPECT_EQ(capture.read_forwarded(published), 1);
  EXPECT_EQ(capture.read_forwarded(published), 1);
  EXPECT_EQ(blocks().size(), 1u);

  send_message(log_message(ipv6_packet("2001:db8:7::7", 4000, "2001:db8::10", 23), true, 3));
  EXPECT_EQ(capture.read_forwarded(published), 1);
  EXPECT_EQ(blacklist.is_blacklisted(*Ipv6Address::parse("2001:db8:7::7")), 1);
  EXPECT_EQ(counters.ipv6_hour_count, 0);
  EXPECT_EQ(published.received, 4u);
  EXPECT_EQ(published.lost, 0u);
  EXPECT_EQ(capture.read_forwarded(published), 0);
}

TEST_F(PublishedPortsTest, CopiesTheKernelCouldNotQueueAreCountedFromTheSequence) {
  const std::vector<uint8_t> datagram = test::tcp_datagram("198.51.100.8", 4000, "192.0.2.10", 80);
  for (const int64_t sequence : {7, 8, 12, 13, 20})
    send_message(log_message(datagram, false, sequence));
  // One message the daemon has no use for, and a datagram of no port (ICMP): skipped.
  send_message(log_message(datagram, false, 21, NLMSG_NOOP));
  int taken = 0;
  while (capture.read_forwarded(published) == 1) ++taken;
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(published.received, 5u);
  EXPECT_EQ(published.lost, 3u + 6u);
}

// Found empty, the socket is not read in every pass: only when the loop's
// wait says it is readable, or now and then during a flood on other sockets.
TEST_F(PublishedPortsTest, AnEmptySocketIsNotReadInEveryPass) {
  EXPECT_EQ(capture.read_forwarded(published), 0);
  EXPECT_FALSE(published.may_be_readable);
  send_message(log_message(test::tcp_datagram("198.51.100.8", 4000, "192.0.2.10", 80), false, 0));
  EXPECT_EQ(capture.read_forwarded(published), 0);
  int passes = 1;
  while (capture.read_forwarded(published) == 0 && passes < 1000) ++passes;
  EXPECT_GT(passes, 1);
  EXPECT_LT(passes, 1000);
  EXPECT_EQ(published.received, 1u);
}

}  // namespace
}  // namespace gvk
