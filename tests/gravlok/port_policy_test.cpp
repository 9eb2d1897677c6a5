// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/port_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gravlok/configuration.h"
#include "support/addresses.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::ip;

PortPolicy policy_of(const std::string& text) {
  test::TempDir dir;
  const std::string path = dir / "gravlok.conf";
  test::write_file(path, text);
  const auto config = std::make_unique<Configuration>();
  EXPECT_TRUE(load_configuration(*config, path.c_str()));
  return config->port_policy;
}

// What the daemon hands the firewall program is what it judges by: the text
// read back gives the same value, whatever the configuration holds.
TEST(PortPolicyText, ReadsBackAsTheSameValue) {
  std::string every_network;
  for (int i = 0; i < kMaxNeverBlock; ++i)
    every_network += "NB 10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/25\n";
  const std::string cases[] = {
      "",
      "MA 192.0.2.10\nMA 192.0.2.10\nMA 192.0.2.010\nMA\n",  // repeated, malformed and empty addresses
      "MA 192.0.2.10\nBP 0\nBP 23\nBR 6000 6010\nBR 65530 65535\nSP 53\nSP 65535\nAP 8080 x\nAP 0 y\nRA on\nKH on\n",
      "MA 192.0.2.10\nRA flows\nAP auto\nKH on\n",  // what the kernel is asked about
      "BR 0 65535\nSP 0\nBR 1 65535\n",      // every port
      "NB 0.0.0.0/0\nNB 10.0.0.0/8\n",       // overlapping, up to the last address
      "NB 255.255.255.255\nNB 0.0.0.0\n",    // the two ends of the address space
      every_network,
      // IPv6 addresses and networks, repeated, nested and mapped
      "MA 2001:db8::10\nMA 2001:db8:1::/64\nMA 2001:db8::10\nMA 2001:db8::10/128\nMA 2001:db8:1::1\n"
      "NB 2001:db8:ff::/48\nNB 2001:db8:ff::/48\nNB ::/0\nNB ::ffff:10.0.0.0/104\nNB fe80::1\n",
      // the fleet's addresses, spared in a table of their own
      "FLEET 192.0.2.40:6379\nFLEETHOST h1\nFLEETMEMBER h2 192.0.2.21\nFLEETMEMBER h3 2001:db8::21\n"
      "FLEETMEMBER h4 192.0.2.21\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    const PortPolicy policy = policy_of(text);
    std::string why;
    const auto back = PortPolicy::parse(policy.serialize(), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_TRUE(*back == policy);
  }
}

TEST(PortPolicyText, RefusesTheWholeTextForOneBadLine) {
  const std::string head = "gravlok-port-policy 1\n";
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "the text stops before its end line"},
      {head, "the text stops before its end line"},  // cut short: a half-written pipe
      {head + "end", "the text does not end in a line end"},
      {"gravlok-port-policy 2\nend\n", "line 1: not a port policy"},
      {head + "end\nblocked 23\n", "line 3: text after the end"},
      {head + "blocked 65536\nend\n", "line 2: cannot read \"blocked 65536\""},
      {head + "blocked 10-9\nend\n", "line 2: cannot read \"blocked 10-9\""},
      {head + "blocked 023\nend\n", "line 2: cannot read \"blocked 023\""},
      {head + "blocked -1\nend\n", "line 2: cannot read \"blocked -1\""},
      {head + "allowed 0\nend\n", "line 2: cannot read \"allowed 0\""},
      {head + "hold yes\nend\n", "line 2: cannot read \"hold yes\""},
      {head + "own 192.0.2.010\nend\n", "line 2: cannot read \"own 192.0.2.010\""},
      {head + "own 192.0.2.1\nown 192.0.2.1\nend\n", "line 3: cannot read \"own 192.0.2.1\""},
      {head + "never 10.0.0.9 10.0.0.1\nend\n", "line 2: cannot read \"never 10.0.0.9 10.0.0.1\""},
      {head + "never 10.0.0.0 10.0.0.9\nnever 10.0.0.10 10.0.0.20\nend\n",
       "line 3: cannot read \"never 10.0.0.10 10.0.0.20\""},  // touching ranges are one
      {head + "never 0.0.0.0 255.255.255.255\nnever 10.0.0.1 10.0.0.1\nend\n",
       "line 3: cannot read \"never 10.0.0.1 10.0.0.1\""},
      {head + "portal 80\nend\n", "line 2: cannot read \"portal 80\""},
      {head + "own6 2001:DB8::1/128\nend\n", "line 2: cannot read \"own6 2001:DB8::1/128\""},
      {head + "own6 2001:db8::1\nend\n", "line 2: cannot read \"own6 2001:db8::1\""},
      {head + "own6 2001:db8::1/64\nend\n", "line 2: cannot read \"own6 2001:db8::1/64\""},
      {head + "own6 ::ffff:192.0.2.1/128\nend\n", "line 2: cannot read \"own6 ::ffff:192.0.2.1/128\""},
      {head + "never6 2001:db8:1::/48\nnever6 2001:db8::/48\nend\n",
       "line 3: cannot read \"never6 2001:db8::/48\""},  // out of order
      {head + "never6 2001:db8::/48\nnever6 2001:db8::/48\nend\n", "line 3: cannot read \"never6 2001:db8::/48\""},
      {head + "spare 192.0.2.9\nspare 192.0.2.1\nend\n", "line 3: cannot read \"spare 192.0.2.1\""},
      {head + "spare6 2001:DB8::1\nend\n", "line 2: cannot read \"spare6 2001:DB8::1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_FALSE(PortPolicy::parse(c.text, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(PortPolicyText, ThirtyTwoOwnAddressesAtMost) {
  std::string text = "gravlok-port-policy 1\n";
  for (int i = 0; i <= kMaxMyAddresses; ++i) text += "own 10.0.0." + std::to_string(i) + "\n";
  text += "end\n";
  std::string why;
  EXPECT_FALSE(PortPolicy::parse(text, &why));
  EXPECT_EQ(why, "line 34: cannot read \"own 10.0.0.32\"");
}

// The fleet's engine and members have a table of their own: 1,024 NB lines
// or 4,096 members crowd none of them out; nor is loopback ever judged.
TEST(PortPolicyVerdict, TheFleetAndLoopbackAreNeverJudgedWhateverTheNbLines) {
  std::string text = "MA 192.0.2.10\nBP 23\nFLEET 192.0.2.40:6379\nFLEETHOST h1\n";
  for (int i = 0; i < kMaxNeverBlock; ++i)
    text += "NB 10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/25\n";
  for (int i = 1; i <= 1100; ++i)
    text += "FLEETMEMBER m" + std::to_string(i) + " 198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  const PortPolicy policy = policy_of(text);
  EXPECT_EQ(policy.never_block_count, kMaxNeverBlock);
  for (const char* spared : {"192.0.2.40", "198.18.0.1", "198.18.4.76", "127.0.0.1", "10.3.255.1"}) {
    const Packet p{.source = ip(spared), .destination = ip("192.0.2.10"), .destination_port = 23};
    EXPECT_EQ(policy.verdict(p), PortRule::none) << spared;
  }
  const Packet stranger{.source = ip("198.51.100.7"), .destination = ip("192.0.2.10"), .destination_port = 23};
  EXPECT_EQ(policy.verdict(stranger), PortRule::blocked_port);
}

// The port rules on their own, for a datagram already to the host from
// elsewhere; the whole rule chain is in rules_test.
TEST(PortPolicyVerdict, JudgesOnlyDatagramsToTheHostFromElsewhere) {
  const PortPolicy policy = policy_of("MA 192.0.2.10\nMA 192.0.2.11\nNB 203.0.113.0/24\nBP 23\n");
  const struct {
    const char* source;
    const char* destination;
    PortRule want;
  } cases[] = {
      {"198.51.100.7", "192.0.2.10", PortRule::blocked_port},
      {"198.51.100.7", "192.0.2.99", PortRule::none},  // not to the host
      {"192.0.2.11", "192.0.2.10", PortRule::none},    // the host's own
      {"203.0.113.9", "192.0.2.10", PortRule::none},   // never blocked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.destination);
    const Packet p{.source = ip(c.source), .destination = ip(c.destination), .destination_port = 23};
    EXPECT_EQ(policy.verdict(p), c.want);
  }
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

// "RA flows" and "AP auto": read as what they are, with no AP entry and no
// text for the firewall program that a configuration without them writes.
TEST(PortPolicyKernelAnswers, NewFormsAreReadAndSpareOnlyWhatTheKernelVouchesFor) {
  const PortPolicy flows = policy_of("MA 192.0.2.10\nRA flows\n");
  EXPECT_TRUE(flows.replies_allowed);
  EXPECT_TRUE(flows.replies_flows);
  EXPECT_FALSE(flows.allowed_auto);
  const PortPolicy on_again = policy_of("MA 192.0.2.10\nRA flows\nRA on\n");
  EXPECT_TRUE(on_again.replies_allowed);
  EXPECT_FALSE(on_again.replies_flows);
  const PortPolicy sockets = policy_of("MA 192.0.2.10\nAP auto\nAP AUTO\n");
  EXPECT_TRUE(sockets.allowed_auto);
  EXPECT_TRUE(sockets.allowed_ports.none());
  EXPECT_EQ(policy_of("MA 192.0.2.10\nRA on\n").serialize().find("flows"), std::string::npos);
  EXPECT_EQ(policy_of("MA 192.0.2.10\nAP 8080 x\n").serialize().find("listening"), std::string::npos);

  Packet udp{.source = Ipv4Address::from_host_order(0xC6336407), .destination = Ipv4Address::from_host_order(0xC000020A),
             .source_port = 88, .destination_port = 40088};
  udp.protocol = 17;
  const PortPolicy neither = policy_of("MA 192.0.2.10\nRA on\n");
  const PortPolicy both = policy_of("MA 192.0.2.10\nRA flows\nAP auto\n");
  struct Row {
    const PortPolicy* policy;
    KernelAnswers kernel;
    PortRule verdict;
  };
  const Row rows[] = {
      {&neither, {.host_flow = true, .host_socket = true}, PortRule::high_port},  // asked of nobody, spares nothing
      {&both, {}, PortRule::high_port},
      {&both, {.host_flow = true}, PortRule::none},
      {&both, {.host_socket = true}, PortRule::none},
      {&flows, {.host_socket = true}, PortRule::high_port},
      {&sockets, {.host_flow = true}, PortRule::high_port},
  };
  for (const Row& row : rows) EXPECT_EQ(row.policy->verdict(udp, row.kernel), row.verdict);
  // The blocked-port rule comes first and the kernel cannot spare it.
  udp.destination_port = 23;
  EXPECT_EQ(policy_of("MA 192.0.2.10\nBP 23\nRA flows\nAP auto\n").verdict(udp, {true, true}), PortRule::blocked_port);
}

}  // namespace
}  // namespace gvk
