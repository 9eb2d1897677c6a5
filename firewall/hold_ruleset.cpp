// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/hold_ruleset.h"

#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_conntrack_tuple_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "firewall/nftnl_owned.h"
#include "firewall/ruleset.h"

namespace gvk::firewall {

namespace {

// The names UnBlockIP also uses, to take an address out of the hold.
constexpr const char* kTable = kHoldTableName;
constexpr uint16_t kFamily = NFPROTO_INET;
constexpr int32_t kPreroutingPriority = kHoldPreroutingPriority;
constexpr int32_t kInputPriority = kHoldInputPriority;
// A datagram forwarded after destination NAT (a published port) never
// reaches input: a held source's later ones are dropped here instead, before
// the filters of what the host forwards to (priority 0).
constexpr int32_t kForwardPriority = -20;
constexpr const char* kHoldsCounter = "holds";
constexpr const char* kDropsCounter = "held_drops";
// nft's numbers for the key types, so that nft shows the sets as such.
constexpr uint32_t kIpv4AddrType = 7;
constexpr uint32_t kIpv6AddrType = 8;
constexpr uint32_t kInetServiceType = 13;
constexpr size_t kMessageRoom = 4096;
constexpr size_t kElementRoom = 64;
constexpr size_t kElementsPerMessage = 1024;
// The ICMPv6 types the ICMP rules judge.
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;

// A set of the table: its name, the number the rest of the transaction knows
// it by, and its key.
struct SetShape {
  const char* name;
  // Lookups and elements give this number beside the name, so no two sets of a transaction may
  // share one.
  uint32_t id;
  uint32_t key_type;
  // In bytes; it must equal the length a rule loads into the register before looking the key up.
  uint32_t key_length;
};
constexpr SetShape kOwn{"own", 1, kIpv4AddrType, 4};
constexpr SetShape kNever{"never", 2, kIpv4AddrType, 4};
constexpr SetShape kBlockedPorts{"blocked_ports", 3, kInetServiceType, 2};
constexpr SetShape kTrustedPorts{"trusted_ports", 4, kInetServiceType, 2};
constexpr SetShape kAllowedPorts{"allowed_ports", 5, kInetServiceType, 2};
constexpr SetShape kHeld{kHeldSetName, 6, kIpv4AddrType, 4};
constexpr SetShape kSeen{"seen", 7, kIpv4AddrType, 4};
constexpr SetShape kOwn6{"own6", 8, kIpv6AddrType, 16};
constexpr SetShape kNever6{"never6", 9, kIpv6AddrType, 16};
constexpr SetShape kHeld6{kHeld6SetName, 10, kIpv6AddrType, 16};
constexpr SetShape kSeen6{"seen6", 11, kIpv6AddrType, 16};

// A key in network order, as the kernel compares it.
struct Key {
  std::array<uint8_t, Ipv6Address::kBytes> bytes{};
  uint32_t length = 0;
};
Key address_key(uint32_t host_order) {
  return {{uint8_t(host_order >> 24), uint8_t(host_order >> 16), uint8_t(host_order >> 8), uint8_t(host_order)}, 4};
}
Key address6_key(const Ipv6Address& address) {
  Key key{{}, Ipv6Address::kBytes};
  std::copy_n(address.bytes(), Ipv6Address::kBytes, key.bytes.begin());
  return key;
}

// The address after this one; none after the last.
std::optional<Ipv6Address> after(const Ipv6Address& address) {
  std::array<uint8_t, Ipv6Address::kBytes> bytes;
  std::copy_n(address.bytes(), bytes.size(), bytes.begin());
  for (size_t i = bytes.size(); i-- > 0;)
    if (++bytes[i] != 0) return Ipv6Address::from_network_bytes(bytes.data());
  return std::nullopt;
}
std::optional<Ipv6Address> before(const Ipv6Address& address) {
  std::array<uint8_t, Ipv6Address::kBytes> bytes;
  std::copy_n(address.bytes(), bytes.size(), bytes.begin());
  for (size_t i = bytes.size(); i-- > 0;)
    if (bytes[i]-- != 0) return Ipv6Address::from_network_bytes(bytes.data());
  return std::nullopt;
}

Ipv6Range range_of(const gvk::Ipv6Prefix& prefix) {
  std::array<uint8_t, Ipv6Address::kBytes> last;
  std::copy_n(prefix.network.bytes(), last.size(), last.begin());
  for (int bit = prefix.length; bit < 128; ++bit) last[static_cast<size_t>(bit / 8)] |= uint8_t(0x80u >> (bit % 8));
  return {prefix.network, Ipv6Address::from_network_bytes(last.data())};
}

// Sorted, and each run that overlaps or touches the next merged with it: the
// kernel refuses intervals that do either.
std::vector<Ipv6Range> merged(std::vector<Ipv6Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Ipv6Range& a, const Ipv6Range& b) { return a.first < b.first; });
  std::vector<Ipv6Range> out;
  for (const Ipv6Range& range : ranges) {
    const std::optional<Ipv6Address> next = out.empty() ? std::nullopt : after(out.back().last);
    if (!out.empty() && (!next || range.first <= *next))
      out.back().last = std::max(out.back().last, range.last);
    else
      out.push_back(range);
  }
  return out;
}

