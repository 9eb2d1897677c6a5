// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// gravlok's own nftables table, written as one netlink transaction:
//
//   table inet gravlok {
//     counter dropped { }
//     set blocked { type ipv4_addr; flags timeout; timeout 7500s; }
//     set blocked6 { type ipv6_addr; flags interval,timeout; timeout 7500s; }
//     chain input {
//       type filter hook input priority -10; policy accept;
//       ip saddr @blocked counter name "dropped" drop
//       ip6 saddr @blocked6 counter name "dropped" drop
//     }
//     chain prerouting {
//       type filter hook prerouting priority -300; policy accept;
//       (the two rules of input)
//     }
//     chain forward {
//       type filter hook forward priority -10; policy accept;
//       ct state & new == 0 return
//       ct status & dnat == 0 return
//       meta nfproto ipv4 meta l4proto tcp   (the same for udp, and both for ipv6)
//           ip daddr set ct original ip daddr  tcp dport set ct original proto-dst
//           log group 4707 snaplen 128
//           ip daddr, tcp dport set back as they were
//     }
//   }
//
// The prerouting chain drops a blocked source before connection tracking
// and destination NAT, so that it reaches nothing routed through the host
// (containers, virtual machines, the networks behind a router), not only
// the host. The forward chain hands the daemon the first datagram of each
// new flow to a published port (a destination NAT that forwards it), written
// back for the copy as it arrived: the host's own address and port, which
// the raw sockets never see for it. The datagram goes on unchanged, byte for
// byte (no checksum is touched, the bytes are put back); a flow once known
// costs one comparison per datagram.
//
// A transaction either takes effect whole or not at all, so the set is never
// seen half restored and a failure leaves the previous state in place.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "firewall/dotted_quad.h"
#include "firewall/ipv6_prefix.h"

struct nlmsghdr;
struct nftnl_rule;

namespace gvk::firewall {

// The daemon's block lasts this long; every element outlives it by the
// margin, so a block outlives a killed daemon by minutes, not for ever.
constexpr int32_t kBlockSeconds = 7200;
constexpr int32_t kTimeoutMarginSeconds = 300;
constexpr uint64_t kSetTimeoutMs = uint64_t{kBlockSeconds + kTimeoutMarginSeconds} * 1000;
// Elements per netlink message: a message's element list is one attribute,
// whose length field has 16 bits.
constexpr size_t kElementsPerMessage = 1024;

// The table's parts, as the check of the table compares what it finds.
inline constexpr const char* kTableName = "gravlok";
inline constexpr const char* kSetName = "blocked";
// IPv6 keys are prefixes: an interval each, from the prefix's first address
// to the one past its last.
inline constexpr const char* kSet6Name = "blocked6";
inline constexpr const char* kHoldTableName = "gravlok_hold";
inline constexpr const char* kHeldSetName = "held";
inline constexpr const char* kHeld6SetName = "held6";
inline constexpr const char* kChainName = "input";
inline constexpr const char* kPreroutingChainName = "prerouting";
inline constexpr const char* kForwardChainName = "forward";
// Before connection tracking (-200) and destination NAT (-100), after the
// kernel hold's judging (-310), which sees a blocked source as it did.
constexpr int32_t kDropPreroutingPriority = -300;
constexpr int32_t kPublishedForwardPriority = -10;
// The copy of a datagram to a published port: its IPv4 or IPv6 header and
// a TCP header with options.
constexpr uint32_t kPublishedSnapLength = 128;
inline constexpr const char* kCounterName = "dropped";
constexpr int32_t kChainPriority = -10;
// nft's number for the ipv4_addr type, so that nft shows the set as such.
constexpr uint32_t kIpv4AddrType = 7;
constexpr uint32_t kIpv6AddrType = 8;

struct Element {
  Ipv4 address;
  uint64_t timeout_ms = 0;  // 0: the set's own timeout
};

struct Element6 {
  Ipv6Prefix prefix;
  uint64_t timeout_ms = 0;  // 0: the set's own
};

// A stored block's element: the time it has left, never more than a whole
// block (the daemon stores no more), plus the margin.
Element restored_element(const Ipv4& address, int32_t seconds_left);
Element6 restored_element6(const Ipv6Prefix& prefix, int32_t seconds_left);

class Batch {
 public:
  Batch();
  // A transaction that the kernel refuses (ERESTART) when anything of the
  // packet filter changed after it was at this generation.
  explicit Batch(uint32_t generation);

