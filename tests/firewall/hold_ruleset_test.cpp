// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/hold_ruleset.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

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
  const char* sources[] = {"192.0.2.99", "192.0.2.10", "198.51.100.7", "203.0.113.5", "203.0.113.6", "10.0.0.1"};
  const char* destinations[] = {"192.0.2.10", "192.0.2.1", "192.0.2.11"};
  const int ports[] = {0, 22, 23, 25, 26, 53, 1024, 1025, 6000, 8080, 8081, 65535};
  const uint8_t flag_sets[] = {0,       kTcpSyn,           kTcpAck,           kTcpSyn | kTcpAck,
                               kTcpRst, kTcpSyn | kTcpRst, kTcpRst | kTcpAck, 0x01};
  int held = 0;
  for (const bool replies : {false, true})
    for (const bool icmp : {false, true}) {
      const PortPolicy policy = base(replies, icmp);
      const HoldTables tables = compile_hold(policy);
      for (const uint8_t protocol : {uint8_t{IPPROTO_ICMP}, uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}})
        for (const char* source : sources)
          for (const char* destination : destinations)
            for (const int sport : ports)
              for (const int dport : ports)
                for (const uint8_t flags : flag_sets) {
                  Packet p{.source = address(source), .destination = address(destination)};
                  // ICMP packets keep the default ports, so for them the port loops repeat the
                  // same packet.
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
  // Without this the grid would also pass if neither side ever held a packet.
  EXPECT_GT(held, 0);
  PortPolicy off = base(false, true);
  // The packet goes to marked port 23 from a source neither own nor never-blocked, to show the
  // switch overriding a marked port.
  off.kernel_hold = false;
  EXPECT_FALSE(compile_hold(off).holds({.source = address("192.0.2.99"), .destination = address("192.0.2.10"),
                                        .destination_port = 23},
                                       IPPROTO_TCP));
}

}  // namespace
}  // namespace gvk::firewall