// The ranges less the block.
std::vector<Ipv6Range> without(const std::vector<Ipv6Range>& ranges, const Ipv6Range& block) {
  std::vector<Ipv6Range> out;
  for (const Ipv6Range& range : ranges) {
    if (range.last < block.first || block.last < range.first) {
      out.push_back(range);
      continue;
    }
    if (range.first < block.first) out.push_back({range.first, *before(block.first)});
    if (block.last < range.last) out.push_back({*after(block.last), range.last});
  }
  return out;
}

// ::ffff:0:0/96, which the prefixes of a policy never name alone.
Ipv6Range mapped_range() {
  std::array<uint8_t, Ipv6Address::kBytes> bytes{};
  bytes[10] = bytes[11] = 0xff;
  const Ipv6Address first = Ipv6Address::from_network_bytes(bytes.data());
  bytes[12] = bytes[13] = bytes[14] = bytes[15] = 0xff;
  return {first, Ipv6Address::from_network_bytes(bytes.data())};
}

bool in6(const std::vector<Ipv6Range>& ranges, const Ipv6Address& address) {
  const auto next = std::upper_bound(ranges.begin(), ranges.end(), address,
                                     [](const Ipv6Address& a, const Ipv6Range& range) { return a < range.first; });
  return next != ranges.begin() && address <= (next - 1)->last;
}
Key port_key(uint32_t port) { return {{uint8_t(port >> 8), uint8_t(port)}, 2}; }

// Builds one netlink batch in a single buffer: the begin message, each change in the order it is
// added, then the end message. The kernel applies the batch whole or not at all, and each change
// sees the ones before it, so the order of the calls matters.
class Transaction {
 public:
  Transaction() {
    buffer_.resize(kMessageRoom);
    nlmsghdr* begin = nftnl_batch_begin(buffer_.data(), sequence_++);
    buffer_.resize(NLMSG_ALIGN(begin->nlmsg_len));
  }

  template <typename Build>
  void message(uint16_t type, uint16_t flags, size_t room, Build build) {
    // An offset and not a pointer, because the resize may move the buffer. For the same reason
    // build must not keep the header it is given.
    const size_t at = buffer_.size();
    buffer_.resize(at + room);
    // One for each message that asks for an acknowledgement. The begin and end messages ask for
    // none and are not counted, so this is the number of replies the socket is told to expect.
    ++acknowledged_;
    nlmsghdr* m = nftnl_nlmsg_build_hdr(buffer_.data() + at, type, kFamily, static_cast<uint16_t>(flags | NLM_F_ACK),
                                        sequence_++);
    build(m);
    buffer_.resize(at + NLMSG_ALIGN(m->nlmsg_len));
  }

  // Gives the buffer away, so the transaction takes no further message after this.
  HoldTransaction finish() {
    const size_t at = buffer_.size();
    buffer_.resize(at + kMessageRoom);
    const nlmsghdr* end = nftnl_batch_end(buffer_.data() + at, sequence_++);
    buffer_.resize(at + NLMSG_ALIGN(end->nlmsg_len));
    return {std::move(buffer_), acknowledged_};
  }

 private:
  std::vector<char> buffer_;
  uint32_t sequence_ = 1;
  size_t acknowledged_ = 0;
};

Table table_named() {
  Table t(checked(nftnl_table_alloc()));
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, kFamily);
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, kTable);
  return t;
}

// Carries only what identifies a set, which is enough to remove it or to add elements; declare_set
// adds the shape.
Set set_named(const SetShape& shape) {
  Set s(checked(nftnl_set_alloc()));
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, kFamily);
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, kTable);
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, shape.name);
  nftnl_set_set_u32(s.get(), NFTNL_SET_ID, shape.id);
  return s;
}

// A timeout or size of 0 leaves that attribute out. The message does not ask for exclusive
// creation, so a set already there with the same shape is accepted and keeps its elements.
void declare_set(Transaction& t, const SetShape& shape, uint32_t flags, uint64_t timeout_ms = 0, uint32_t size = 0) {
  Set s = set_named(shape);
  nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, flags);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, shape.key_type);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, shape.key_length);
  if (timeout_ms != 0) nftnl_set_set_u64(s.get(), NFTNL_SET_TIMEOUT, timeout_ms);
  if (size != 0) nftnl_set_set_u32(s.get(), NFTNL_SET_DESC_SIZE, size);
  t.message(NFT_MSG_NEWSET, NLM_F_CREATE, kMessageRoom,
            [&](nlmsghdr* m) { nftnl_set_nlmsg_build_payload(m, s.get()); });
}

// Splits the keys over as many messages as they need: 2,500 keys go as 1,024, 1,024 and 452. No
// keys make no message, and the set stays empty.
void add_keys(Transaction& t, const SetShape& shape, const std::vector<std::pair<Key, uint32_t>>& keys) {
  for (size_t first = 0; first < keys.size(); first += kElementsPerMessage) {
    const size_t count = std::min(kElementsPerMessage, keys.size() - first);
    Set s = set_named(shape);
    for (size_t i = first; i < first + count; ++i) {
      nftnl_set_elem* e = checked(nftnl_set_elem_alloc());
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, keys[i].first.bytes.data(), keys[i].first.length);
      if (keys[i].second != 0) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, keys[i].second);
      nftnl_set_elem_add(s.get(), e);  // the set owns it from here
    }
    t.message(NFT_MSG_NEWSETELEM, NLM_F_CREATE, kMessageRoom + count * kElementRoom,
              [&](nlmsghdr* m) { nftnl_set_elems_nlmsg_build_payload(m, s.get()); });
  }
}

