// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The rules that depend only on a datagram's addresses, ports and flags (the
// blocked ports, the high-port rule with its trusted source ports, allowed
// ports and replies, the host's own addresses, the never-blocked networks),
// as one value. The daemon's rules evaluate it for every datagram; the
// kernel's hold is compiled from the same value, so the two cannot drift.
//
// It travels from the daemon to the firewall program as text, one item a
// line; the program refuses the whole text if one line is wrong.
#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "gravlok/packet.h"

namespace gvk {

struct Configuration;

constexpr int kPortCount = 65536;
constexpr int kMaxMyAddresses = 32;
constexpr int kMaxNeverBlock = 1024;
constexpr int kHighPortFloor = 1024;  // ports above it are high; 1024 itself is not
// The most runs of consecutive ports that one port list may have for the
// kernel's hold: each run is an interval of a set in the kernel, and a reload
// must stay within tens of milliseconds. Beyond it the hold is refused and
// the daemon judges alone.
constexpr int kMaxHoldPortRuns = 512;

// Addresses first to last, both included, as host-order integers.
struct AddressRange {
  uint32_t first;
  uint32_t last;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// Whether address lies in one of the first count ranges, which are sorted
// by their first address and do not overlap.
bool in_ranges(const AddressRange* ranges, int count, Ipv4Address address);

// An IPv6 network (an address is a /128): network bits only.
// Ordered by length, then network (as sort_prefixes() leaves them).
struct Ipv6Prefix {
  int length = 128;
  Ipv6Address network;
  [[nodiscard]] bool holds(const Ipv6Address& address) const { return address.masked(length) == network; }
  friend auto operator<=>(const Ipv6Prefix&, const Ipv6Prefix&) = default;
};

// The IPv6 networks of never_judged_fixed().
[[nodiscard]] const std::array<Ipv6Prefix, 4>& never_judged_networks6();

// An IPv6 "MA" or "NB" value: "ADDR" or "ADDR/LEN" (LEN 0..128); host bits
// are cleared (*host_bits tells whether there were any). The IPv4-mapped
// form names an IPv4 address and gives none here.
std::optional<Ipv6Prefix> parse_ipv6_prefix(std::string_view text, bool* host_bits = nullptr);

// Whether address lies in one of the first count prefixes, which are sorted
// (as sort_prefixes() leaves them).
bool in_prefixes(const Ipv6Prefix* prefixes, int count, const Ipv6Address& address);
// Sorts the prefixes and drops repeated ones; returns how many are left.
int sort_prefixes(Ipv6Prefix* prefixes, int count);

// What the kernel says of one datagram that the high-port rule would judge:
// whether connection tracking places it in the answer direction of a flow
// the host opened ("RA flows"), and whether a socket of the host would take
// it, a listening or bound one ("AP auto"). Asked only where the rule would
// fire otherwise.
struct KernelAnswers {
  bool host_flow = false;
  bool host_socket = false;
};

// Sources that nothing ever judges, blocks or holds, whatever the
// configuration says: 127.0.0.0/8, and of IPv6 ::/96 (:: and ::1 among
// them), the mapped form ::ffff:0:0/96, link-local fe80::/10 and multicast
// ff00::/8. Any local user can send from loopback, a link's neighbours from
// link-local addresses; the others name no sender. The one list of them:
// the rules, the kernel's hold and the checks of stored and remote blocks
// all read these.
[[nodiscard]] inline bool never_judged_fixed(Ipv4Address address) { return address.octet(0) == 127; }
[[nodiscard]] bool never_judged_fixed(const Ipv6Address& address);

// The two rules a port policy can fire, in the order they run.
enum class PortRule { none, blocked_port, high_port };

struct PortPolicy {
  using Ports = std::bitset<kPortCount>;

  Ports blocked_dst_ports;  // "BP", "BR"; port 0 is every ICMP datagram's
  Ports trusted_src_ports;  // "SP"
  Ports allowed_ports;      // ports that "AP" lines name, above 0
  std::array<Ipv4Address, kMaxMyAddresses> own_addresses{};  // the "MA" lines that name an address
  int own_address_count = 0;
  // Disjoint, sorted, with a gap between each two (as the load leaves them).
  std::array<AddressRange, kMaxNeverBlock> never_block{};
  int never_block_count = 0;
  // The "MA" lines that name an IPv6 address or network.
  std::array<Ipv6Prefix, kMaxMyAddresses> own6{};
  int own6_count = 0;
  // The IPv6 "NB" networks, sorted.
  std::array<Ipv6Prefix, kMaxNeverBlock> never_block6{};
  int never_block6_count = 0;
  bool replies_allowed = false;  // "RA on"
  bool replies_flows = false;    // "RA flows" (replies_allowed too)
  bool allowed_auto = false;     // "AP auto"
  bool kernel_hold = false;      // "KH on": the kernel holds what these rules judge
  // Sources never judged beyond the fixed networks: every address of the
  // host and the infrastructure it relies on ("NB auto"), sorted. The daemon
  // fills them for the kernel's hold; a configuration alone names none.
  std::vector<Ipv4Address> spared;
  std::vector<Ipv6Address> spared6;

  // The port rules of a loaded configuration.
  static PortPolicy of(const Configuration& config);

  [[nodiscard]] bool trusts(int source_port) const;
  [[nodiscard]] bool allows(int destination_port) const;  // an "AP" line names it
  [[nodiscard]] bool is_own(Ipv4Address address) const;
  [[nodiscard]] bool never_blocked(Ipv4Address address) const;
  [[nodiscard]] bool is_own(const Ipv6Address& address) const;
  [[nodiscard]] bool never_blocked(const Ipv6Address& address) const;
  // Whether any rule judges the datagram: sent to one of the host's
  // addresses, from none of them, and from no never-blocked network.
  [[nodiscard]] bool judges(const Packet& p) const;
  [[nodiscard]] bool blocked_port_fires(const Packet& p) const;
  // With the kernel's answers for the datagram: they spare it only under
  // "RA flows" and "AP auto".
  [[nodiscard]] bool high_port_fires(const Packet& p, const KernelAnswers& kernel = {}) const;
  // Whether the high-port rule has questions for the kernel before it fires.
  [[nodiscard]] bool asks_kernel() const { return replies_flows || allowed_auto; }
  // The first port rule that fires for a datagram the rules judge; none for
  // any other datagram.
  [[nodiscard]] PortRule verdict(const Packet& p, const KernelAnswers& kernel = {}) const;

  // Why the kernel's hold cannot take this policy; empty when it can.
  [[nodiscard]] std::string hold_refusal() const;

  // The text handed to the firewall program, and its reading back (none, and
  // the reason in *why, for a text with any line out of place).
  [[nodiscard]] std::string serialize() const;
  static std::optional<PortPolicy> parse(std::string_view text, std::string* why = nullptr);

  friend bool operator==(const PortPolicy&, const PortPolicy&) = default;
};

// TCP flags the replies rule reads (in Packet::tcp_flags).
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;

}  // namespace gvk
