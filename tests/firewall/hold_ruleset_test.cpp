// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/hold_ruleset.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace gvk::firewall {
namespace {

// Checks that the interval tables compiled from a port policy agree with the policy's own verdict.
// base makes one policy with two switches, compile_hold turns it into tables, and the tests look
// first at the intervals, then compare holds with verdict over a grid of packets. The verdict is
// the reference there, so a rule changed in one place only fails the grid.
Ipv4Address address(const char* text) { return *Ipv4Address::parse(text); }

PortPolicy base(bool replies, bool icmp) {
  PortPolicy p;
  p.kernel_hold = true;
  p.replies_allowed = replies;
  // 23 to 25 adjoin and must merge into one range, 6000 stands alone, and 65535 is a run that ends
  // at the last port.
  for (const int port : {23, 24, 25, 6000, 65535}) p.blocked_dst_ports.set(static_cast<size_t>(port));
  // Port 0 is the mark for ICMP: with it set, the compiled tables report icmp_held.
  if (icmp) p.blocked_dst_ports.set(0);
  for (const int port : {53, 123}) p.trusted_src_ports.set(static_cast<size_t>(port));
  p.allowed_ports.set(8080);
  // Given in descending order on purpose of the table test, which expects the compiled list sorted
  // ascending.
  p.own_addresses[0] = address("192.0.2.10");
  p.own_addresses[1] = address("192.0.2.1");
  p.own_address_count = 2;
  p.never_block[0] = {address("198.51.100.0").host_order(), address("198.51.100.255").host_order()};
  p.never_block[1] = {address("203.0.113.5").host_order(), address("203.0.113.5").host_order()};
  p.never_block_count = 2;
  return p;
}

TEST(HoldTables, LoopbackAndTheSparedAddressesJoinTheNeverSet) {
  PortPolicy p = base(false, false);
  p.spared = {address("127.0.0.1"), address("192.0.2.10"), address("203.0.113.4")};
  EXPECT_EQ(compile_hold(p).never,
            (std::vector<AddressRange>{{address("127.0.0.0").host_order(), address("127.255.255.255").host_order()},
                                       {address("192.0.2.10").host_order(), address("192.0.2.10").host_order()},
                                       {address("198.51.100.0").host_order(), address("198.51.100.255").host_order()},
                                       {address("203.0.113.4").host_order(), address("203.0.113.5").host_order()}}));
}

TEST(HoldTables, RunsOfPortsBecomeTheFewestIntervals) {
  const HoldTables t = compile_hold(base(false, true));
  EXPECT_EQ(t.blocked_ports, (std::vector<PortRange>{{0, 0}, {23, 25}, {6000, 6000}, {65535, 65535}}));
  EXPECT_EQ(t.trusted_ports, (std::vector<PortRange>{{53, 53}, {123, 123}}));
  EXPECT_EQ(t.own, (std::vector<uint32_t>{address("192.0.2.1").host_order(), address("192.0.2.10").host_order()}));
  EXPECT_TRUE(t.icmp_held);
  // With all bits set, no clear bit follows the run to close it, and it must still come out as 0
  // to 65535.
  PortPolicy every;
  every.blocked_dst_ports.set();
  EXPECT_EQ(compile_hold(every).blocked_ports, (std::vector<PortRange>{{0, 65535}}));
}

// The compiled tables hold exactly where the daemon's port rules fire, on
// every branch: protocols, the edges of the high ports, marked, trusted and
// allowed ports, replies with RA on and off, own, never-blocked and other
// sources, other destinations.
TEST(HoldTables, HoldWhereTheDaemonsPortRulesFire) {
  // 127.0.0.1 and a spared address (the host's, or its infrastructure's) are never held.
  const char* sources[] = {"192.0.2.99", "192.0.2.10", "198.51.100.7", "203.0.113.5", "203.0.113.6", "10.0.0.1",
                           "127.0.0.1",  "192.0.2.77"};
  const char* destinations[] = {"192.0.2.10", "192.0.2.1", "192.0.2.11"};
  const int ports[] = {0, 22, 23, 25, 26, 53, 1024, 1025, 6000, 8080, 8081, 65535};
  const uint8_t flag_sets[] = {0,       kTcpSyn,           kTcpAck,           kTcpSyn | kTcpAck,
                               kTcpRst, kTcpSyn | kTcpRst, kTcpRst | kTcpAck, 0x01};
  int held = 0;
  for (const bool replies : {false, true})
    for (const bool icmp : {false, true}) {
      PortPolicy policy = base(replies, icmp);
      policy.spared = {address("192.0.2.77")};
      const HoldTables tables = compile_hold(policy);
      for (const uint8_t protocol : {uint8_t{IPPROTO_ICMP}, uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}})
        for (const char* source : sources)
          for (const char* destination : destinations)
            for (const int sport : ports)
              for (const int dport : ports)
                for (const uint8_t flags : flag_sets) {
                  Packet p{.source = address(source), .destination = address(destination)};
                  if (protocol != IPPROTO_ICMP) {
                    p.source_port = sport;
                    p.destination_port = dport;
                  }
                  if (protocol == IPPROTO_TCP) p.tcp_flags = flags;
                  const bool want = policy.verdict(p) != PortRule::none;
                  held += want;
                  ASSERT_EQ(tables.holds(p, protocol), want)
                      << "RA " << replies << " ICMP marked " << icmp << " protocol " << int(protocol) << " " << source
                      << ":" << sport << " -> " << destination << ":" << dport << " flags " << int(flags);
                }
    }
  EXPECT_GT(held, 0);
  PortPolicy off = base(false, true);
  off.kernel_hold = false;
  EXPECT_FALSE(compile_hold(off).holds({.source = address("192.0.2.99"), .destination = address("192.0.2.10"),
                                        .destination_port = 23},
                                       IPPROTO_TCP));
}