// Turns closed ranges into the half-open intervals of the kernel: 1000 to 1999 becomes a start key
// 1000 and an end key 2000. The ranges must be sorted and must not touch, or the end of one would
// have the same key as the start of the next.
template <typename Range, typename KeyOf>
void add_intervals(Transaction& t, const SetShape& shape, const std::vector<Range>& ranges, uint32_t top,
                   KeyOf key_of) {
  std::vector<std::pair<Key, uint32_t>> keys;
  keys.reserve(2 * ranges.size());
  for (const Range& range : ranges) {
    keys.emplace_back(key_of(range.first), 0);
    // The key after the last is the end; none when the range runs to the top.
    if (range.last != top) keys.emplace_back(key_of(range.last + 1), NFT_SET_ELEM_INTERVAL_END);
  }
  add_keys(t, shape, keys);
}

void add_intervals6(Transaction& t, const SetShape& shape, const std::vector<Ipv6Range>& ranges) {
  std::vector<std::pair<Key, uint32_t>> keys;
  keys.reserve(2 * ranges.size());
  for (const Ipv6Range& range : ranges) {
    keys.emplace_back(address6_key(range.first), 0);
    if (const std::optional<Ipv6Address> end = after(range.last))
      keys.emplace_back(address6_key(*end), NFT_SET_ELEM_INTERVAL_END);
  }
  add_keys(t, shape, keys);
}

// Gives the marked ports as ascending runs with at least one unmarked port between them, as
// add_intervals and the search in in() need. Ports 22, 80 and 81 give 22 to 22 and 80 to 81.
std::vector<PortRange> port_ranges(const PortPolicy::Ports& ports) {
  std::vector<PortRange> ranges;
  for (uint32_t port = 0; port < kPortCount; ++port) {
    if (!ports.test(port)) continue;
    uint32_t last = port;
    while (last + 1 < kPortCount && ports.test(last + 1)) ++last;
    ranges.push_back({port, last});
    // The loop's own step then moves on to last + 1, which is already known to be unmarked or past
    // the end.
    port = last;
  }
  return ranges;
}

template <typename Range>
bool in(const std::vector<Range>& ranges, uint32_t value) {
  // Finds the first range that starts above the value; only the one before it can hold the value.
  // With 22 to 22 and 80 to 81, the value 50 stops at the second range, and the first ends at 22,
  // so the answer is no. With no ranges, or a value below the first, there is no range before it.
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), value,
                                      [](uint32_t v, const Range& range) { return v < range.first; });
  return after != ranges.begin() && value <= (after - 1)->last;
}

// A counter already there keeps its count, so a load in place does not reset what the report
// shows.
void declare_counter(Transaction& t, const char* name) {
  Object o(checked(nftnl_obj_alloc()));
  nftnl_obj_set_u32(o.get(), NFTNL_OBJ_FAMILY, kFamily);
  nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, kTable);
  nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, name);
  nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
  t.message(NFT_MSG_NEWOBJ, NLM_F_CREATE, kMessageRoom,
            [&](nlmsghdr* m) { nftnl_obj_nlmsg_build_payload(m, o.get()); });
}

// The accept policy lets through whatever no rule decides, so a chain that is still empty or a
// rule that returns never blocks traffic.
void declare_chain(Transaction& t, const char* name, uint32_t hook, int32_t priority) {
  Chain c(checked(nftnl_chain_alloc()));
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, kFamily);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, kTable);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook);
  nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, priority);
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  t.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE, kMessageRoom,
            [&](nlmsghdr* m) { nftnl_chain_nlmsg_build_payload(m, c.get()); });
}

