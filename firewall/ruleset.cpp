// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/ruleset.h"

#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <endian.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "firewall/nftnl_owned.h"
#include "gravlok/packet.h"

namespace gvk::firewall {

namespace {

// Builds nftables transactions as netlink bytes in one growing buffer, with libnftnl writing the
// payloads. The helpers above Batch make the libnftnl objects; Batch's methods append them as
// messages, opened by begin_message and closed by end_message, and finish adds the closing message
// and hands out the bytes. Order inside a batch is part of its meaning: an object comes before
// what refers to it, and an addition before a removal that must not fail. The kernel applies a
// batch whole or not at all, so one refused message undoes the rest. The functions after Batch
// compose the per-address transactions and turn a rule into comparable texts.
constexpr const char* kTable = kTableName;
constexpr const char* kSet = kSetName;
constexpr const char* kChain = kChainName;
constexpr const char* kCounter = kCounterName;
// An inet table sees both IPv4 and IPv6, so one chain can hold the rules for both sets.
constexpr uint16_t kFamily = NFPROTO_INET;
// The set is known by this number, besides its name, to the rest of the
// transaction that makes it.
constexpr uint32_t kSetId = 1;
// Must differ from kSetId: both sets are made in one transaction, and each rule's lookup names its
// set by this number too.
constexpr uint32_t kSet6Id = 2;
// Room for a message of the table, a set, a chain or a rule, and for one
// element with its timeout in a list.
constexpr size_t kMessageRoom = 4096;
constexpr size_t kElementRoom = 64;

Table table_named() {
  Table t(checked(nftnl_table_alloc()));
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, kFamily);
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, kTable);
  return t;
}

Object counter() {
  Object o(checked(nftnl_obj_alloc()));
  nftnl_obj_set_u32(o.get(), NFTNL_OBJ_FAMILY, kFamily);
  nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, kTable);
  nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, kCounter);
  nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
  return o;
}

Set set_named(const char* table = kTable, const char* set = kSet, uint32_t id = kSetId) {
  Set s(checked(nftnl_set_alloc()));
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, kFamily);
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table);
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, set);
  nftnl_set_set_u32(s.get(), NFTNL_SET_ID, id);
  return s;
}

// Without NFT_SET_TIMEOUT the kernel refuses elements that carry a timeout. The set's own timeout
// is the default for an element sent without one.
Set set_declared() {
  Set s = set_named();
  nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, NFT_SET_TIMEOUT);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, kIpv4AddrType);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, sizeof(Ipv4));
  nftnl_set_set_u64(s.get(), NFTNL_SET_TIMEOUT, kSetTimeoutMs);
  return s;
}

// NFT_SET_INTERVAL lets the set hold ranges, which prefixes need; element6_messages sends the
// matching start and end elements.
Set set6_declared() {
  Set s = set_named(kTable, kSet6Name, kSet6Id);
  nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, NFT_SET_INTERVAL | NFT_SET_TIMEOUT);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, kIpv6AddrType);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, sizeof(Ipv6));
  nftnl_set_set_u64(s.get(), NFTNL_SET_TIMEOUT, kSetTimeoutMs);
  return s;
}

Chain chain_declared(const char* name = kChain, uint32_t hook = NF_INET_LOCAL_IN, int32_t priority = kChainPriority) {
  Chain c(checked(nftnl_chain_alloc()));
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, kFamily);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, kTable);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook);
  nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, priority);
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  return c;
}

Rule rule_in_chain(const char* chain = kChain) {
  Rule r(checked(nftnl_rule_alloc()));
  nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, kFamily);
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, kTable);
  if (chain != nullptr) nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain);
  return r;
}

// The returned pointer is borrowed, for setting attributes after the expression has joined the
// rule; it must not be freed or outlive the rule.
nftnl_expr* expression(nftnl_rule* rule, const char* name) {
  nftnl_expr* e = checked(nftnl_expr_alloc(name));
  nftnl_rule_add_expr(rule, e);  // the rule owns it from here
  return e;
}

