// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/table_state.h"

#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/gen.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "firewall/nftnl_owned.h"
#include "firewall/netfilter_socket.h"

namespace gvk::firewall {

namespace {

// A reply that cannot be parsed or carries no generation id is passed over, so an exchange that
// succeeds without giving an id ends as EPROTO and generation keeps its old value.
int read_generation(NetfilterSocket& socket, uint32_t& generation) {
  const std::vector<uint8_t> ask = request(NFT_MSG_GETGEN, NFPROTO_UNSPEC, 0, [](nlmsghdr*) {});
  bool answered = false;
  const int error = socket.ask(ask, [&](const nlmsghdr& m) {
    const Generation g(checked(nftnl_gen_alloc()));
    if (nftnl_gen_nlmsg_parse(&m, g.get()) < 0 || !nftnl_gen_is_set(g.get(), NFTNL_GEN_ID)) return;
    generation = nftnl_gen_get_u32(g.get(), NFTNL_GEN_ID);
    answered = true;
  });
  return error != 0 ? error : answered ? 0 : EPROTO;
}

// The parts of the table in dumps: each message parsed into a fresh object,
// those of other tables left out.
int read_table_itself(NetfilterSocket& socket, TableFound& table) {
  // The dump names no table, so it lists those of the whole inet family and the callback picks
  // ours by name. A missing table is therefore no error: present just stays false.
  const std::vector<uint8_t> ask = request(NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_DUMP, [](nlmsghdr*) {});
  return socket.ask(ask, [&](const nlmsghdr& m) {
    const Table t(checked(nftnl_table_alloc()));
    if (nftnl_table_nlmsg_parse(&m, t.get()) < 0) return;
    if (text_of(nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME)) != kTableName) return;
    table.present = true;
    table.flags = nftnl_table_get_u32(t.get(), NFTNL_TABLE_FLAGS);
  });
}

int read_chains(NetfilterSocket& socket, TableFound& table) {
  // The filter object only shapes the request. The callback checks the table name of each reply
  // again, so the result does not hang on the kernel narrowing the dump.
  const Chain filter(checked(nftnl_chain_alloc()));
  nftnl_chain_set_str(filter.get(), NFTNL_CHAIN_TABLE, kTableName);
  const std::vector<uint8_t> ask = request(NFT_MSG_GETCHAIN, NFPROTO_INET, NLM_F_DUMP,
                                           [&](nlmsghdr* m) { nftnl_chain_nlmsg_build_payload(m, filter.get()); });
  return socket.ask(ask, [&](const nlmsghdr& m) {
    const Chain c(checked(nftnl_chain_alloc()));
    if (nftnl_chain_nlmsg_parse(&m, c.get()) < 0) return;
    if (text_of(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE)) != kTableName) return;
    ChainFound found;
    found.name = text_of(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_NAME));
    // An unset number reads as 0, and 0 is also a real hook (prerouting), so whether the chain is
    // hooked is taken from the attribute's presence and not from its value.
    found.base = nftnl_chain_is_set(c.get(), NFTNL_CHAIN_HOOKNUM);
    found.hook = nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_HOOKNUM);
    found.priority = nftnl_chain_get_s32(c.get(), NFTNL_CHAIN_PRIO);
    found.type = text_of(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TYPE));
    found.policy = nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_POLICY);
    found.device = nftnl_chain_is_set(c.get(), NFTNL_CHAIN_DEV) || nftnl_chain_is_set(c.get(), NFTNL_CHAIN_DEVICES);
    table.chains.push_back(std::move(found));
  });
}

// Every chain's rules in one dump, each kept by its chain (those of a
// chain not made here are left out: the chains' check tells of it).
int read_rules(NetfilterSocket& socket, TableFound& table) {
  const Rule filter(checked(nftnl_rule_alloc()));
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_TABLE, kTableName);
  const std::vector<uint8_t> ask = request(NFT_MSG_GETRULE, NFPROTO_INET, NLM_F_DUMP,
                                           [&](nlmsghdr* m) { nftnl_rule_nlmsg_build_payload(m, filter.get()); });
  return socket.ask(ask, [&](const nlmsghdr& m) {
    const Rule r(checked(nftnl_rule_alloc()));
    if (nftnl_rule_nlmsg_parse(&m, r.get()) < 0) return;
    if (text_of(nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE)) != kTableName) return;
    const std::string chain = text_of(nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN));
    if (chain == kChainName)
      table.input_rules.push_back(expression_texts(r.get()));
    else if (chain == kPreroutingChainName)
      table.prerouting_rules.push_back(expression_texts(r.get()));
    else if (chain == kForwardChainName)
      table.forward_rules.push_back(expression_texts(r.get()));
  });
}