// A rule under construction: expressions appended in order.
class RuleBuilder {
 public:
  // The kernel runs the expressions from left to right and leaves the rule at the first comparison
  // or lookup that fails. The calls on a builder therefore read as conditions first, then effects,
  // then the verdict.
  explicit RuleBuilder(const char* chain) : rule_(checked(nftnl_rule_alloc())) {
    nftnl_rule_set_u32(rule_.get(), NFTNL_RULE_FAMILY, kFamily);
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, kTable);
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_CHAIN, chain);
  }

  RuleBuilder& meta(uint32_t key, uint32_t reg = NFT_REG_1) {
    nftnl_expr* e = expression("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, reg);
    return *this;
  }
  RuleBuilder& payload(uint32_t base, uint32_t offset, uint32_t length) {
    nftnl_expr* e = expression("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, length);
    return *this;
  }
  RuleBuilder& connection(uint32_t key) {
    nftnl_expr* e = expression("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    return *this;
  }
  RuleBuilder& source_address() { return payload(NFT_PAYLOAD_NETWORK_HEADER, 12, 4); }
  RuleBuilder& destination_address() { return payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4); }
  RuleBuilder& source_address6() { return payload(NFT_PAYLOAD_NETWORK_HEADER, 8, 16); }
  RuleBuilder& destination_address6() { return payload(NFT_PAYLOAD_NETWORK_HEADER, 24, 16); }
  RuleBuilder& source_port() { return payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2); }
  RuleBuilder& destination_port() { return payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2); }

  RuleBuilder& compare(uint32_t op, const void* data, uint32_t length) {
    nftnl_expr* e = expression("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, length);
    return *this;
  }
  RuleBuilder& compare_u8(uint32_t op, uint8_t value) { return compare(op, &value, 1); }
  RuleBuilder& compare_u16(uint32_t op, uint16_t value) { return compare(op, &value, 2); }
  // Keeps the bits of mask, then flips those of exclusive.
  RuleBuilder& bits(uint32_t reg, const void* mask, const void* exclusive, uint32_t length) {
    nftnl_expr* e = expression("bitwise");
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, length);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask, length);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, exclusive, length);
    return *this;
  }
  RuleBuilder& lookup(const SetShape& set, bool inverted = false) {
    nftnl_expr* e = expression("lookup");
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set.name);
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, set.id);
    if (inverted) nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, NFT_LOOKUP_F_INV);
    return *this;
  }
  RuleBuilder& counter(const char* name) {
    nftnl_expr* e = expression("objref");
    nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_IMM_TYPE, NFT_OBJECT_COUNTER);
    nftnl_expr_set_str(e, NFTNL_EXPR_OBJREF_IMM_NAME, name);
    return *this;
  }
  RuleBuilder& verdict(int verdict, const char* chain = nullptr) {
    nftnl_expr* e = expression("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<uint32_t>(verdict));
    if (chain != nullptr) nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
    return *this;
  }
  RuleBuilder& ct(uint32_t key) {
    nftnl_expr* e = expression("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    return *this;
  }
  // Goes on only when a socket of the host would take the datagram.
  RuleBuilder& socket_found() {
    nftnl_expr* e = expression("socket");
    nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_KEY, NFT_SOCKET_TRANSPARENT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_DREG, NFT_REG_1);
    return compare_u8(NFT_CMP_LTE, 1);
  }
  RuleBuilder& marked(uint32_t mark) {
    const uint32_t none = 0;
    meta(NFT_META_MARK);
    bits(NFT_REG_1, &mark, &none, sizeof mark);
    return compare(NFT_CMP_NEQ, &none, sizeof none);
  }
  // meta mark set meta mark & ~clear | set
  RuleBuilder& set_mark(uint32_t clear, uint32_t set) {
    meta(NFT_META_MARK, NFT_REG_2);
    const uint32_t keep = ~clear;
    bits(NFT_REG_2, &keep, &set, sizeof keep);
    nftnl_expr* e = expression("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_MARK);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_SREG, NFT_REG_2);
    return *this;
  }
  RuleBuilder& protocol(uint8_t number) {
    meta(NFT_META_L4PROTO);
    return compare_u8(NFT_CMP_EQ, number);
  }

  // The hold: the source into the held set, counted, and this one datagram
  // marked so that it passes on to the daemon. The sets name the family.
  RuleBuilder& hold(const SetShape& held = kHeld, const SetShape& seen = kSeen) {
    if (held.key_type == kIpv6AddrType)
      source_address6();
    else
      source_address();
    nftnl_expr* e = expression("dynset");
    nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SREG_KEY, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_OP, NFT_DYNSET_OP_ADD);
    nftnl_expr_set_str(e, NFTNL_EXPR_DYNSET_SET_NAME, held.name);
    nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SET_ID, held.id);
    nftnl_expr_set_u64(e, NFTNL_EXPR_DYNSET_TIMEOUT, kHoldTimeoutMs);
    counter(kHoldsCounter);
    meta(NFT_META_MARK, NFT_REG_2);
    const uint32_t keep = ~kHoldMark;
    const uint32_t set = kHoldMark;
    bits(NFT_REG_2, &keep, &set, sizeof keep);
    e = expression("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_MARK);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_SREG, NFT_REG_2);
    // Last before the verdict: a seen set that is full costs the daemon's
    // account of this source, never its hold.
    e = expression("dynset");
    nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SREG_KEY, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_OP, NFT_DYNSET_OP_ADD);
    nftnl_expr_set_str(e, NFTNL_EXPR_DYNSET_SET_NAME, seen.name);
    nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SET_ID, seen.id);
    nftnl_expr_set_u64(e, NFTNL_EXPR_DYNSET_TIMEOUT, kSeenTimeoutMs);
    return verdict(NF_ACCEPT);
  }

  // Rules run in the order they are appended, so the order of these calls is part of what the
  // chain decides.
  void append_to(Transaction& t) {
    t.message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, kMessageRoom,
              [&](nlmsghdr* m) { nftnl_rule_nlmsg_build_payload(m, rule_.get()); });
  }

 private:
  nftnl_expr* expression(const char* name) {
    nftnl_expr* e = checked(nftnl_expr_alloc(name));
    nftnl_rule_add_expr(rule_.get(), e);  // the rule owns it from here
    return e;
  }

  Rule rule_;
};

