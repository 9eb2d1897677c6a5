// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The kernel's hold: the port rules of the daemon compiled into a table of
// their own, so that a source is held at the first datagram they judge,
// before the host answers a second one, while the daemon blocks it as ever.
//
//   table inet gravlok_hold {
//     counter holds { }          sources held
//     counter held_drops { }     datagrams of held sources dropped
//     set own { type ipv4_addr; }                          "MA"
//     set never { type ipv4_addr; flags interval; }        "NB"
//     set blocked_ports, trusted_ports, allowed_ports { type inet_service; flags interval; }
//     set held { type ipv4_addr; flags dynamic, timeout; timeout 30s; size 65536; }
//     chain prerouting {
//       type filter hook prerouting priority -310; policy accept;
//       meta nfproto != ipv4 return
//       meta iiftype loopback return
//       ip frag-off & 0x1fff != 0 return
//       ip daddr != @own return
//       ip saddr @own return
//       ip saddr @never return
//       ip saddr @held return
//       meta l4proto icmp                                       hold    (port 0 marked)
//       meta l4proto tcp th dport @blocked_ports                hold
//       meta l4proto udp th dport @blocked_ports                hold
//       meta l4proto tcp th dport > 1024 th dport != @allowed_ports th sport != @trusted_ports
//           [tcp flags & ack == 0 tcp flags & (syn|rst) != rst]  hold    ("RA on")
//       meta l4proto udp th dport > 1024 th dport != @allowed_ports th sport != @trusted_ports  hold
//     }
//     chain input {
//       type filter hook input priority -20; policy accept;
//       meta nfproto != ipv4 return
//       meta mark & HOLD_MARK != 0 return
//       ip saddr @held counter name held_drops drop
//     }
//   }
//
// where "hold" is: add @held { ip saddr } counter name holds meta mark set
// meta mark | HOLD_MARK accept. The marked datagram goes on to the raw
// sockets, so the daemon judges it; every later one of the source is dropped
// in input, before the host answers it.
//
// Priority -310 is after reassembly and before the raw table and connection
// tracking: a held source costs the host no tracking entry.
#include <cstdint>
#include <span>
#include <vector>

#include "gravlok/port_policy.h"

namespace gvk::firewall {

// How long the kernel holds a source on its own. The daemon's block (the
// record, the log line, BlockIP) follows within milliseconds, and within
// seconds under a storm that fills the block queue; the hold must outlast
// that with room. Where the two disagree (a reload in flight, a BlockIP of
// the administrator's that adds nothing), a source is held no longer than
// this, so a mistake heals in half a minute.
constexpr uint64_t kHoldTimeoutMs = 30'000;
// The mark of the one datagram of a held source that passes on.
constexpr uint32_t kHoldMark = 0x00800000;
// Held at once at most (a storm of forged sources beyond it is still judged
// by the daemon; only the kernel's head start is lost).
constexpr uint32_t kHeldSetSize = 65536;

// The transaction that puts the table in the policy's state: the table as it
// stands goes, and with "hold on" the compiled one takes its place, in one
// transaction the kernel applies whole or not at all. With "hold off" the
// table only goes.
struct HoldTransaction {
  std::vector<char> bytes;
  size_t acknowledged_messages = 0;
};
HoldTransaction hold_transaction(const PortPolicy& policy);

}  // namespace gvk::firewall