// ip saddr @blocked counter name "dropped" drop: in an inet chain, "ip" first
// checks that the datagram is IPv4, then the source address (4 bytes at
// offset 12 of the network header) is looked up in the set. The IPv6 rule
// is the same over the 16 bytes at offset 8 of an IPv6 header.
Rule drop_rule(uint8_t family = NFPROTO_IPV4, const char* chain = kChain) {
  const bool ipv6 = family == NFPROTO_IPV6;
  Rule r = rule_in_chain(chain);
  nftnl_expr* e = expression(r.get(), "meta");
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_NFPROTO);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  e = expression(r.get(), "cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set_u8(e, NFTNL_EXPR_CMP_DATA, family);
  e = expression(r.get(), "payload");
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, ipv6 ? 8 : 12);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, ipv6 ? sizeof(Ipv6) : sizeof(Ipv4));
  e = expression(r.get(), "lookup");
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
  nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, ipv6 ? kSet6Name : kSet);
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, ipv6 ? kSet6Id : kSetId);
  e = expression(r.get(), "objref");
  nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_IMM_TYPE, NFT_OBJECT_COUNTER);
  nftnl_expr_set_str(e, NFTNL_EXPR_OBJREF_IMM_NAME, kCounter);
  e = expression(r.get(), "immediate");
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
  return r;
}

// Bits of a connection's value (its state or status) kept and compared
// with 0: a flow that is not new, or not rewritten by destination NAT,
// leaves the chain here.
Rule forward_return_unless(uint32_t key, uint32_t bits) {
  Rule r = rule_in_chain(kForwardChainName);
  nftnl_expr* e = expression(r.get(), "ct");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  e = expression(r.get(), "bitwise");
  const uint32_t none = 0;
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, sizeof bits);
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &bits, sizeof bits);
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &none, sizeof none);
  e = expression(r.get(), "cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, &none, sizeof none);
  e = expression(r.get(), "immediate");
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<uint32_t>(NFT_RETURN));
  return r;
}

// For one family and protocol: the destination address and port written as
// the connection's original ones, the datagram logged to the daemon, and
// both put back from the registers that kept them. No checksum is updated:
// the bytes the datagram goes on with are those it came with.
Rule published_log_rule(uint8_t family, uint8_t protocol) {
  const bool ipv6 = family == NFPROTO_IPV6;
  const uint32_t address_offset = ipv6 ? 24 : 16;
  const uint32_t address_length = ipv6 ? sizeof(Ipv6) : sizeof(Ipv4);
  Rule r = rule_in_chain(kForwardChainName);
  const auto compare = [&](uint32_t key, uint8_t value) {
    nftnl_expr* e = expression(r.get(), "meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    e = expression(r.get(), "cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set_u8(e, NFTNL_EXPR_CMP_DATA, value);
  };
  const auto payload = [&](uint32_t base, uint32_t offset, uint32_t length, bool write, uint32_t reg) {
    nftnl_expr* e = expression(r.get(), "payload");
    nftnl_expr_set_u32(e, write ? NFTNL_EXPR_PAYLOAD_SREG : NFTNL_EXPR_PAYLOAD_DREG, reg);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, length);
  };
  const auto original = [&](uint32_t key) {
    nftnl_expr* e = expression(r.get(), "ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u8(e, NFTNL_EXPR_CT_DIR, 0);  // the original direction
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  };
  compare(NFT_META_NFPROTO, family);
  compare(NFT_META_L4PROTO, protocol);
  payload(NFT_PAYLOAD_NETWORK_HEADER, address_offset, address_length, false, NFT_REG_3);
  payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, false, NFT_REG_4);
  original(ipv6 ? NFT_CT_DST_IP6 : NFT_CT_DST_IP);
  payload(NFT_PAYLOAD_NETWORK_HEADER, address_offset, address_length, true, NFT_REG_1);
  original(NFT_CT_PROTO_DST);
  payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, true, NFT_REG_1);
  nftnl_expr* e = expression(r.get(), "log");
  nftnl_expr_set_u16(e, NFTNL_EXPR_LOG_GROUP, kPublishedPortsLogGroup);
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOG_SNAPLEN, kPublishedSnapLength);
  payload(NFT_PAYLOAD_NETWORK_HEADER, address_offset, address_length, true, NFT_REG_3);
  payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, true, NFT_REG_4);
  return r;
}