int read_sets(NetfilterSocket& socket, TableFound& table) {
  const Set filter(checked(nftnl_set_alloc()));
  nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, kTableName);
  const std::vector<uint8_t> ask = request(NFT_MSG_GETSET, NFPROTO_INET, NLM_F_DUMP,
                                           [&](nlmsghdr* m) { nftnl_set_nlmsg_build_payload(m, filter.get()); });
  return socket.ask(ask, [&](const nlmsghdr& m) {
    const Set s(checked(nftnl_set_alloc()));
    if (nftnl_set_nlmsg_parse(&m, s.get()) < 0) return;
    if (text_of(nftnl_set_get_str(s.get(), NFTNL_SET_TABLE)) != kTableName) return;
    SetFound found;
    found.name = text_of(nftnl_set_get_str(s.get(), NFTNL_SET_NAME));
    found.flags = nftnl_set_get_u32(s.get(), NFTNL_SET_FLAGS);
    found.key_type = nftnl_set_get_u32(s.get(), NFTNL_SET_KEY_TYPE);
    found.key_length = nftnl_set_get_u32(s.get(), NFTNL_SET_KEY_LEN);
    found.timeout_ms = nftnl_set_get_u64(s.get(), NFTNL_SET_TIMEOUT);
    // Any one of the three attributes marks the set as a map, to data or to objects; their
    // presence counts, not their values.
    found.map = nftnl_set_is_set(s.get(), NFTNL_SET_DATA_TYPE) || nftnl_set_is_set(s.get(), NFTNL_SET_DATA_LEN) ||
                nftnl_set_is_set(s.get(), NFTNL_SET_OBJ_TYPE);
    found.expressions = nftnl_set_is_set(s.get(), NFTNL_SET_EXPR) || nftnl_set_is_set(s.get(), NFTNL_SET_EXPRESSIONS);
    table.sets.push_back(std::move(found));
  });
}

int read_objects(NetfilterSocket& socket, TableFound& table) {
  // No object type is set in the filter, so objects of other kinds are listed too and table_fault
  // can notice one beside the counter.
  const Object filter(checked(nftnl_obj_alloc()));
  nftnl_obj_set_str(filter.get(), NFTNL_OBJ_TABLE, kTableName);
  const std::vector<uint8_t> ask = request(NFT_MSG_GETOBJ, NFPROTO_INET, NLM_F_DUMP,
                                           [&](nlmsghdr* m) { nftnl_obj_nlmsg_build_payload(m, filter.get()); });
  return socket.ask(ask, [&](const nlmsghdr& m) {
    const Object o(checked(nftnl_obj_alloc()));
    if (nftnl_obj_nlmsg_parse(&m, o.get()) < 0) return;
    if (text_of(nftnl_obj_get_str(o.get(), NFTNL_OBJ_TABLE)) != kTableName) return;
    table.objects.push_back({text_of(nftnl_obj_get_str(o.get(), NFTNL_OBJ_NAME)),
                             nftnl_obj_get_u32(o.get(), NFTNL_OBJ_TYPE)});
  });
}

int read_elements(NetfilterSocket& socket, TableFound& table) {
  const Set filter(checked(nftnl_set_alloc()));
  nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, kTableName);
  nftnl_set_set_str(filter.get(), NFTNL_SET_NAME, kSetName);
  const std::vector<uint8_t> ask = request(NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP, [&](nlmsghdr* m) {
    nftnl_set_elems_nlmsg_build_payload(m, filter.get());
  });
  return socket.ask(ask, [&](const nlmsghdr& m) {
    for_each_element(m, [&](nftnl_set_elem* e) {
      uint32_t length = 0;
      const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
      // A key of another length cannot be an IPv4 address; it is skipped before the copy, which
      // takes exactly four bytes.
      if (key == nullptr || length != sizeof(Ipv4)) return;
      Ipv4 address;
      std::memcpy(address.data(), key, address.size());
      // An element without an expiration never runs out. The largest value stands for that, and
      // in_step then finds it too long, so a stored block held this way is renewed.
      table.elements[element_key(address)] = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_EXPIRATION)
                                                 ? nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_EXPIRATION)
                                                 : std::numeric_limits<uint64_t>::max();
    });
  });
}