Ipv6Address address6(const char* text) { return *Ipv6Address::parse(text); }
Packet packet6(const char* source, const char* destination) {
  Packet p;
  p.ipv6 = true;
  p.source6 = address6(source);
  p.destination6 = address6(destination);
  return p;
}
gvk::Ipv6Prefix prefix(const char* text) { return *gvk::parse_ipv6_prefix(text); }

PortPolicy base6(bool icmp) {
  PortPolicy p = base(true, icmp);
  for (const char* own : {"2001:db8:1::10", "2001:db8:2::/64", "fe80::1"})
    p.own6[static_cast<size_t>(p.own6_count++)] = prefix(own);
  p.never_block6[0] = prefix("2001:db8:ff::/48");
  p.never_block6_count = 1;
  return p;
}

// "RA flows" and "AP auto": the input chain's answers spare exactly what the
// daemon's spare, and only under the form that asks for them.
TEST(HoldTables, KernelAnswersSpareWhereTheDaemonsDo) {
  const int ports[] = {23, 88, 1024, 1025, 8080, 40088};
  int spared = 0;
  for (const bool flows : {false, true})
    for (const bool sockets : {false, true}) {
      PortPolicy policy = base(true, false);
      policy.replies_flows = flows;
      policy.allowed_auto = sockets;
      const HoldTables tables = compile_hold(policy);
      EXPECT_EQ(tables.asks_kernel(), flows || sockets);
      for (const uint8_t protocol : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}})
        for (const int sport : ports)
          for (const int dport : ports)
            for (const uint8_t flags : {uint8_t{0}, kTcpSyn, kTcpAck})
              for (const KernelAnswers kernel : {KernelAnswers{}, KernelAnswers{true, false}, KernelAnswers{false, true},
                                                 KernelAnswers{true, true}}) {
                Packet p{.source = address("192.0.2.99"), .destination = address("192.0.2.10"), .source_port = sport,
                         .destination_port = dport};
                if (protocol == IPPROTO_TCP) p.tcp_flags = flags;
                const bool want = policy.verdict(p, kernel) != PortRule::none;
                spared += policy.verdict(p) != PortRule::none && !want;
                ASSERT_EQ(tables.holds(p, protocol, kernel), want)
                    << "flows " << flows << " sockets " << sockets << " " << int(protocol) << " " << sport << " -> "
                    << dport << " flags " << int(flags) << " answers " << kernel.host_flow << kernel.host_socket;
              }
    }
  EXPECT_GT(spared, 0);
}

