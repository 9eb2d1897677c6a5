// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// gravlok's own nftables table, written as one netlink transaction:
//
//   table inet gravlok {
//     counter dropped { }
//     set blocked { type ipv4_addr; flags timeout; timeout 7500s; }
//     chain input {
//       type filter hook input priority -10; policy accept;
//       ip saddr @blocked counter name "dropped" drop
//     }
//   }
//
// A transaction either takes effect whole or not at all, so the set is never
// seen half restored and a failure leaves the previous state in place.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "firewall/dotted_quad.h"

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
inline constexpr const char* kHoldTableName = "gravlok_hold";
inline constexpr const char* kHeldSetName = "held";
inline constexpr const char* kChainName = "input";
inline constexpr const char* kCounterName = "dropped";
constexpr int32_t kChainPriority = -10;
// nft's number for the ipv4_addr type, so that nft shows the set as such.
constexpr uint32_t kIpv4AddrType = 7;

struct Element {
  Ipv4 address;
  uint64_t timeout_ms = 0;  // 0: the set's own timeout
};

// A stored block's element: the time it has left, never more than a whole
// block (the daemon stores no more), plus the margin.
Element restored_element(const Ipv4& address, int32_t seconds_left);

class Batch {
 public:
  Batch();
  // A transaction that the kernel refuses (ERESTART) when anything of the
  // packet filter changed after it was at this generation.
  explicit Batch(uint32_t generation);

  // The table goes, whether it was there or not, with all it holds.
  void delete_table();
  // Table, counter, set and chain are made where missing (what exists is
  // kept, elements and counts with it), and the chain is left holding the
  // single drop rule.
  void declare_table();
  void add_elements(std::span<const Element> elements);
  // Refused (EEXIST), and the whole transaction with it, when one of them is
  // in the set already.
  void add_new_elements(std::span<const Element> elements);
  void delete_elements(std::span<const Element> elements);
  // Each address ends up in the set with the given timeout, whether it was
  // there or not: added, removed and added again.
  void renew_elements(std::span<const Element> elements);

  // Takes the addresses out of the kernel's short hold, held or not.
  void release_from_hold(std::span<const Element> elements);
  // Closes the transaction; the bytes to send, in one write.
  std::span<const char> finish();
  // Messages that each get an acknowledgement.
  [[nodiscard]] size_t acknowledged_messages() const { return acknowledged_; }

 private:
  nlmsghdr* begin_message(uint16_t type, uint16_t flags, size_t room = 4096);
  void end_message(const nlmsghdr* message);
  void element_messages(uint16_t type, uint16_t flags, std::span<const Element> elements,
                        const char* table = kTableName, const char* set = kSetName);

  std::vector<char> buffer_;
  uint32_t sequence_ = 1;
  size_t acknowledged_ = 0;
};

// BlockIP's transaction: what is missing of the table is made, and the
// address is added under the set's timeout. An address already present keeps
// the time it has (a stored block renewed at start-up keeps its record's time
// left): the kernel then refuses the transaction (EEXIST), and BlockIP sends
// declare_batch instead.
Batch block_batch(const Ipv4& address);
// What is missing of the table made, nothing else.
Batch declare_batch();
// UnBlockIP's: the address added, so that its removal succeeds whether or
// not it was there, then removed. Refused (ENOENT) when the set is missing.
Batch unblock_batch(const Ipv4& address);
// UnBlockIP's second: the address out of the kernel's short hold (table
// kHoldTableName), so that an unblocked source is answered at once.
Batch release_batch(const Ipv4& address);

// A rule's expressions as libnftnl writes them, each after its name: what
// the check of the table compares.
std::vector<std::string> expression_texts(nftnl_rule* rule);
// Those of the table's one rule.
std::vector<std::string> drop_rule_expressions();

}  // namespace gvk::firewall