constexpr const char* kPrerouting = "prerouting";
constexpr const char* kInput = "input";
constexpr const char* kPrerouting6 = "prerouting6";
constexpr const char* kInput6 = "input6";
constexpr const char* kForward = "forward";

void ipv6_goes_to(Transaction& t, const char* chain, const char* chain6) {
  RuleBuilder(chain).meta(NFT_META_NFPROTO).compare_u8(NFT_CMP_EQ, NFPROTO_IPV6).verdict(NFT_GOTO, chain6).append_to(t);
}

void declare_regular_chain(Transaction& t, const char* name) {
  Chain c(checked(nftnl_chain_alloc()));
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, kFamily);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, kTable);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
  t.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE, kMessageRoom,
            [&](nlmsghdr* m) { nftnl_chain_nlmsg_build_payload(m, c.get()); });
}

void delete_rules(Transaction& t, const char* chain) {
  Rule r(checked(nftnl_rule_alloc()));
  nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, kFamily);
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, kTable);
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain);
  t.message(NFT_MSG_DELRULE, 0, kMessageRoom, [&](nlmsghdr* m) { nftnl_rule_nlmsg_build_payload(m, r.get()); });
}

// The blocked-port and high-port rules for TCP and UDP, holding into the
// family's sets.
void port_rules(Transaction& t, const char* chain, const HoldTables& tables, const SetShape& held,
                const SetShape& seen) {
  for (const uint8_t protocol : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}})
    RuleBuilder(chain).protocol(protocol).destination_port().lookup(kBlockedPorts).hold(held, seen).append_to(t);

  // The high-port rule.
  const uint8_t floor[2] = {kHighPortFloor >> 8, kHighPortFloor & 0xff};
  for (const uint8_t protocol : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}}) {
    RuleBuilder rule(chain);
    rule.protocol(protocol)
        .destination_port()
        .compare(NFT_CMP_GT, floor, 2)
        .lookup(kAllowedPorts, true)
        .source_port()
        .lookup(kTrustedPorts, true);
    if (protocol == IPPROTO_TCP && tables.replies_allowed) {
      // Neither ACK nor a reset without SYN: those answer the host.
      const uint8_t ack = kTcpAck;
      const uint8_t syn_rst = kTcpSyn | kTcpRst;
      const uint8_t zero = 0;
      rule.payload(NFT_PAYLOAD_TRANSPORT_HEADER, 13, 1).bits(NFT_REG_1, &ack, &zero, 1).compare_u8(NFT_CMP_EQ, 0);
      rule.payload(NFT_PAYLOAD_TRANSPORT_HEADER, 13, 1)
          .bits(NFT_REG_1, &syn_rst, &zero, 1)
          .compare_u8(NFT_CMP_NEQ, kTcpRst);
    }
    // The kernel's answers come after tracking: the input chain holds.
    if (tables.asks_kernel())
      rule.set_mark(0, kAskMark).verdict(NF_ACCEPT).append_to(t);
    else
      rule.hold(held, seen).append_to(t);
  }
}

// What a datagram marked by the high-port rule meets in the input chain.
void asked_rules(Transaction& t, const char* chain, const HoldTables& tables, const SetShape& held,
                 const SetShape& seen) {
  if (!tables.asks_kernel()) return;
  if (tables.flows) {
    const uint32_t established_or_related = (1U << (IP_CT_ESTABLISHED + 1)) | (1U << (IP_CT_RELATED + 1));
    const uint32_t none = 0;
    RuleBuilder(chain)
        .marked(kAskMark)
        .ct(NFT_CT_DIRECTION)
        .compare_u8(NFT_CMP_EQ, IP_CT_DIR_REPLY)
        .ct(NFT_CT_STATE)
        .bits(NFT_REG_1, &established_or_related, &none, sizeof none)
        .compare(NFT_CMP_NEQ, &none, sizeof none)
        .set_mark(kAskMark, 0)
        .verdict(NFT_RETURN)
        .append_to(t);
  }
  if (tables.sockets)
    RuleBuilder(chain).marked(kAskMark).socket_found().set_mark(kAskMark, 0).verdict(NFT_RETURN).append_to(t);
  RuleBuilder(chain).marked(kAskMark).set_mark(kAskMark, 0).hold(held, seen).append_to(t);
}

void only_ipv4(Transaction& t, const char* chain) {
  RuleBuilder(chain).meta(NFT_META_NFPROTO).compare_u8(NFT_CMP_NEQ, NFPROTO_IPV4).verdict(NFT_RETURN).append_to(t);
}