std::vector<Rule> forward_rules() {
  std::vector<Rule> rules;
  rules.push_back(forward_return_unless(NFT_CT_STATE, NF_CT_STATE_BIT(IP_CT_NEW)));
  rules.push_back(forward_return_unless(NFT_CT_STATUS, IPS_DST_NAT));
  for (const uint8_t family : {uint8_t{NFPROTO_IPV4}, uint8_t{NFPROTO_IPV6}})
    for (const uint8_t protocol : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}})
      rules.push_back(published_log_rule(family, protocol));
  return rules;
}

}  // namespace

// A record of -5 seconds counts as 0 and gets the margin alone; one above kBlockSeconds is cut to
// it. The sum is widened to 64 bits before it becomes milliseconds: 3,000,000 seconds would give
// 3,000,000,000, too much for an int32_t.
Element restored_element(const Ipv4& address, int32_t seconds_left) {
  const int32_t left = std::clamp(seconds_left, 0, kBlockSeconds);
  return {address, uint64_t(left + kTimeoutMarginSeconds) * 1000};
}

// Borrows the IPv4 calculation for its timeout; the empty address is thrown away.
Element6 restored_element6(const Ipv6Prefix& prefix, int32_t seconds_left) {
  return {prefix, restored_element({}, seconds_left).timeout_ms};
}

// The opening message takes a sequence number but asks for no acknowledgement, so acknowledged_
// leaves it out. The buffer is then cut to the message's real length, 20 bytes, and the next one
// starts right there.
Batch::Batch() {
  buffer_.resize(kMessageRoom);
  nlmsghdr* begin = nftnl_batch_begin(buffer_.data(), sequence_++);
  buffer_.resize(NLMSG_ALIGN(begin->nlmsg_len));
}

// Binds the transaction to a generation of the ruleset: if it has moved on, the kernel refuses the
// batch with ERESTART, on which reconcile reads the table again. The opening message grows from 20
// to 28 bytes, 4 for the attribute's header and 4 for its value. This must happen before another
// message is appended, as the attribute goes at the buffer's end.
Batch::Batch(uint32_t generation) : Batch() {
  // The batch's opening message carries the generation as its one attribute.
  auto* begin = reinterpret_cast<nlmsghdr*>(buffer_.data());
  const nlattr header{static_cast<uint16_t>(NLA_HDRLEN + sizeof generation), static_cast<uint16_t>(NFNL_BATCH_GENID)};
  // Netfilter's attribute values travel in big-endian order, unlike the header's own fields.
  const uint32_t value = htobe32(generation);
  const size_t at = NLMSG_ALIGN(begin->nlmsg_len);
  buffer_.resize(at + NLA_ALIGN(header.nla_len));
  // The resize may have moved the buffer, so the pointer taken before it can no longer be used.
  begin = reinterpret_cast<nlmsghdr*>(buffer_.data());
  std::memcpy(buffer_.data() + at, &header, sizeof header);
  std::memcpy(buffer_.data() + at + NLA_HDRLEN, &value, sizeof value);
  begin->nlmsg_len = static_cast<uint32_t>(buffer_.size());
}

// Opens a message at the buffer's end and counts it, so that acknowledged_messages tells commit
// how many answers to wait for. The pointer returned leads into buffer_ and holds only until the
// next resize: one message is open at a time, and end_message must follow before another begins.
// The payload builders are not told the room, so it has to cover the largest payload.
nlmsghdr* Batch::begin_message(uint16_t type, uint16_t flags, size_t room) {
  const size_t at = buffer_.size();
  buffer_.resize(at + room);
  ++acknowledged_;
  return nftnl_nlmsg_build_hdr(buffer_.data() + at, type, kFamily, static_cast<uint16_t>(flags | NLM_F_ACK),
                               sequence_++);
}