  // The table goes, whether it was there or not, with all it holds.
  void delete_table();
  // Table, counter, sets and chain are made where missing (what exists is
  // kept, elements and counts with it), and the chain is left holding the
  // two drop rules, IPv4's first.
  void declare_table();
  void add_elements(std::span<const Element> elements);
  // Refused (EEXIST), and the whole transaction with it, when one of them is
  // in the set already.
  void add_new_elements(std::span<const Element> elements);
  void delete_elements(std::span<const Element> elements);
  // Each address ends up in the set with the given timeout, whether it was
  // there or not: added, removed and added again.
  void renew_elements(std::span<const Element> elements);

  // The same for the IPv6 set: each prefix as its interval's start and end.
  void add_elements(std::span<const Element6> elements);
  void add_new_elements(std::span<const Element6> elements);
  void delete_elements(std::span<const Element6> elements);
  void renew_elements(std::span<const Element6> elements);

  // Takes the addresses out of the kernel's short hold, held or not.
  void release_from_hold(std::span<const Element> elements);
  // Takes these IPv6 addresses out of the hold's IPv6 set (they were found
  // there).
  void release_from_hold6(std::span<const Ipv6> addresses);
  // Closes the transaction; the bytes to send, in one write.
  std::span<const char> finish();
  // Messages that each get an acknowledgement.
  [[nodiscard]] size_t acknowledged_messages() const { return acknowledged_; }

 private:
  nlmsghdr* begin_message(uint16_t type, uint16_t flags, size_t room = 4096);
  void end_message(const nlmsghdr* message);
  void element_messages(uint16_t type, uint16_t flags, std::span<const Element> elements,
                        const char* table = kTableName, const char* set = kSetName);
  void element6_messages(uint16_t type, uint16_t flags, std::span<const Element6> elements);

  std::vector<char> buffer_;
  uint32_t sequence_ = 1;
  size_t acknowledged_ = 0;
};

// BlockIP asks first whether the address is in the set (a question, not a
// transaction: the kernel answers with the element, or ENOENT), then sends
// add_batch, the address alone. Neither deletes anything, so neither costs
// the kernel a wait for its readers (a refused or deleting transaction
// makes the closing of the socket wait some 15 ms for one).
std::vector<uint8_t> element_query(const Ipv4& address, const char* table = kTableName, const char* set = kSetName);
Batch add_batch(const Ipv4& address);
// Where the table or its set is missing (add_batch refused with ENOENT):
// what is missing of the table is made, and the address is added under the
// set's timeout. An address already present keeps the time it has (a stored
// block renewed at start-up keeps its record's time left): the kernel then
// refuses the transaction (EEXIST).
Batch block_batch(const Ipv4& address);
// UnBlockIP's, sent only for an address that the set holds: the address
// added, so that its removal succeeds even if it expired meanwhile, then
// removed. Refused (ENOENT) when the set is missing.
Batch unblock_batch(const Ipv4& address);
// The table's rules, asked of the kernel as a dump: BlockIP counts the table
// whole when its chains hold their rules (table_rule_count) and nothing else.
// An element in the set drops nothing without them.
std::vector<uint8_t> chain_rules_query();
// What is missing of the table made, and the chain left holding its two
// rules, with no element added or changed: for a key present in a table
// whose chain went.
Batch table_batch();
// UnBlockIP's second, for an address that the kernel's short hold (table
// kHoldTableName) holds: out of it, so that an unblocked source is answered
// at once.
Batch release_batch(const Ipv4& address);

// BlockIP6's and UnBlockIP6's, as BlockIP's and UnBlockIP's above; a key
// is asked after as its interval's start and its end (an end is flagged so).
std::vector<uint8_t> element6_query(const Ipv6& key, bool end);
Batch add_batch6(const Ipv6Prefix& prefix);
Batch block_batch6(const Ipv6Prefix& prefix);
Batch unblock_batch6(const Ipv6Prefix& prefix);

// A rule's expressions as libnftnl writes them, each after its name: what
// the check of the table compares.
std::vector<std::string> expression_texts(nftnl_rule* rule);
// Those of the table's rule for IPv4 sources, and of its rule for IPv6 ones.
std::vector<std::string> drop_rule_expressions();
std::vector<std::string> drop_rule6_expressions();
// Those of the forward chain's rules, in order.
std::vector<std::vector<std::string>> forward_rules_expressions();
// The rules of the whole table, in all its chains (two drop rules each in
// input and prerouting, the forward chain's six): BlockIP counts the table
// whole when they are these many.
constexpr size_t kTableRuleCount = 2 + 2 + 6;

}  // namespace gvk::firewall