void prerouting_rules(Transaction& t, const HoldTables& tables) {
  if (tables.holds_ipv6()) ipv6_goes_to(t, kPrerouting, kPrerouting6);
  only_ipv4(t, kPrerouting);
  // Datagrams over the loopback interface are the host's own.
  RuleBuilder(kPrerouting).meta(NFT_META_IIFTYPE).compare_u16(NFT_CMP_EQ, ARPHRD_LOOPBACK).verdict(NFT_RETURN).append_to(t);
  // A later fragment carries no ports; the daemon judges the datagram by its first.
  const uint8_t offset_mask[2] = {0x1f, 0xff};  // network order, as every field below
  const uint8_t none[2] = {0, 0};
  RuleBuilder(kPrerouting)
      .payload(NFT_PAYLOAD_NETWORK_HEADER, 6, 2)
      .bits(NFT_REG_1, offset_mask, none, 2)
      .compare(NFT_CMP_NEQ, none, 2)
      .verdict(NFT_RETURN)
      .append_to(t);
  RuleBuilder(kPrerouting).destination_address().lookup(kOwn, true).verdict(NFT_RETURN).append_to(t);
  RuleBuilder(kPrerouting).source_address().lookup(kOwn).verdict(NFT_RETURN).append_to(t);
  RuleBuilder(kPrerouting).source_address().lookup(kNever).verdict(NFT_RETURN).append_to(t);
  RuleBuilder(kPrerouting).source_address().lookup(kHeld).verdict(NFT_RETURN).append_to(t);

  // The blocked-port rule: an ICMP datagram's ports are 0.
  if (tables.icmp_held) RuleBuilder(kPrerouting).protocol(IPPROTO_ICMP).hold().append_to(t);
  port_rules(t, kPrerouting, tables, kHeld, kSeen);
}

// The IPv6 half. Sources no host sends from are in never6; a later fragment
// breaks every rule that reads its transport header.
void prerouting6_rules(Transaction& t, const HoldTables& tables) {
  RuleBuilder(kPrerouting6)
      .meta(NFT_META_IIFTYPE)
      .compare_u16(NFT_CMP_EQ, ARPHRD_LOOPBACK)
      .verdict(NFT_RETURN)
      .append_to(t);
  RuleBuilder(kPrerouting6).destination_address6().lookup(kOwn6, true).verdict(NFT_RETURN).append_to(t);
  RuleBuilder(kPrerouting6).source_address6().lookup(kOwn6).verdict(NFT_RETURN).append_to(t);
  RuleBuilder(kPrerouting6).source_address6().lookup(kNever6).verdict(NFT_RETURN).append_to(t);
  RuleBuilder(kPrerouting6).source_address6().lookup(kHeld6).verdict(NFT_RETURN).append_to(t);
  // Echo request and reply only: neighbour discovery, listener reports and
  // errors keep the link working and are never judged.
  if (tables.icmp_held)
    RuleBuilder(kPrerouting6)
        .protocol(IPPROTO_ICMPV6)
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .compare_u8(NFT_CMP_GTE, kEchoRequest6)
        .compare_u8(NFT_CMP_LTE, kEchoReply6)
        .hold(kHeld6, kSeen6)
        .append_to(t);
  port_rules(t, kPrerouting6, tables, kHeld6, kSeen6);
}

void passes_marked(Transaction& t, const char* chain) {
  const uint32_t mark = kHoldMark;
  const uint32_t none = 0;
  RuleBuilder(chain)
      .meta(NFT_META_MARK)
      .bits(NFT_REG_1, &mark, &none, sizeof mark)
      .compare(NFT_CMP_NEQ, &none, sizeof none)
      .verdict(NFT_RETURN)
      .append_to(t);
}

// The host's own traffic over loopback is never dropped, whatever the set
// holds.
void passes_loopback(Transaction& t, const char* chain) {
  RuleBuilder(chain).meta(NFT_META_IIFTYPE).compare_u16(NFT_CMP_EQ, ARPHRD_LOOPBACK).verdict(NFT_RETURN).append_to(t);
}

// The forward chain's rules are the same: the held datagram passes on (to
// the daemon's copy of it, and to where the host forwards it), no later one.
// The kernel's answers (a reply of the host's own flow, a socket of the host)
// are asked in input alone: what is forwarded to a published port has no
// socket here, and the daemon judges its copy.
void input_rules(Transaction& t, const HoldTables& tables, const char* chain = kInput) {
  if (chain == kForward) {
    // New flows only: the replies of what the host's containers open (masqueraded
    // to its own address) pass on, whatever the hold made of their sender.
    const uint32_t is_new = NF_CT_STATE_BIT(IP_CT_NEW);
    const uint32_t none = 0;
    RuleBuilder(chain)
        .connection(NFT_CT_STATE)
        .bits(NFT_REG_1, &is_new, &none, sizeof is_new)
        .compare(NFT_CMP_EQ, &none, sizeof none)
        .verdict(NFT_RETURN)
        .append_to(t);
  }
  if (chain == kForward) {
    // input6 asks for the host's sockets, which the forward hook cannot:
    // a held IPv6 source is dropped here in one rule of its own.
    passes_marked(t, chain);
    if (tables.holds_ipv6())
      RuleBuilder(chain)
          .meta(NFT_META_NFPROTO)
          .compare_u8(NFT_CMP_EQ, NFPROTO_IPV6)
          .source_address6()
          .lookup(kHeld6)
          .counter(kDropsCounter)
          .verdict(NF_DROP)
          .append_to(t);
    only_ipv4(t, chain);
    RuleBuilder(chain).source_address().lookup(kHeld).counter(kDropsCounter).verdict(NF_DROP).append_to(t);
    return;
  }
  if (tables.holds_ipv6()) ipv6_goes_to(t, chain, kInput6);
  only_ipv4(t, chain);
  passes_loopback(t, chain);
  passes_marked(t, chain);
  RuleBuilder(chain).source_address().lookup(kHeld).counter(kDropsCounter).verdict(NF_DROP).append_to(t);
  asked_rules(t, chain, tables, kHeld, kSeen);
}

