// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/table_state.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <iterator>
#include <string>
#include <vector>
#include <utility>

namespace gvk::firewall {
namespace {

// The table as InitFW makes it, read back.
TableFound whole_table() {
  TableFound t;
  t.present = true;
  t.chains.push_back({kChainName, true, NF_INET_LOCAL_IN, kChainPriority, "filter", NF_ACCEPT, false});
  t.input_rules.push_back(drop_rule_expressions());
  t.input_rules.push_back(drop_rule6_expressions());
  t.chains.push_back({kPreroutingChainName, true, NF_INET_PRE_ROUTING, kDropPreroutingPriority, "filter", NF_ACCEPT,
                      false});
  t.prerouting_rules = t.input_rules;
  t.chains.push_back({kForwardChainName, true, NF_INET_FORWARD, kPublishedForwardPriority, "filter", NF_ACCEPT, false});
  t.forward_rules = forward_rules_expressions();
  t.sets.push_back({kSetName, NFT_SET_TIMEOUT, kIpv4AddrType, 4, kSetTimeoutMs, false, false});
  t.sets.push_back({kSet6Name, NFT_SET_INTERVAL | NFT_SET_TIMEOUT, kIpv6AddrType, 16, kSetTimeoutMs, false, false});
  t.objects.push_back({kCounterName, NFT_OBJECT_COUNTER});
  return t;
}

TEST(TableFault, OnlyTheTableAsMadeHereIsWhole) {
  struct Case {
    const char* name;
    std::function<void(TableFound&)> change;
    const char* fault;  // nullptr: any text, not empty
  };
  const Case cases[] = {
      {"as made", [](TableFound&) {}, ""},
      {"elements and counts are no part of the shape", [](TableFound& t) { t.elements[1] = 5; }, ""},
      {"no table", [](TableFound& t) { t = TableFound{}; }, "no table"},
      {"dormant", [](TableFound& t) { t.flags = NFT_TABLE_F_DORMANT; }, nullptr},
      {"held by another program", [](TableFound& t) { t.flags = NFT_TABLE_F_OWNER; }, nullptr},
      {"the chain at another priority", [](TableFound& t) { t.chains[0].priority = 0; },
       "chain input at priority 0"},
      {"no chain", [](TableFound& t) { t.chains.clear(); }, "0 chains"},
      {"a second chain", [](TableFound& t) { ChainFound other = t.chains[0];
         other.name = "other";
         t.chains.push_back(other); }, "4 chains"},
      {"the chains listed in another order", [](TableFound& t) { std::swap(t.chains[0], t.chains[2]); }, ""},
      {"no prerouting chain, as made before it", [](TableFound& t) { t.chains.pop_back();
         t.chains.erase(t.chains.begin() + 1); t.prerouting_rules.clear(); t.forward_rules.clear(); }, "1 chains"},
      {"the prerouting chain after destination NAT", [](TableFound& t) { t.chains[1].priority = 0; },
       "chain prerouting at priority 0"},
      {"the prerouting chain on the input hook", [](TableFound& t) { t.chains[1].hook = NF_INET_LOCAL_IN; }, nullptr},
      {"the forward chain at the filter's priority", [](TableFound& t) { t.chains[2].priority = 0; },
       "chain forward at priority 0"},
      {"the forward chain on the output hook", [](TableFound& t) { t.chains[2].hook = NF_INET_LOCAL_OUT; }, nullptr},
      {"the prerouting chain flushed", [](TableFound& t) { t.prerouting_rules.clear(); }, nullptr},
      {"the prerouting chain without its IPv6 rule", [](TableFound& t) { t.prerouting_rules.pop_back(); }, nullptr},
      {"the forward chain flushed", [](TableFound& t) { t.forward_rules.clear(); }, nullptr},
      {"a forward rule that logs nothing", [](TableFound& t) { t.forward_rules[3][10] = "counter pkts 0 bytes 0 "; },
       nullptr},
      {"a rule added to the forward chain", [](TableFound& t) { t.forward_rules.push_back(drop_rule_expressions()); },
       nullptr},
      {"the chain not hooked", [](TableFound& t) { t.chains[0].base = false; }, nullptr},
      {"the chain on another hook", [](TableFound& t) { t.chains[0].hook = NF_INET_FORWARD; }, nullptr},
      {"the chain of another type", [](TableFound& t) { t.chains[0].type = "route"; }, nullptr},
      {"the chain dropping by default", [](TableFound& t) { t.chains[0].policy = NF_DROP; }, nullptr},
      {"the chain on a device", [](TableFound& t) { t.chains[0].device = true; }, nullptr},
      {"a chain of another name", [](TableFound& t) { t.chains[0].name = "in"; }, nullptr},
      {"no rule", [](TableFound& t) { t.input_rules.clear(); }, nullptr},
      {"a second rule", [](TableFound& t) { t.input_rules.push_back(t.input_rules[0]); }, nullptr},
      {"a rule that accepts", [](TableFound& t) { t.input_rules[0].back() = "immediate reg 0 accept "; }, nullptr},
      {"a rule with one more expression", [](TableFound& t) { t.input_rules[0].push_back("counter pkts 0 bytes 0 "); },
       nullptr},
      {"no set", [](TableFound& t) { t.sets.clear(); }, nullptr},
      {"a second set", [](TableFound& t) { SetFound more = t.sets[0];
         more.name = "more";
         t.sets.push_back(more); }, nullptr},
      {"a set without timeouts", [](TableFound& t) { t.sets[0].flags = 0; }, nullptr},
      {"a set of intervals", [](TableFound& t) { t.sets[0].flags |= NFT_SET_INTERVAL; }, nullptr},
      {"another timeout", [](TableFound& t) { t.sets[0].timeout_ms = 3'600'000; }, nullptr},
      {"another key", [](TableFound& t) { t.sets[0].key_length = 16; }, nullptr},
      {"another key type", [](TableFound& t) { t.sets[0].key_type = 0; }, nullptr},
      {"a map", [](TableFound& t) { t.sets[0].map = true; }, nullptr},
      {"a set with expressions", [](TableFound& t) { t.sets[0].expressions = true; }, nullptr},
      {"the table of IPv4 alone, as made before IPv6", [](TableFound& t) { t.sets.pop_back();
         t.input_rules.pop_back(); }, nullptr},
      {"no IPv6 rule", [](TableFound& t) { t.input_rules.pop_back(); }, nullptr},
      {"the rules the other way round", [](TableFound& t) { std::swap(t.input_rules[0], t.input_rules[1]); }, nullptr},
      {"no IPv6 set", [](TableFound& t) { t.sets.pop_back(); }, nullptr},
      {"the sets listed the other way round", [](TableFound& t) { std::swap(t.sets[0], t.sets[1]); }, ""},
      {"an IPv6 set without intervals", [](TableFound& t) { t.sets[1].flags = NFT_SET_TIMEOUT; }, nullptr},
      {"an IPv6 set of IPv4 keys", [](TableFound& t) { t.sets[1].key_type = kIpv4AddrType;
         t.sets[1].key_length = 4; }, nullptr},
      {"an IPv6 set of another name", [](TableFound& t) { t.sets[1].name = "blocked7"; }, nullptr},
      {"no counter", [](TableFound& t) { t.objects.clear(); }, nullptr},
      {"a quota of the counter's name", [](TableFound& t) { t.objects[0].type = NFT_OBJECT_QUOTA; }, nullptr},
      {"another object", [](TableFound& t) { t.objects.push_back({"limit", NFT_OBJECT_LIMIT}); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFound t = whole_table();
    c.change(t);
    if (c.fault != nullptr)
      EXPECT_EQ(table_fault(t), c.fault);
    else
      EXPECT_NE(table_fault(t), "");
  }
}

TEST(TableFault, TheRuleIsComparedAsTheKernelWritesItBack) {
  const std::vector<std::string> rule = drop_rule_expressions();
  // nfproto is IPv4, then the source address looked up in the set, counted
  // and dropped.
  ASSERT_EQ(rule.size(), 6u);
  const char* names[] = {"meta", "cmp", "payload", "lookup", "objref", "immediate"};
  for (size_t i = 0; i < rule.size(); ++i) EXPECT_EQ(rule[i].rfind(names[i], 0), 0u) << rule[i];
  EXPECT_NE(rule[3].find(kSetName), std::string::npos) << rule[3];
  EXPECT_NE(rule[4].find(kCounterName), std::string::npos) << rule[4];
  EXPECT_NE(rule[5].find("drop"), std::string::npos) << rule[5];
}

StoredBlock stored(Ipv4 address, int32_t seconds_left) { return {address, seconds_left}; }

std::vector<std::string> addresses_of(const std::vector<Element>& elements) {
  std::vector<std::string> out;
  for (const Element& e : elements) out.push_back(dotted_quad_text(e.address));
  return out;
}

TEST(PlanRepair, EachStoredBlockRunsFromItsRecordToItsRecordPlusTheMargin) {
  constexpr Ipv4 kA{198, 51, 100, 7};
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kSlackMs = uint64_t{kTimeoutSlackSeconds} * 1000;
  struct Case {
    const char* name;
    int32_t seconds_left;
    bool in_set;
    uint64_t left_ms;
    const char* want;  // "", "missing" or "out of step"
  };
  const Case cases[] = {
      {"in the set as restored", 600, true, 900'000, ""},
      {"a moment after its restore", 600, true, 899'990, ""},
      {"as a new block: the set's timeout", 7200, true, kSetTimeoutMs, ""},
      {"the margin spent by a stopped clock: still outlives the record", 600, true, 600'000, ""},
      {"expires before its record", 600, true, 599'999, "out of step"},
      {"within the slack past the margin", 600, true, 900'000 + kSlackMs, ""},
      {"past the slack: a renewal gave it a whole block", 600, true, 900'001 + kSlackMs, "out of step"},
      {"a whole block for a record about to end", 0, true, kSetTimeoutMs, "out of step"},
      {"an element that never expires", 600, true, kNever, "out of step"},
      {"an overdue record with the margin left", -5, true, 300'000, ""},
      {"an overdue record's element at its end", -5, true, 1, ""},
      {"more than a whole block stored: a whole block", INT32_MAX, true, kSetTimeoutMs, ""},
      {"not in the set", 600, false, 0, "missing"},
      {"an overdue record not in the set", -5, false, 0, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFound t = whole_table();
    if (c.in_set) t.elements[element_key(kA)] = c.left_ms;
    const StoredBlock blocks[] = {stored(kA, c.seconds_left)};
    const Repair r = plan_repair(t, blocks);
    EXPECT_EQ(r.fault, "");
    const std::string want = c.want;
    EXPECT_EQ(r.needed(), !want.empty());
    const std::vector<Element>& listed = want == "missing" ? r.missing : r.out_of_step;
    const std::vector<Element>& other = want == "missing" ? r.out_of_step : r.missing;
    EXPECT_TRUE(other.empty());
    if (want.empty()) {
      EXPECT_TRUE(listed.empty());
      continue;
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].address, kA);
    EXPECT_EQ(listed[0].timeout_ms, restored_element(kA, c.seconds_left).timeout_ms);
  }
}

TEST(PlanRepair, OnlyStoredBlocksAreTouched) {
  TableFound t = whole_table();
  t.elements[element_key({10, 0, 0, 1})] = 900'000;         // in place
  t.elements[element_key({10, 0, 0, 3})] = kSetTimeoutMs;   // a whole block for 60 s left
  t.elements[element_key({203, 0, 113, 9})] = 5'000;        // no record: lifted later by the daemon, or by hand
  const StoredBlock blocks[] = {stored({10, 0, 0, 1}, 600), stored({10, 0, 0, 2}, 600), stored({10, 0, 0, 3}, 60)};
  const Repair r = plan_repair(t, blocks);
  EXPECT_EQ(r.fault, "");
  EXPECT_EQ(addresses_of(r.missing), (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_EQ(addresses_of(r.out_of_step), (std::vector<std::string>{"10.0.0.3"}));
  EXPECT_EQ(r.out_of_step[0].timeout_ms, 360'000u);
}

TEST(PlanRepair, AnIpv6BlockIsInPlaceWhenItsIntervalIsWhole) {
  const auto key = [](const char* text) { return *parse_ipv6_prefix(text); };
  const auto end = [&](const char* text) { return *key(text).end(); };
  TableFound t = whole_table();
  t.starts6[key("2001:db8::/64").address] = 900'000;  // in place
  t.ends6.insert(end("2001:db8::/64"));
  t.starts6[key("2001:db8:1::/64").address] = 900'000;  // its end is missing
  t.starts6[key("2001:db8:2::/64").address] = kSetTimeoutMs;  // a whole block for 60 s left
  t.ends6.insert(end("2001:db8:2::/64"));
  t.starts6[key("ffff:ffff:ffff::/48").address] = 900'000;  // runs to the last address: no end
  t.starts6[key("2001:db8:9::/64").address] = 5'000;  // no record: left alone
  const StoredBlock6 blocks[] = {{key("2001:db8::/64"), 600}, {key("2001:db8:1::/64"), 600},
                                 {key("2001:db8:2::/64"), 60}, {key("ffff:ffff:ffff::/48"), 600},
                                 {key("2001:db8:3::1/128"), 600}};
  const Repair r = plan_repair(t, {}, blocks);
  EXPECT_EQ(r.fault, "");
  std::vector<std::string> missing;
  for (const Element6& e : r.missing6) missing.push_back(ipv6_prefix_text(e.prefix));
  EXPECT_EQ(missing, (std::vector<std::string>{"2001:db8:1::/64", "2001:db8:3::1/128"}));
  ASSERT_EQ(r.out_of_step6.size(), 1u);
  EXPECT_EQ(ipv6_prefix_text(r.out_of_step6[0].prefix), "2001:db8:2::/64");
  EXPECT_EQ(r.out_of_step6[0].timeout_ms, 360'000u);
  EXPECT_TRUE(r.missing.empty());

  t.chains[0].priority = 0;
  EXPECT_EQ(plan_repair(t, {}, blocks).missing6.size(), std::size(blocks));
}

TEST(PlanRepair, ATableNotWholeIsMadeAgainWithEveryStoredBlock) {
  TableFound t = whole_table();
  t.chains[0].priority = 0;
  t.elements[element_key({10, 0, 0, 1})] = 900'000;
  const StoredBlock blocks[] = {stored({10, 0, 0, 1}, 600), stored({10, 0, 0, 2}, -1)};
  const Repair r = plan_repair(t, blocks);
  EXPECT_EQ(r.fault, "chain input at priority 0");
  EXPECT_EQ(addresses_of(r.missing), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(r.missing[1].timeout_ms, 300'000u);
  EXPECT_TRUE(r.out_of_step.empty());
}

TEST(PlanRepair, AWholeTableWithEveryBlockInPlaceNeedsNothing) {
  TableFound t = whole_table();
  std::vector<StoredBlock> blocks;
  for (uint32_t i = 0; i < 65536; ++i) {
    const Ipv4 a{10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    blocks.push_back(stored(a, static_cast<int32_t>(i % 7200)));
    t.elements[element_key(a)] = restored_element(a, blocks.back().seconds_left).timeout_ms;
  }
  EXPECT_FALSE(plan_repair(t, blocks).needed());
  EXPECT_FALSE(plan_repair(whole_table(), {}).needed());
}

}  // namespace
}  // namespace gvk::firewall