// Gives back the unused room. A message of 50 bytes keeps 52, as netlink aligns the next header to
// 4.
void Batch::end_message(const nlmsghdr* message) {
  const size_t at = static_cast<size_t>(reinterpret_cast<const char*>(message) - buffer_.data());
  buffer_.resize(at + NLMSG_ALIGN(message->nlmsg_len));
}

// The table is made first, which does nothing to one that exists, because removing a missing table
// would be refused and take the whole batch with it. Its sets, chain, rules and elements go too; a
// declare_table in the same batch puts an empty table in place with no gap between.
void Batch::delete_table() {
  const Table t = table_named();
  nlmsghdr* m = begin_message(NFT_MSG_NEWTABLE, NLM_F_CREATE);
  nftnl_table_nlmsg_build_payload(m, t.get());
  end_message(m);
  m = begin_message(NFT_MSG_DELTABLE, 0);
  nftnl_table_nlmsg_build_payload(m, t.get());
  end_message(m);
}

void Batch::declare_table() {
  const Table t = table_named();
  nlmsghdr* m = begin_message(NFT_MSG_NEWTABLE, NLM_F_CREATE);
  nftnl_table_nlmsg_build_payload(m, t.get());
  end_message(m);

  const Object o = counter();
  m = begin_message(NFT_MSG_NEWOBJ, NLM_F_CREATE);
  nftnl_obj_nlmsg_build_payload(m, o.get());
  end_message(m);

  const Set s = set_declared();
  m = begin_message(NFT_MSG_NEWSET, NLM_F_CREATE);
  nftnl_set_nlmsg_build_payload(m, s.get());
  end_message(m);

  const Set s6 = set6_declared();
  m = begin_message(NFT_MSG_NEWSET, NLM_F_CREATE);
  nftnl_set_nlmsg_build_payload(m, s6.get());
  end_message(m);

  const Chain c = chain_declared();
  m = begin_message(NFT_MSG_NEWCHAIN, NLM_F_CREATE);
  nftnl_chain_nlmsg_build_payload(m, c.get());
  end_message(m);

  // A rule message naming only the chain removes all its rules; the one
  // rule follows, so concurrent runs still leave exactly one.
  Rule flush = rule_in_chain();
  m = begin_message(NFT_MSG_DELRULE, 0);
  nftnl_rule_nlmsg_build_payload(m, flush.get());
  end_message(m);

  Rule drop = drop_rule();
  m = begin_message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
  nftnl_rule_nlmsg_build_payload(m, drop.get());
  end_message(m);

  Rule drop6 = drop_rule(NFPROTO_IPV6);
  m = begin_message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
  nftnl_rule_nlmsg_build_payload(m, drop6.get());
  end_message(m);

  // The other chains the same way: made where missing, then their rules alone.
  std::vector<Rule> prerouting;
  prerouting.push_back(drop_rule(NFPROTO_IPV4, kPreroutingChainName));
  prerouting.push_back(drop_rule(NFPROTO_IPV6, kPreroutingChainName));
  const struct {
    Chain chain;
    const char* name;
    std::vector<Rule> rules;
  } others[] = {{chain_declared(kPreroutingChainName, NF_INET_PRE_ROUTING, kDropPreroutingPriority), kPreroutingChainName,
                 std::move(prerouting)},
                {chain_declared(kForwardChainName, NF_INET_FORWARD, kPublishedForwardPriority), kForwardChainName,
                 forward_rules()}};
  for (const auto& other : others) {
    m = begin_message(NFT_MSG_NEWCHAIN, NLM_F_CREATE);
    nftnl_chain_nlmsg_build_payload(m, other.chain.get());
    end_message(m);
    Rule flush_other = rule_in_chain(other.name);
    m = begin_message(NFT_MSG_DELRULE, 0);
    nftnl_rule_nlmsg_build_payload(m, flush_other.get());
    end_message(m);
    for (const Rule& rule : other.rules) {
      m = begin_message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, 2 * kMessageRoom);
      nftnl_rule_nlmsg_build_payload(m, rule.get());
      end_message(m);
    }
  }
}