TEST(HoldTables, Ipv6NetworksBecomeTheFewestIntervals) {
  PortPolicy p = base6(false);
  p.own6[static_cast<size_t>(p.own6_count++)] = prefix("2001:db8:2::5");  // inside the /64
  p.own6[static_cast<size_t>(p.own6_count++)] = prefix("2001:db8:2:1::/64");  // touches it
  const HoldTables t = compile_hold(p);
  EXPECT_EQ(t.own6, (std::vector<Ipv6Range>{{address6("2001:db8:1::10"), address6("2001:db8:1::10")},
                                            {address6("2001:db8:2::"), address6("2001:db8:2:1:ffff:ffff:ffff:ffff")},
                                            {address6("fe80::1"), address6("fe80::1")}}));
  const Ipv6Address top = address6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(t.never6, (std::vector<Ipv6Range>{{address6("::"), address6("::ffff:ffff")},
                                              {address6("::ffff:0:0"), address6("::ffff:ffff:ffff")},
                                              {address6("2001:db8:ff::"), address6("2001:db8:ff:ffff:ffff:ffff:ffff:ffff")},
                                              {address6("fe80::"), address6("febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
                                              {address6("ff00::"), top}}));
  // Every address but the mapped ones, which are IPv4's.
  PortPolicy every;
  every.kernel_hold = true;
  every.own6[0] = prefix("::/0");
  every.own6_count = 1;
  EXPECT_EQ(compile_hold(every).own6,
            (std::vector<Ipv6Range>{{address6("::"), address6("::fffe:ffff:ffff")}, {address6("::1:0:0:0"), top}}));
  // No own IPv6 address: no IPv6 half at all.
  EXPECT_FALSE(compile_hold(base(true, true)).holds_ipv6());
}

// One row per branch of the IPv6 half; each also agrees with the daemon's
// port policy (ICMPv6 judged for echo request and reply only).
TEST(HoldTables, HoldIpv6SourcesWhereTheDaemonsPortRulesFire) {
  struct Case {
    const char* what;
    uint8_t protocol;
    const char* source;
    const char* destination;
    int sport, dport;
    uint8_t flags;
    int icmp_type;
    bool icmp_marked;
    bool held;
  };
  const char* scanner = "2001:db8:9::20";
  const char* host = "2001:db8:1::10";
  const Case cases[] = {
      {"a blocked port of an own address", IPPROTO_TCP, scanner, host, 4000, 23, kTcpSyn, 0, false, true},
      {"a blocked port inside an own network", IPPROTO_TCP, scanner, "2001:db8:2::abcd", 4000, 23, kTcpSyn, 0, false,
       true},
      {"a blocked UDP port", IPPROTO_UDP, scanner, host, 4000, 23, 0, 0, false, true},
      {"another host's address", IPPROTO_TCP, scanner, "2001:db8:1::11", 4000, 23, kTcpSyn, 0, false, false},
      {"a never-blocked source", IPPROTO_TCP, "2001:db8:ff:7::5", host, 4000, 23, kTcpSyn, 0, false, false},
      {"an own source", IPPROTO_TCP, "2001:db8:2::5", host, 4000, 23, kTcpSyn, 0, false, false},
      {"the unspecified source", IPPROTO_TCP, "::", host, 4000, 23, kTcpSyn, 0, false, false},
      {"a loopback source", IPPROTO_TCP, "::1", host, 4000, 23, kTcpSyn, 0, false, false},
      {"a multicast source", IPPROTO_TCP, "ff02::9", host, 4000, 23, kTcpSyn, 0, false, false},
      {"a mapped source", IPPROTO_TCP, "::ffff:198.51.100.7", host, 4000, 23, kTcpSyn, 0, false, false},
      {"a multicast destination", IPPROTO_UDP, scanner, "ff02::1", 4000, 23, 0, 0, false, false},
      {"a link-local destination", IPPROTO_TCP, "fe80::99", "fe80::2", 4000, 23, kTcpSyn, 0, false, false},
      {"a link-local destination that is an own entry", IPPROTO_TCP, scanner, "fe80::1", 4000, 23, kTcpSyn, 0,
       false, true},
      {"a link-local source, a neighbour's", IPPROTO_TCP, "fe80::99", "fe80::1", 4000, 23, kTcpSyn, 0, false, false},
      {"a source in ::/96", IPPROTO_TCP, "::192.0.2.1", host, 4000, 23, kTcpSyn, 0, false, false},
      {"a high port", IPPROTO_TCP, scanner, host, 4000, 40000, kTcpSyn, 0, false, true},
      {"the first high port", IPPROTO_TCP, scanner, host, 4000, 1025, kTcpSyn, 0, false, true},
      {"port 1024", IPPROTO_TCP, scanner, host, 4000, 1024, kTcpSyn, 0, false, false},
      {"a high port from a trusted source port", IPPROTO_TCP, scanner, host, 53, 40000, kTcpSyn, 0, false, false},
      {"a high UDP port from a trusted source port", IPPROTO_UDP, scanner, host, 53, 40000, 0, 0, false, false},
      {"an allowed high port", IPPROTO_TCP, scanner, host, 4000, 8080, kTcpSyn, 0, false, false},
      {"an answer with RA on", IPPROTO_TCP, scanner, host, 4000, 40000, kTcpSyn | kTcpAck, 0, false, false},
      {"a reset with RA on", IPPROTO_TCP, scanner, host, 4000, 40000, kTcpRst, 0, false, false},
      {"a high UDP port", IPPROTO_UDP, scanner, host, 4000, 1025, 0, 0, false, true},
      {"echo request, port 0 marked", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 128, true, true},
      {"echo reply, port 0 marked", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 129, true, true},
      {"echo request, port 0 not marked", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 128, false, false},
      {"destination unreachable", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 1, true, false},
      {"packet too big", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 2, true, false},
      {"listener query", IPPROTO_ICMPV6, "fe80::99", "fe80::1", 0, 0, 0, 130, true, false},
      {"listener report", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 143, true, false},
      {"router solicitation", IPPROTO_ICMPV6, "fe80::99", "fe80::1", 0, 0, 0, 133, true, false},
      {"router advertisement", IPPROTO_ICMPV6, "fe80::99", "fe80::1", 0, 0, 0, 134, true, false},
      {"neighbour solicitation", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 135, true, false},
      {"neighbour advertisement", IPPROTO_ICMPV6, scanner, host, 0, 0, 0, 136, true, false},
      {"redirect", IPPROTO_ICMPV6, "fe80::99", host, 0, 0, 0, 137, true, false},
      {"IPv4's ICMP over IPv6", IPPROTO_ICMP, scanner, host, 0, 0, 0, 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PortPolicy policy = base6(c.icmp_marked);
    const HoldTables tables = compile_hold(policy);
    Packet p = packet6(c.source, c.destination);
    p.source_port = c.sport;
    p.destination_port = c.dport;
    p.tcp_flags = c.flags;
    p.icmp_type = c.icmp_type;
    EXPECT_EQ(tables.holds(p, c.protocol), c.held);
    const bool judged_type = c.protocol != IPPROTO_ICMPV6 || c.icmp_type == 128 || c.icmp_type == 129;
    const bool captured = c.protocol != IPPROTO_ICMP;
    EXPECT_EQ(captured && judged_type && policy.verdict(p) != PortRule::none, c.held);
  }
  // Without an own IPv6 entry the kernel holds no IPv6 source, nor with the hold off.
  Packet scan = packet6(scanner, host);
  scan.destination_port = 23;
  EXPECT_FALSE(compile_hold(base(true, true)).holds(scan, IPPROTO_TCP));
  PortPolicy off = base6(true);
  off.kernel_hold = false;
  EXPECT_FALSE(compile_hold(off).holds(scan, IPPROTO_TCP));
}

bool names(const HoldTransaction& t, const std::string& name) {
  return std::search(t.bytes.begin(), t.bytes.end(), name.begin(), name.end()) != t.bytes.end();
}

// An IPv4-only policy makes no IPv6 half; loaded in place over one, it takes
// the half out (its chains and sets named, to go).
TEST(HoldTransaction, MakesTheIpv6HalfOnlyForAnOwnIpv6Entry) {
  for (const char* name : {"prerouting6", "input6", "own6", "never6", "held6", "seen6"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(names(hold_transaction(base(true, true), HoldLoad::anew), name));
    EXPECT_TRUE(names(hold_transaction(base(true, true), HoldLoad::in_place), name));
    EXPECT_TRUE(names(hold_transaction(base6(true), HoldLoad::anew), name));
  }
  EXPECT_LT(hold_transaction(base(true, true), HoldLoad::anew).acknowledged_messages,
            hold_transaction(base6(true), HoldLoad::anew).acknowledged_messages);
}

}  // namespace
}  // namespace gvk::firewall
