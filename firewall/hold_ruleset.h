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
//     set never { type ipv4_addr; flags interval; }        "NB", 127.0.0.0/8, the host's and "NB auto"'s
//     set blocked_ports, trusted_ports, allowed_ports { type inet_service; flags interval; }
//     set held { type ipv4_addr; flags dynamic, timeout; timeout 30s; size 65536; }
//     set seen { type ipv4_addr; flags dynamic, timeout; timeout 150s; size 262144; }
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
//       meta iiftype loopback return
//       meta mark & HOLD_MARK != 0 return
//       ip saddr @held counter name held_drops drop
//     }
//     chain forward {
//       type filter hook forward priority -20; policy accept;
//       ct state & new == 0 return
//       (then the rules of input: what the host forwards after destination
//       NAT, to a published port, never reaches input)
//     }
//   }
//
// With an own IPv6 address or network, IPv6 has a half of its own beside it,
// and each hooked chain sends IPv6 there first (IPv4 pays one comparison):
//
//     set own6, never6 { type ipv6_addr; flags interval; }
//     set held6 { type ipv6_addr; ...; timeout 30s; }  set seen6 { ...; timeout 150s; }
//     chain prerouting { meta nfproto ipv6 goto prerouting6; (the rules above) }
//     chain prerouting6 {
//       meta iiftype loopback return
//       ip6 daddr != @own6 return       own6: "MA", less ::ffff:0:0/96
//       ip6 saddr @own6 return
//       ip6 saddr @never6 return        never6: "NB", the host's, "NB auto"'s, and ::/96,
//                                       ::ffff:0:0/96, fe80::/10, ff00::/8
//       ip6 saddr @held6 return
//       meta l4proto ipv6-icmp icmpv6 type 128-129   hold6   (port 0 marked)
//       the TCP and UDP rules of prerouting, with hold6
//     }
//     chain input { meta nfproto ipv6 goto input6; ... }   (forward the same)
//     chain input6 { meta iiftype loopback return; meta mark & HOLD_MARK != 0 return;
//                    ip6 saddr @held6 counter name held_drops drop }
//
// hold6 is hold with held6 and seen6, counted by the same counters. A later
// IPv6 fragment never matches: its transport header is not read.
//
// With "RA flows" or "AP auto" the high-port rules do not hold: they mark
// the datagram (meta mark set meta mark | ASK_MARK accept), and the input
// chain, after connection tracking and routing, asks what the daemon asks:
//
//       meta mark & ASK_MARK != 0 ct direction reply ct state established,related
//           meta mark set meta mark & ~ASK_MARK return                ("RA flows")
//       meta mark & ASK_MARK != 0 socket transparent 0-1
//           meta mark set meta mark & ~ASK_MARK return                ("AP auto")
//       meta mark & ASK_MARK != 0 meta mark set meta mark & ~ASK_MARK hold
//
// The ct expression makes the kernel track connections in the namespace.
//
// where "hold" is: add @held { ip saddr } counter name holds meta mark set
// meta mark | HOLD_MARK add @seen { ip saddr } accept. The marked datagram
// goes on to the raw sockets, so the daemon judges it; every later one of the
// source is dropped in input, before the host answers it.
//
// Priority -310 is after reassembly and before the raw table and connection
// tracking: a held source costs the host no tracking entry.
#include <cstdint>
#include <span>
#include <vector>

#include "gravlok/packet.h"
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
// The mark of a datagram that the high-port rule holds unless the kernel
// places it in a flow of the host or a socket of the host takes it; cleared
// in the input chain.
constexpr uint32_t kAskMark = 0x00400000;
// Held at once at most (a storm of forged sources beyond it is still judged
// by the daemon; only the kernel's head start is lost).
constexpr uint32_t kHeldSetSize = 65536;

// Sources held, kept this long for the daemon's account of them: longer than
// the once-a-minute reading of the set, with room, so that every hold is read
// once at least while the daemon looks.
constexpr uint64_t kSeenTimeoutMs = 150'000;
constexpr uint32_t kSeenSetSize = 4 * kHeldSetSize;

// Ports first to last, both included.
struct PortRange {
  uint32_t first;
  uint32_t last;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// IPv6 addresses first to last, both included.
struct Ipv6Range {
  Ipv6Address first;
  Ipv6Address last;
  friend bool operator==(const Ipv6Range&, const Ipv6Range&) = default;
};

// The tables as the kernel gets them: every set as its elements (runs of
// ports and networks merged into the fewest intervals), and the switches
// that decide which rules exist.
struct HoldTables {
  bool hold = false;
  bool icmp_held = false;        // port 0 marked: every ICMP datagram
  bool replies_allowed = false;  // the TCP high-port rule spares answers
  bool flows = false;            // and, after tracking, answers of the host's flows ("RA flows")
  bool sockets = false;          // and what a socket of the host takes ("AP auto")
  [[nodiscard]] bool asks_kernel() const { return flows || sockets; }
  std::vector<uint32_t> own;     // host order
  std::vector<AddressRange> never;
  std::vector<PortRange> blocked_ports, trusted_ports, allowed_ports;
  // The IPv6 half, there only when own6 is not empty; merged like never.
  std::vector<Ipv6Range> own6;    // "MA"
  std::vector<Ipv6Range> never6;  // "NB" and the sources no host sends from
  [[nodiscard]] bool holds_ipv6() const { return hold && !own6.empty(); }

  // What the prerouting chain does with a datagram of the protocol (a
  // first fragment, not over loopback, of a source not held yet; either
  // family, ICMPv6 as IPPROTO_ICMPV6): true when it holds the source. The
  // rules below are this, rule for rule, with the kernel's answers for the
  // datagram where the input chain asks.
  [[nodiscard]] bool holds(const Packet& p, uint8_t protocol, const KernelAnswers& kernel = {}) const;
};
HoldTables compile_hold(const PortPolicy& policy);

// The priorities of the two hooked chains (see above).
constexpr int32_t kHoldPreroutingPriority = -310;
constexpr int32_t kHoldInputPriority = -20;

// How the transaction meets the table in the kernel.
enum class HoldLoad {
  // The table, chains, counters and the held and seen sets stay where they
  // are; the compiled sets and the rules are replaced. No hook is taken off
  // or put on, and a source held stays held, counted once.
  in_place,
  // The table as it stands goes, and the compiled one takes its place: for a
  // table of another shape, which refuses the first kind.
  anew,
};

// The transaction that puts the table in the tables' state, which the kernel
// applies whole or not at all. With "hold off" the table only goes.
struct HoldTransaction {
  std::vector<char> bytes;
  size_t acknowledged_messages = 0;
};
HoldTransaction hold_transaction(const HoldTables& tables, HoldLoad load);
inline HoldTransaction hold_transaction(const PortPolicy& policy, HoldLoad load = HoldLoad::anew) {
  return hold_transaction(compile_hold(policy), load);
}

}  // namespace gvk::firewall