// Splits the elements over several messages, because a list is one netlink attribute and its
// length has only 16 bits. They stay in one batch, so the kernel still takes them together. An
// empty span adds no message.
void Batch::element_messages(uint16_t type, uint16_t flags, std::span<const Element> elements, const char* table,
                             const char* set) {
  for (size_t first = 0; first < elements.size(); first += kElementsPerMessage) {
    // The last chunk takes what is left: were the limit 1000, 2500 elements would go as 1000, 1000
    // and 500.
    const auto chunk = elements.subspan(first, std::min(kElementsPerMessage, elements.size() - first));
    const Set s = set_named(table, set);
    for (const Element& element : chunk) {
      nftnl_set_elem* e = checked(nftnl_set_elem_alloc());
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, element.address.data(), sizeof element.address);
      // A timeout of 0 is left out of the message, and the set's default applies.
      if (element.timeout_ms != 0) nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, element.timeout_ms);
      nftnl_set_elem_add(s.get(), e);  // the set owns it from here
    }
    // For 100 elements this reserves 4096 + 100 * 64 = 10496 bytes, which end_message cuts down.
    nlmsghdr* m = begin_message(type, flags, kMessageRoom + chunk.size() * kElementRoom);
    nftnl_set_elems_nlmsg_build_payload(m, s.get());
    end_message(m);
  }
}

// Each prefix is two elements, its start and the end flagged as such (none
// for a prefix that runs to the last address). Only the start carries the
// timeout: the kernel refuses one on an end, and takes the end away with its
// start when that expires.
void Batch::element6_messages(uint16_t type, uint16_t flags, std::span<const Element6> elements) {
  // Half as many prefixes as IPv4 elements per message: two elements each.
  const size_t per_message = kElementsPerMessage / 2;
  // A prefix's start and end are put in the same message, since chunks are counted in prefixes.
  for (size_t first = 0; first < elements.size(); first += per_message) {
    const auto chunk = elements.subspan(first, std::min(per_message, elements.size() - first));
    const Set s = set_named(kTable, kSet6Name, kSet6Id);
    const auto add = [&](const Ipv6& key, bool end, uint64_t timeout_ms) {
      nftnl_set_elem* e = checked(nftnl_set_elem_alloc());
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key.data(), sizeof key);
      if (end) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
      if (timeout_ms != 0) nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, timeout_ms);
      nftnl_set_elem_add(s.get(), e);  // the set owns it from here
    };
    for (const Element6& element : chunk) {
      add(element.prefix.address, false, element.timeout_ms);
      if (const std::optional<Ipv6> end = element.prefix.end()) add(*end, true, 0);
    }
    // Counts two elements for each prefix, and 16 bytes more for each since an IPv6 key is 12
    // bytes longer: ten prefixes reserve 4096 + 10 * 2 * 80 = 5696 bytes.
    nlmsghdr* m = begin_message(type, flags, kMessageRoom + chunk.size() * 2 * (kElementRoom + 16));
    nftnl_set_elems_nlmsg_build_payload(m, s.get());
    end_message(m);
  }
}

// A prefix already in the set is no error here.
void Batch::add_elements(std::span<const Element6> elements) {
  element6_messages(NFT_MSG_NEWSETELEM, NLM_F_CREATE, elements);
}

// NLM_F_EXCL makes the kernel refuse a prefix that is already there, and with it the whole batch.
void Batch::add_new_elements(std::span<const Element6> elements) {
  element6_messages(NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL, elements);
}

// Removing a prefix the set does not hold is refused, so callers that cannot be sure add it first.
void Batch::delete_elements(std::span<const Element6> elements) {
  element6_messages(NFT_MSG_DELSETELEM, 0, elements);
}

// Same three steps as the IPv4 overload, for the same reason.
void Batch::renew_elements(std::span<const Element6> elements) {
  add_elements(elements);
  delete_elements(elements);
  add_elements(elements);
}

