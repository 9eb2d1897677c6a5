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
#include <vector>

#include "firewall/dotted_quad.h"

struct nlmsghdr;

namespace gvk::firewall {

// The daemon's block lasts this long; every element outlives it by the
// margin, so a block outlives a killed daemon by minutes, not for ever.
constexpr int32_t kBlockSeconds = 7200;
constexpr int32_t kTimeoutMarginSeconds = 300;
constexpr uint64_t kSetTimeoutMs = uint64_t{kBlockSeconds + kTimeoutMarginSeconds} * 1000;
// Elements per netlink message: a message's element list is one attribute,
// whose length field has 16 bits.
constexpr size_t kElementsPerMessage = 1024;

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

  // The table goes, whether it was there or not, with all it holds.
  void delete_table();
  // Table, counter, set and chain are made where missing (what exists is
  // kept, elements and counts with it), and the chain is left holding the
  // single drop rule.
  void declare_table();
  void add_elements(std::span<const Element> elements);
  void delete_elements(std::span<const Element> elements);

  // Closes the transaction; the bytes to send, in one write.
  std::span<const char> finish();
  // Messages that each get an acknowledgement.
  [[nodiscard]] size_t acknowledged_messages() const { return acknowledged_; }

 private:
  nlmsghdr* begin_message(uint16_t type, uint16_t flags, size_t room = 4096);
  void end_message(const nlmsghdr* message);
  void element_messages(uint16_t type, uint16_t flags, std::span<const Element> elements);

  std::vector<char> buffer_;
  uint32_t sequence_ = 1;
  size_t acknowledged_ = 0;
};

// BlockIP's transaction: what is missing of the table is made, then the
// address is added, removed and added again, so that an address already
// present gets a fresh timeout instead of keeping what it had left.
Batch block_batch(const Ipv4& address);
// UnBlockIP's: the address added, so that its removal succeeds whether or
// not it was there, then removed. Refused (ENOENT) when the set is missing.
Batch unblock_batch(const Ipv4& address);

}  // namespace gvk::firewall