void input6_rules(Transaction& t, const HoldTables& tables) {
  passes_loopback(t, kInput6);
  passes_marked(t, kInput6);
  RuleBuilder(kInput6).source_address6().lookup(kHeld6).counter(kDropsCounter).verdict(NF_DROP).append_to(t);
  asked_rules(t, kInput6, tables, kHeld6, kSeen6);
}

}  // namespace

HoldTables compile_hold(const PortPolicy& policy) {
  HoldTables tables;
  tables.hold = policy.kernel_hold;
  tables.icmp_held = policy.blocked_dst_ports.test(0);
  tables.replies_allowed = policy.replies_allowed;
  tables.flows = policy.replies_flows;
  tables.sockets = policy.allowed_auto;
  for (int i = 0; i < policy.own_address_count; ++i)
    tables.own.push_back(policy.own_addresses[static_cast<size_t>(i)].host_order());
  std::sort(tables.own.begin(), tables.own.end());
  // Loopback, the host's addresses and its infrastructure beside the "NB"
  // networks; sorted, and a run that overlaps or touches the next merged, as
  // the kernel refuses such intervals.
  std::vector<AddressRange> never(policy.never_block.begin(), policy.never_block.begin() + policy.never_block_count);
  never.push_back({0x7f000000U, 0x7fffffffU});
  for (const Ipv4Address a : policy.spared) never.push_back({a.host_order(), a.host_order()});
  std::sort(never.begin(), never.end(), [](const AddressRange& a, const AddressRange& b) { return a.first < b.first; });
  for (const AddressRange& range : never) {
    if (!tables.never.empty() && (tables.never.back().last == UINT32_MAX || range.first <= tables.never.back().last + 1))
      tables.never.back().last = std::max(tables.never.back().last, range.last);
    else
      tables.never.push_back(range);
  }
  tables.blocked_ports = port_ranges(policy.blocked_dst_ports);
  tables.trusted_ports = port_ranges(policy.trusted_src_ports);
  tables.allowed_ports = port_ranges(policy.allowed_ports);
  if (policy.own6_count > 0) {
    // An IPv4-mapped destination is IPv4's; these sources name no sender.
    const Ipv6Range mapped = mapped_range();
    std::vector<Ipv6Range> own6;
    for (int i = 0; i < policy.own6_count; ++i) own6.push_back(range_of(policy.own6[static_cast<size_t>(i)]));
    tables.own6 = without(merged(own6), mapped);
    std::vector<Ipv6Range> never6;
    for (const gvk::Ipv6Prefix& fixed : never_judged_networks6()) never6.push_back(range_of(fixed));
    for (int i = 0; i < policy.never_block6_count; ++i)
      never6.push_back(range_of(policy.never_block6[static_cast<size_t>(i)]));
    for (const Ipv6Address& a : policy.spared6) never6.push_back({a, a});
    tables.never6 = merged(never6);
  }
  return tables;
}

bool HoldTables::holds(const Packet& p, uint8_t protocol, const KernelAnswers& kernel) const {
  if (!hold) return false;
  if (p.ipv6) {
    if (!holds_ipv6() || !in6(own6, p.destination6) || in6(own6, p.source6) || in6(never6, p.source6)) return false;
    if (protocol == IPPROTO_ICMPV6)
      return icmp_held && p.icmp_type >= kEchoRequest6 && p.icmp_type <= kEchoReply6;
  } else {
    const uint32_t destination = p.destination.host_order();
    const uint32_t source = p.source.host_order();
    if (!std::binary_search(own.begin(), own.end(), destination)) return false;
    if (std::binary_search(own.begin(), own.end(), source)) return false;
    if (in(never, source)) return false;
    if (protocol == IPPROTO_ICMP) return icmp_held;
  }
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return false;
  const auto destination_port = static_cast<uint32_t>(p.destination_port);
  const auto source_port = static_cast<uint32_t>(p.source_port);
  if (in(blocked_ports, destination_port)) return true;
  if (destination_port <= kHighPortFloor || in(allowed_ports, destination_port) || in(trusted_ports, source_port))
    return false;
  if (protocol == IPPROTO_TCP && replies_allowed &&
      ((p.tcp_flags & kTcpAck) != 0 || (p.tcp_flags & (kTcpSyn | kTcpRst)) == kTcpRst))
    return false;
  if (flows && kernel.host_flow) return false;
  if (sockets && kernel.host_socket) return false;
  return true;
}