// Takes single addresses, so each is one element with neither end nor timeout. Nothing is added
// beforehand, so the addresses must be held when the batch is sent.
void Batch::release_from_hold6(std::span<const Ipv6> addresses) {
  for (size_t first = 0; first < addresses.size(); first += kElementsPerMessage) {
    const auto chunk = addresses.subspan(first, std::min(kElementsPerMessage, addresses.size() - first));
    const Set s = set_named(kHoldTableName, kHeld6SetName);
    for (const Ipv6& address : chunk) {
      nftnl_set_elem* e = checked(nftnl_set_elem_alloc());
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, address.data(), sizeof address);
      nftnl_set_elem_add(s.get(), e);
    }
    nlmsghdr* m = begin_message(NFT_MSG_DELSETELEM, 0, kMessageRoom + chunk.size() * (kElementRoom + 16));
    nftnl_set_elems_nlmsg_build_payload(m, s.get());
    end_message(m);
  }
}

void Batch::add_elements(std::span<const Element> elements) {
  element_messages(NFT_MSG_NEWSETELEM, NLM_F_CREATE, elements);
}

// Fails for an address already present, which is how a block of a known address shows itself as an
// error.
void Batch::add_new_elements(std::span<const Element> elements) {
  element_messages(NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL, elements);
}

void Batch::delete_elements(std::span<const Element> elements) {
  element_messages(NFT_MSG_DELSETELEM, 0, elements);
}

// Added first, so the removal succeeds whether or not the kernel holds it now.
void Batch::release_from_hold(std::span<const Element> elements) {
  element_messages(NFT_MSG_NEWSETELEM, NLM_F_CREATE, elements, kHoldTableName, kHeldSetName);
  element_messages(NFT_MSG_DELSETELEM, 0, elements, kHoldTableName, kHeldSetName);
}

void Batch::renew_elements(std::span<const Element> elements) {
  // The first addition makes the removal succeed even for an address that
  // expired meanwhile.
  add_elements(elements);
  // The removal drops the old timeout and the last addition starts a new one. Inside one
  // transaction, no packet finds the address missing.
  delete_elements(elements);
  add_elements(elements);
}

// Comes last and once: it appends the closing message, which is not counted as acknowledged. The
// span looks into buffer_, so the batch must outlive it and stay unchanged, or the bytes be copied
// first.
std::span<const char> Batch::finish() {
  const size_t at = buffer_.size();
  buffer_.resize(at + kMessageRoom);
  const nlmsghdr* end = nftnl_batch_end(buffer_.data() + at, sequence_++);
  buffer_.resize(at + NLMSG_ALIGN(end->nlmsg_len));
  return {buffer_.data(), buffer_.size()};
}

// Declares the table too, so a block works where the table is missing. If the address is already
// in the set, the exclusive addition fails and the declaration is undone with it.
Batch block_batch(const Ipv4& address) {
  const Element element{address};
  Batch batch;
  batch.declare_table();
  batch.add_new_elements({&element, 1});
  return batch;
}

Batch table_batch() {
  Batch batch;
  batch.declare_table();
  return batch;
}

Batch add_batch(const Ipv4& address) {
  const Element element{address};
  Batch batch;
  batch.add_new_elements({&element, 1});
  return batch;
}

namespace {

// A question after one element of a set. No acknowledgement is asked: the
// answer is the element or an error, never both.
std::vector<uint8_t> query_of(const Set& s, std::span<const uint8_t> key, uint32_t flags) {
  nftnl_set_elem* e = checked(nftnl_set_elem_alloc());
  nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key.data(), static_cast<uint32_t>(key.size()));
  if (flags != 0) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, flags);
  nftnl_set_elem_add(s.get(), e);
  std::vector<uint8_t> bytes(kMessageRoom + kElementRoom);
  nlmsghdr* m = nftnl_nlmsg_build_hdr(reinterpret_cast<char*>(bytes.data()), NFT_MSG_GETSETELEM, NFPROTO_INET, 0, 1);
  nftnl_set_elems_nlmsg_build_payload(m, s.get());
  bytes.resize(m->nlmsg_len);
  return bytes;
}

}  // namespace

std::vector<uint8_t> element_query(const Ipv4& address, const char* table, const char* set) {
  return query_of(set_named(table, set), address, 0);
}

