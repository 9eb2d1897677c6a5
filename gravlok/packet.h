// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// One decoded datagram: what the rules judge and the logs show.
#include <cstdint>

#include "common/address.h"

namespace gvk {

constexpr uint8_t kTcpAck = 0x10;  // in Packet::tcp_flags

// The netlink log group over which the packet filter hands the daemon the
// first datagram of each new flow to a published port (forwarded after
// destination NAT), as it arrived.
constexpr uint16_t kPublishedPortsLogGroup = 4707;

struct Packet {
  Ipv4Address source;
  Ipv4Address destination;
  // An IPv6 datagram: its addresses are these, and the two above stay 0.0.0.0.
  bool ipv6 = false;
  Ipv6Address source6{};
  Ipv6Address destination6{};
  int source_port = 0;       // 0 for ICMP
  int destination_port = 0;  // 0 for ICMP
  int icmp_type = 0;
  int icmp_check_flag = 0;   // 1 for ICMP other than the error reports 3, 4, 11, 12; ICMPv6: echo 128, 129 only
  uint8_t tcp_flags = 0;     // the flags byte of a TCP header (FIN 0x01 .. URG 0x20); 0 for ICMP and UDP
  uint8_t protocol = 0;      // IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP or IPPROTO_ICMPV6; 0 when not known
};

}  // namespace gvk