int read_elements6(NetfilterSocket& socket, TableFound& table) {
  const Set filter(checked(nftnl_set_alloc()));
  nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, kTableName);
  nftnl_set_set_str(filter.get(), NFTNL_SET_NAME, kSet6Name);
  const std::vector<uint8_t> ask = request(NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP, [&](nlmsghdr* m) {
    nftnl_set_elems_nlmsg_build_payload(m, filter.get());
  });
  return socket.ask(ask, [&](const nlmsghdr& m) {
    for_each_element(m, [&](nftnl_set_elem* e) {
      uint32_t length = 0;
      const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
      if (key == nullptr || length != sizeof(Ipv6)) return;
      Ipv6 address;
      std::memcpy(address.data(), key, address.size());
      // An interval set lists each bound as an element of its own, and the flag tells the end,
      // which lies one past the last address: 2001:db8::/32 comes as start 2001:db8:: and end
      // 2001:db9::. Where two prefixes adjoin, one address is the end of the first and the start
      // of the second, so starts and ends need separate containers.
      const bool end = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS) &&
                       (nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS) & NFT_SET_ELEM_INTERVAL_END) != 0;
      if (end) {
        table.ends6.insert(address);
        return;
      }
      table.starts6[address] = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_EXPIRATION)
                                   ? nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_EXPIRATION)
                                   : std::numeric_limits<uint64_t>::max();
    });
  });
}

struct ChainShape {
  const char* name;
  uint32_t hook;
  int32_t priority;
};
constexpr ChainShape kChains[] = {{kChainName, NF_INET_LOCAL_IN, kChainPriority},
                                  {kPreroutingChainName, NF_INET_PRE_ROUTING, kDropPreroutingPriority},
                                  {kForwardChainName, NF_INET_FORWARD, kPublishedForwardPriority}};

bool chain_whole(const ChainFound& c, const ChainShape& shape) {
  return c.name == shape.name && c.base && c.hook == shape.hook && c.priority == shape.priority &&
         c.type == "filter" && c.policy == NF_ACCEPT && !c.device;
}

// The flags must be equal, not merely include the timeout flag: a set that also had the interval
// flag would not pass. The set's own timeout must be exactly 7500000 ms.
bool set_whole(const SetFound& s) {
  return s.name == kSetName && s.flags == NFT_SET_TIMEOUT && s.key_type == kIpv4AddrType &&
         s.key_length == sizeof(Ipv4) && s.timeout_ms == kSetTimeoutMs && !s.map && !s.expressions;
}

bool set6_whole(const SetFound& s) {
  return s.name == kSet6Name && s.flags == (NFT_SET_INTERVAL | NFT_SET_TIMEOUT) && s.key_type == kIpv6AddrType &&
         s.key_length == sizeof(Ipv6) && s.timeout_ms == kSetTimeoutMs && !s.map && !s.expressions;
}

// Either order of the two sets is accepted, but a third set makes the table faulty even when both
// of ours are right.
bool sets_whole(const std::vector<SetFound>& sets) {
  if (sets.size() != 2) return false;
  const bool in_order = set_whole(sets[0]) && set6_whole(sets[1]);
  return in_order || (set_whole(sets[1]) && set6_whole(sets[0]));
}

// The time an element has left is in step with its record when it runs no
// shorter than the record and no longer than the record plus the margin and
// the slack.
bool in_step(uint64_t left_ms, int32_t seconds_left, uint64_t timeout_ms) {
  // With 3600 seconds left and a timeout_ms of 3900000, an element passes with 3600000 to 3930000
  // ms left. A negative record counts as 0 and one above a whole block as 7200 seconds.
  const uint64_t record_ms = uint64_t(std::clamp(seconds_left, 0, kBlockSeconds)) * 1000;
  const uint64_t latest_ms = timeout_ms + uint64_t{kTimeoutSlackSeconds} * 1000;
  return left_ms >= record_ms && left_ms <= latest_ms;
}

}  // namespace

uint32_t element_key(const Ipv4& address) {
  return uint32_t{address[0]} << 24 | uint32_t{address[1]} << 16 | uint32_t{address[2]} << 8 | address[3];
}