std::vector<uint8_t> chain_rules_query() {
  const Rule filter = rule_in_chain(nullptr);
  std::vector<uint8_t> bytes(kMessageRoom);
  nlmsghdr* m = nftnl_nlmsg_build_hdr(reinterpret_cast<char*>(bytes.data()), NFT_MSG_GETRULE, NFPROTO_INET,
                                      NLM_F_DUMP, 1);
  nftnl_rule_nlmsg_build_payload(m, filter.get());
  bytes.resize(m->nlmsg_len);
  return bytes;
}

std::vector<uint8_t> element6_query(const Ipv6& key, bool end) {
  return query_of(set_named(kTable, kSet6Name, kSet6Id), key, end ? NFT_SET_ELEM_INTERVAL_END : 0);
}

// Adding first lets an address that is not blocked be removed without an error. The table is not
// declared, so it has to exist.
Batch unblock_batch(const Ipv4& address) {
  const Element element{address};
  Batch batch;
  batch.add_elements({&element, 1});
  batch.delete_elements({&element, 1});
  return batch;
}

// Works on the hold table alone; the blacklist's sets are untouched.
Batch release_batch(const Ipv4& address) {
  const Element element{address};
  Batch batch;
  batch.release_from_hold({&element, 1});
  return batch;
}

Batch add_batch6(const Ipv6Prefix& prefix) {
  const Element6 element{prefix};
  Batch batch;
  batch.add_new_elements({&element, 1});
  return batch;
}

// The IPv6 form of block_batch, with the same refusal for a prefix already present.
Batch block_batch6(const Ipv6Prefix& prefix) {
  const Element6 element{prefix};
  Batch batch;
  batch.declare_table();
  batch.add_new_elements({&element, 1});
  return batch;
}

// Needs an existing table, like unblock_batch.
Batch unblock_batch6(const Ipv6Prefix& prefix) {
  const Element6 element{prefix};
  Batch batch;
  batch.add_elements({&element, 1});
  batch.delete_elements({&element, 1});
  return batch;
}

// Gives one text per expression, in rule order: its name, a space and libnftnl's print of it. Two
// rules can then be compared as lists. A print longer than the 512-byte buffer is cut.
std::vector<std::string> expression_texts(nftnl_rule* rule) {
  std::vector<std::string> texts;
  nftnl_expr_iter* it = checked(nftnl_expr_iter_create(rule));
  for (nftnl_expr* e = nftnl_expr_iter_next(it); e != nullptr; e = nftnl_expr_iter_next(it)) {
    std::array<char, 512> text{};
    nftnl_expr_snprintf(text.data(), text.size(), e, NFTNL_OUTPUT_DEFAULT, 0);
    const char* name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    texts.push_back(std::string(name != nullptr ? name : "?") + " " + text.data());
  }
  nftnl_expr_iter_destroy(it);
  return texts;
}

namespace {

// Builds the drop rule afresh and adjusts it to the form it has when read back, so its texts can
// be compared with those of a rule from the kernel.
std::vector<std::string> expressions_as_read(uint8_t family) {
  Rule drop = drop_rule(family);
  // The kernel writes the lookup's flags back even when none were given.
  nftnl_expr_iter* it = checked(nftnl_expr_iter_create(drop.get()));
  for (nftnl_expr* e = nftnl_expr_iter_next(it); e != nullptr; e = nftnl_expr_iter_next(it))
    if (std::strcmp(nftnl_expr_get_str(e, NFTNL_EXPR_NAME), "lookup") == 0)
      nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, 0);
  nftnl_expr_iter_destroy(it);
  return expression_texts(drop.get());
}

}  // namespace

std::vector<std::string> drop_rule_expressions() { return expressions_as_read(NFPROTO_IPV4); }

std::vector<std::string> drop_rule6_expressions() { return expressions_as_read(NFPROTO_IPV6); }

std::vector<std::vector<std::string>> forward_rules_expressions() {
  std::vector<std::vector<std::string>> texts;
  for (const Rule& rule : forward_rules()) texts.push_back(expression_texts(rule.get()));
  return texts;
}

}  // namespace gvk::firewall