HoldTransaction hold_transaction(const HoldTables& tables, HoldLoad load) {
  Transaction t;
  const Table table = table_named();
  // Made if missing, so that what follows finds it whether or not it was there.
  t.message(NFT_MSG_NEWTABLE, NLM_F_CREATE, kMessageRoom,
            [&](nlmsghdr* m) { nftnl_table_nlmsg_build_payload(m, table.get()); });
  if (!tables.hold || load == HoldLoad::anew) {
    t.message(NFT_MSG_DELTABLE, 0, kMessageRoom,
              [&](nlmsghdr* m) { nftnl_table_nlmsg_build_payload(m, table.get()); });
    if (!tables.hold) return t.finish();
    t.message(NFT_MSG_NEWTABLE, NLM_F_CREATE, kMessageRoom,
              [&](nlmsghdr* m) { nftnl_table_nlmsg_build_payload(m, table.get()); });
  }
  const bool ipv6 = tables.holds_ipv6();
  // Each made where missing; in place, the kernel refuses one of another shape.
  declare_counter(t, kHoldsCounter);
  declare_counter(t, kDropsCounter);
  declare_set(t, kHeld, NFT_SET_TIMEOUT | NFT_SET_EVAL, kHoldTimeoutMs, kHeldSetSize);
  declare_set(t, kSeen, NFT_SET_TIMEOUT | NFT_SET_EVAL, kSeenTimeoutMs, kSeenSetSize);
  declare_chain(t, kPrerouting, NF_INET_PRE_ROUTING, kPreroutingPriority);
  declare_chain(t, kInput, NF_INET_LOCAL_IN, kInputPriority);
  declare_chain(t, kForward, NF_INET_FORWARD, kForwardPriority);
  // Only the IPv6 half when its sets and chains stay; in place, IPv4 alone
  // takes them out, so that the table is what an IPv4-only load makes.
  const bool ipv6_half = ipv6 || load == HoldLoad::in_place;
  if (ipv6_half) {
    declare_set(t, kHeld6, NFT_SET_TIMEOUT | NFT_SET_EVAL, kHoldTimeoutMs, kHeldSetSize);
    declare_set(t, kSeen6, NFT_SET_TIMEOUT | NFT_SET_EVAL, kSeenTimeoutMs, kSeenSetSize);
    declare_regular_chain(t, kPrerouting6);
    declare_regular_chain(t, kInput6);
  }
  const std::array<std::pair<const SetShape*, uint32_t>, 7> compiled = {{{&kOwn, 0},
                                                                         {&kNever, NFT_SET_INTERVAL},
                                                                         {&kBlockedPorts, NFT_SET_INTERVAL},
                                                                         {&kTrustedPorts, NFT_SET_INTERVAL},
                                                                         {&kAllowedPorts, NFT_SET_INTERVAL},
                                                                         {&kOwn6, NFT_SET_INTERVAL},
                                                                         {&kNever6, NFT_SET_INTERVAL}}};
  const size_t compiled_count = ipv6_half ? compiled.size() : compiled.size() - 2;
  if (load == HoldLoad::in_place) {
    // The rules go first, so that nothing refers to the compiled sets; these
    // go whole, which costs the kernel far less than taking out each element.
    for (const char* chain : {kPrerouting, kInput, kForward, kPrerouting6, kInput6}) delete_rules(t, chain);
    if (!ipv6) {
      for (const char* chain : {kPrerouting6, kInput6}) {
        Chain c(checked(nftnl_chain_alloc()));
        nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, kFamily);
        nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, kTable);
        nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain);
        t.message(NFT_MSG_DELCHAIN, 0, kMessageRoom,
                  [&](nlmsghdr* m) { nftnl_chain_nlmsg_build_payload(m, c.get()); });
      }
      for (const SetShape* shape : {&kHeld6, &kSeen6}) {
        const Set s = set_named(*shape);
        t.message(NFT_MSG_DELSET, 0, kMessageRoom, [&](nlmsghdr* m) { nftnl_set_nlmsg_build_payload(m, s.get()); });
      }
    }
    for (size_t i = 0; i < compiled_count; ++i) {
      const auto& [shape, flags] = compiled[i];
      // Made if missing, so that its removal succeeds whether or not it was there.
      declare_set(t, *shape, flags);
      const Set s = set_named(*shape);
      t.message(NFT_MSG_DELSET, 0, kMessageRoom, [&](nlmsghdr* m) { nftnl_set_nlmsg_build_payload(m, s.get()); });
    }
  }
  const size_t kept_count = ipv6 ? compiled.size() : compiled.size() - 2;
  for (size_t i = 0; i < kept_count; ++i) declare_set(t, *compiled[i].first, compiled[i].second);

  std::vector<std::pair<Key, uint32_t>> own;
  for (const uint32_t address : tables.own) own.emplace_back(address_key(address), 0);
  add_keys(t, kOwn, own);
  add_intervals(t, kNever, tables.never, UINT32_MAX, address_key);
  add_intervals(t, kBlockedPorts, tables.blocked_ports, kPortCount - 1, port_key);
  add_intervals(t, kTrustedPorts, tables.trusted_ports, kPortCount - 1, port_key);
  add_intervals(t, kAllowedPorts, tables.allowed_ports, kPortCount - 1, port_key);
  if (ipv6) {
    add_intervals6(t, kOwn6, tables.own6);
    add_intervals6(t, kNever6, tables.never6);
  }

  prerouting_rules(t, tables);
  input_rules(t, tables);
  input_rules(t, tables, kForward);
  if (ipv6) {
    prerouting6_rules(t, tables);
    input6_rules(t, tables);
  }
  return t.finish();
}

}  // namespace gvk::firewall