std::string table_fault(const TableFound& table) {
  if (!table.present) return "no table";
  if (table.flags != 0) return "the table is dormant or held by another program";
  if (table.chains.size() != std::size(kChains)) return std::to_string(table.chains.size()) + " chains";
  for (const ChainFound& chain : table.chains) {
    const ChainShape* shape = nullptr;
    for (const ChainShape& s : kChains)
      if (chain.name == s.name) shape = &s;
    if (shape == nullptr) return "chain " + chain.name + " is not one of the table's";
    if (!chain_whole(chain, *shape)) {
      if (chain.base && chain.priority != shape->priority)
        return "chain " + chain.name + " at priority " + std::to_string(chain.priority);
      return "chain " + chain.name + " is not the " + shape->name + " filter";
    }
  }
  const std::vector<std::vector<std::string>> drops = {drop_rule_expressions(), drop_rule6_expressions()};
  if (table.input_rules != drops) return std::string("chain ") + kChainName + " does not hold the two drop rules alone";
  if (table.prerouting_rules != drops)
    return std::string("chain ") + kPreroutingChainName + " does not hold the two drop rules alone";
  if (table.forward_rules != forward_rules_expressions())
    return std::string("chain ") + kForwardChainName + " does not hold the published ports' rules alone";
  if (!sets_whole(table.sets)) return "not the two sets of addresses";
  if (table.objects.size() != 1 || table.objects.front().name != kCounterName ||
      table.objects.front().type != NFT_OBJECT_COUNTER)
    return "not the one counter";
  return {};
}

Repair plan_repair(const TableFound& table, std::span<const StoredBlock> stored,
                   std::span<const StoredBlock6> stored6) {
  Repair repair;
  repair.fault = table_fault(table);
  for (const StoredBlock& block : stored) {
    const Element wanted = restored_element(block.address, block.seconds_left);
    // With a fault the elements found are disregarded, so every stored block lands in missing and
    // none in out_of_step: the table is made again and has to be filled from the start.
    const auto found = repair.fault.empty() ? table.elements.find(element_key(block.address)) : table.elements.end();
    if (found == table.elements.end()) {
      repair.missing.push_back(wanted);
      continue;
    }
    if (!in_step(found->second, block.seconds_left, wanted.timeout_ms)) repair.out_of_step.push_back(wanted);
  }
  for (const StoredBlock6& block : stored6) {
    const Element6 wanted = restored_element6(block.prefix, block.seconds_left);
    const auto found = repair.fault.empty() ? table.starts6.find(block.prefix.address) : table.starts6.end();
    // A prefix that reaches the highest address has no address past its last, so there is no end
    // to look for and its start alone decides.
    const std::optional<Ipv6> end = block.prefix.end();
    // The start alone is not enough, since prefixes of different length can share it: if the set
    // holds only 2001:db8::/64, a stored 2001:db8::/48 finds its start but not its end
    // 2001:db8:1::, and counts as missing.
    if (found == table.starts6.end() || (end && table.ends6.count(*end) == 0)) {
      repair.missing6.push_back(wanted);
      continue;
    }
    if (!in_step(found->second, block.seconds_left, wanted.timeout_ms)) repair.out_of_step6.push_back(wanted);
  }
  return repair;
}

int read_table(NetfilterSocket& socket, TableFound& table, uint32_t& generation) {
  table = TableFound{};
  int error = read_generation(socket, generation);
  if (error == 0) error = read_table_itself(socket, table);
  if (error != 0 || !table.present) return error;
  // A part found missing after the table was found went meanwhile.
  const auto changed = [](int e) { return e == ENOENT ? EINTR : e; };
  for (int (*read)(NetfilterSocket&, TableFound&) : {read_chains, read_sets, read_objects}) {
    error = read(socket, table);
    if (error != 0) return changed(error);
  }
  const auto has = [](const auto& parts, const char* name) {
    return std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return p.name == name; });
  };
  if (!table.chains.empty() && (error = read_rules(socket, table)) != 0) return changed(error);
  if (has(table.sets, kSetName) && (error = read_elements(socket, table)) != 0) return changed(error);
  if (has(table.sets, kSet6Name) && (error = read_elements6(socket, table)) != 0) return changed(error);
  // Read between two looks at the generation: parts read apart belong together.
  uint32_t after = 0;
  if ((error = read_generation(socket, after)) != 0) return error;
  return after == generation ? 0 : EINTR;
}

}  // namespace gvk::firewall
