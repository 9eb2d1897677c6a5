// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace gvk::fleet {
namespace {

constexpr std::time_t kNow = 1'800'000'000;

Key key(const char* text) {
  const auto k = Key::parse(text);
  EXPECT_TRUE(k) << text;
  return k.value_or(Key{});
}

std::vector<Key> keys(std::initializer_list<const char*> texts) {
  std::vector<Key> out;
  for (const char* t : texts) out.push_back(key(t));
  return out;
}

PolicySettings settings() {
  PolicySettings s;
  s.self = "h1";
  s.own_addresses = keys({"192.0.2.10", "2001:db8::10"});
  s.never_block = keys({"10.0.0.0/8", "2001:db8:ff::/48"});
  s.members = keys({"192.0.2.20", "192.0.2.21", "2001:db8:20::21"});
  s.engines = keys({"192.0.2.30", "2001:db8:30::30"});
  s.gateways = keys({"192.0.2.1", "fe80::1", "2001:db8:1::1"});
  s.name_servers = keys({"192.0.2.53", "2001:db8:53::53"});
  return s;
}

// The daemon's side of the policy: what it holds, as the decisions left it.
struct FakeHost {
  std::set<Key> held;
  Decisions decisions;
  FleetPolicy policy;

  explicit FakeHost(PolicySettings s = settings())
      : policy(std::move(s), [this](const Key& k) { return held.count(k) > 0; }) {}

  const Decisions& take(Decisions ds) {
    decisions = std::move(ds);
    for (const Decision& d : decisions) {
      if (d.kind == Decision::Kind::apply) held.insert(d.key);
      if (d.kind == Decision::Kind::lift) held.erase(d.key);
    }
    return decisions;
  }
  const Decisions& report(const char* reporter, const char* k, std::time_t seconds = 3600, const char* cls = "BP") {
    return take(policy.on_report(reporter, Report{key(k), kNow + seconds, cls}, kNow));
  }
  const Decisions& withdraw(const char* reporter, const char* k) {
    return take(policy.on_withdraw(reporter, key(k), kNow));
  }
  // The daemon's own ageing lifted the block.
  void expire(const char* k) {
    held.erase(key(k));
    policy.on_block_ended(key(k));
  }
};

Decision apply(const char* k, const char* reporter, std::time_t seconds, const char* cls = "BP") {
  Decision d;
  d.kind = Decision::Kind::apply;
  d.key = key(k);
  d.reporter = reporter;
  d.rule_class = cls;
  d.seconds = seconds;
  return d;
}
Decision lift(const char* k, const char* reporter, const char* cls = "BP") {
  Decision d = apply(k, reporter, 0, cls);
  d.kind = Decision::Kind::lift;
  return d;
}
Decision refuse(const char* k, const char* reporter, Refusal reason) {
  Decision d;
  d.key = key(k);
  d.reporter = reporter;
  d.reason = reason;
  return d;
}

struct CheckCase {
  const char* key;
  std::optional<Refusal> want;
};
const CheckCase kCheckCases[] = {
    {"198.51.100.7", std::nullopt},
    {"198.51.100.0/24", std::nullopt},
    {"2001:db8:1::7", std::nullopt},
    {"2001:db8:7::/48", std::nullopt},
    {"2001:db8:7:1::/64", std::nullopt},
    {"198.51.0.0/16", Refusal::invalid},  // wider than the narrowest prefix allowed
    {"2001:db8::/32", Refusal::invalid},
    {"::ffff:198.51.100.7", Refusal::invalid},
    {"198.51.100.07", Refusal::invalid},
    {"", Refusal::invalid},
    {"0.0.0.0", Refusal::unspecified},
    {"::", Refusal::unspecified},
    {"127.0.0.1", Refusal::loopback},
    {"127.255.255.254", Refusal::loopback},
    {"::1", Refusal::loopback},
    {"169.254.10.1", Refusal::link_local},
    {"fe80::9", Refusal::link_local},
    {"224.0.0.251", Refusal::multicast},
    {"239.255.255.250", Refusal::multicast},
    {"ff02::1", Refusal::multicast},
    {"255.255.255.255", Refusal::broadcast},
    {"192.0.2.10", Refusal::own_address},
    {"192.0.2.0/24", Refusal::own_address},  // a prefix that holds an own address
    {"2001:db8::10", Refusal::own_address},
    {"10.1.2.3", Refusal::never_block},
    {"2001:db8:ff::5", Refusal::never_block},
    {"2001:db8:ff:1::/64", Refusal::never_block},
    {"2001:db8::/48", Refusal::own_address},  // a network that holds an own address
    {"192.0.2.21", Refusal::fleet_member},
    {"2001:db8:20::/64", Refusal::fleet_member},
    {"192.0.2.30", Refusal::engine},
    {"2001:db8:30::30", Refusal::engine},
    {"192.0.2.1", Refusal::gateway},
    {"2001:db8:1::1", Refusal::gateway},
    {"192.0.2.53", Refusal::name_server},
    {"2001:db8:53::/64", Refusal::name_server},
    {"fe80::/64", Refusal::link_local},
    {"ff05::1:3", Refusal::multicast},
};

TEST(FleetPolicy, ChecksEveryRemoteKeyAgainstOneTable) {
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(check_key(settings(), c.key), c.want);
    FakeHost host;
    const auto k = Key::parse(c.key);
    if (!k) {
      EXPECT_EQ(host.policy.on_unreadable("h2", c.key).reason, Refusal::invalid);
      continue;
    }
    // The same table through the way a report takes.
    host.take(host.policy.on_report("h2", Report{*k, kNow + 60, "BP"}, kNow));
    ASSERT_EQ(host.decisions.size(), 1u);
    if (c.want) {
      EXPECT_EQ(host.decisions[0], refuse(c.key, "h2", *c.want));
    } else {
      EXPECT_EQ(host.decisions[0], apply(c.key, "h2", 60));
    }
  }
}

TEST(FleetPolicy, RefusesReportsThatNoHostMayMake) {
  FakeHost host;
  EXPECT_EQ(host.report("h1", "198.51.100.7"), Decisions{refuse("198.51.100.7", "h1", Refusal::own_report)});
  EXPECT_EQ(host.report("h2", "198.51.100.7", 0), Decisions{refuse("198.51.100.7", "h2", Refusal::expired)});
  EXPECT_TRUE(host.held.empty());
}

TEST(FleetPolicy, AppliesOnlyAtQuorumOfDistinctReporters) {
  PolicySettings s = settings();
  s.quorum = 2;
  FakeHost host(s);
  EXPECT_TRUE(host.report("h2", "198.51.100.7", 500).empty());
  EXPECT_TRUE(host.report("h2", "198.51.100.7", 500).empty());  // the same reporter twice is one
  EXPECT_TRUE(host.report("h2", "198.51.100.7", 900).empty());
  // Applied for as long as two reporters hold it, credited to the one that made the quorum.
  EXPECT_EQ(host.report("h3", "198.51.100.7", 300), Decisions{apply("198.51.100.7", "h3", 300)});
  // One withdrawal leaves a supporter: still held; the last one lifts it.
  EXPECT_TRUE(host.withdraw("h2", "198.51.100.7").empty());
  EXPECT_EQ(host.withdraw("h3", "198.51.100.7"), Decisions{lift("198.51.100.7", "h3")});
}

TEST(FleetPolicy, CapsTimeAndNeverExtendsAHeldBlock) {
  FakeHost host;
  EXPECT_EQ(host.report("h2", "198.51.100.7", 100000), Decisions{apply("198.51.100.7", "h2", 7200)});
  // Another reporter with a later end changes nothing: no extension.
  EXPECT_TRUE(host.report("h3", "198.51.100.7", 90000).empty());
  // A block this host made itself is held: the fleet does not touch it.
  host.held.insert(key("198.51.100.8"));
  EXPECT_TRUE(host.report("h2", "198.51.100.8").empty());
  EXPECT_FALSE(host.policy.applied().count(key("198.51.100.8")));
}

TEST(FleetPolicy, HoldsEachReporterToItsRateAndItsShare) {
  PolicySettings s = settings();
  s.reports_per_minute = 3;
  s.held_per_reporter = 4;
  FakeHost host(s);
  for (const char* k : {"198.51.100.1", "198.51.100.2", "198.51.100.3"})
    EXPECT_EQ(host.report("h2", k).size(), 1u) << k;
  EXPECT_EQ(host.report("h2", "198.51.100.4"), Decisions{refuse("198.51.100.4", "h2", Refusal::over_rate)});
  // The rate is the reporter's own: another one is not held back.
  EXPECT_EQ(host.report("h3", "198.51.100.4"), Decisions{apply("198.51.100.4", "h3", 3600)});

  // A snapshot is not paced, but the share of applied blocks still holds.
  host.take(host.policy.on_snapshot("h2",
                                    {Report{key("198.51.100.1"), kNow + 3600, "BP"},
                                     Report{key("198.51.100.5"), kNow + 3600, "BP"},
                                     Report{key("198.51.100.6"), kNow + 3600, "BP"}},
                                    kNow));
  // .2 and .3 were withdrawn by the snapshot (lifted); .1, .5, .6 held: 3 of 4.
  EXPECT_EQ(host.held.count(key("198.51.100.2")), 0u);
  EXPECT_EQ(host.held.count(key("198.51.100.6")), 1u);
  host.take(host.policy.on_report("h2", Report{key("198.51.100.9"), kNow + 3600, "BP"}, kNow + 60));
  EXPECT_EQ(host.decisions, Decisions{apply("198.51.100.9", "h2", 3540)});
  host.take(host.policy.on_report("h2", Report{key("198.51.100.10"), kNow + 3600, "BP"}, kNow + 60));
  EXPECT_EQ(host.decisions, Decisions{refuse("198.51.100.10", "h2", Refusal::over_cap)});
  // Once a block ends, the reporter has room again.
  host.expire("198.51.100.9");
  host.take(host.policy.on_report("h2", Report{key("198.51.100.11"), kNow + 3600, "BP"}, kNow + 60));
  EXPECT_EQ(host.decisions.at(0).kind, Decision::Kind::apply);
}

TEST(FleetPolicy, KeepsABoundedNumberOfEachReportersReportsAndRefusesAnOversizedOne) {
  PolicySettings s = settings();
  s.quorum = 2;
  s.kept_per_reporter = 3;
  FakeHost host(s);
  // Candidates awaiting the quorum are kept up to the bound, not beyond.
  for (const char* k : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) EXPECT_TRUE(host.report("h2", k).empty()) << k;
  EXPECT_EQ(host.report("h2", "198.51.100.4"), Decisions{refuse("198.51.100.4", "h2", Refusal::over_cap)});
  EXPECT_EQ(host.report("h3", "198.51.100.1"), Decisions{apply("198.51.100.1", "h3", 3600)});
  // A snapshot is cut to the bound too: of five, three are kept.
  std::vector<Report> five;
  for (const char* k : {"198.51.100.11", "198.51.100.12", "198.51.100.13", "198.51.100.14", "198.51.100.15"})
    five.push_back(Report{key(k), kNow + 3600, "BP"});
  host.take(host.policy.on_snapshot("h2", five, kNow));
  EXPECT_TRUE(host.decisions.empty());  // .1 is still h3's; the rest wait for a second reporter
  EXPECT_EQ(host.withdraw("h3", "198.51.100.1"), Decisions{lift("198.51.100.1", "h3")});
  int applied = 0;
  for (const Report& r : five)
    applied += host.take(host.policy.on_report("h3", r, kNow)).size() == 1 &&
               host.decisions[0].kind == Decision::Kind::apply;
  EXPECT_EQ(applied, 3);

  // Refused once for its hash: its feed is refused until a snapshot within the bound.
  EXPECT_TRUE(host.policy.on_oversized("h2"));
  EXPECT_FALSE(host.policy.on_oversized("h2"));
  EXPECT_EQ(host.report("h2", "198.51.100.20"), Decisions{refuse("198.51.100.20", "h2", Refusal::oversized)});
  host.take(host.policy.on_snapshot("h2", {}, kNow));
  EXPECT_TRUE(host.policy.oversized().empty());
  EXPECT_TRUE(host.report("h2", "198.51.100.20").empty());
}

TEST(FleetPolicy, NeverPublishesWhatCameFromTheFleet) {
  PolicySettings s = settings();
  s.shared_classes = {"BP", "PS"};
  FakeHost host(s);
  host.report("h2", "198.51.100.7");
  EXPECT_FALSE(host.policy.publishable(key("198.51.100.7"), "BP", false));  // applied from the fleet
  EXPECT_FALSE(host.policy.publishable(key("198.51.100.8"), "BP", true));
  EXPECT_FALSE(host.policy.publishable(key("198.51.100.8"), "ICMP", false));  // a class not shared
  EXPECT_TRUE(host.policy.publishable(key("198.51.100.8"), "PS", false));
  host.expire("198.51.100.7");
  EXPECT_TRUE(host.policy.publishable(key("198.51.100.7"), "BP", false));
}

TEST(FleetPolicy, CatchUpIsASnapshotThenTheFeedAfterIt) {
  FakeHost host;
  const Report a{key("198.51.100.1"), kNow + 600, "BP"};
  const Report b{key("198.51.100.2"), kNow + 600, "PS"};
  EXPECT_EQ(host.take(host.policy.on_snapshot("h2", {a, b}, kNow)).size(), 2u);
  // The feed from the id read before the snapshot replays entries the
  // snapshot already holds: they change nothing ...
  EXPECT_TRUE(host.take(host.policy.on_report("h2", a, kNow)).empty());
  // ... and what came after it is applied on top, in order.
  EXPECT_EQ(host.withdraw("h2", "198.51.100.2"), Decisions{lift("198.51.100.2", "h2", "PS")});
  EXPECT_EQ(host.report("h2", "198.51.100.3"), Decisions{apply("198.51.100.3", "h2", 3600)});
  // A later snapshot (a reconnection) replaces what was known of the reporter.
  host.take(host.policy.on_snapshot("h2", {Report{key("198.51.100.3"), kNow + 3600, "BP"}}, kNow));
  EXPECT_EQ(host.decisions, Decisions{lift("198.51.100.1", "h2")});
  EXPECT_EQ(host.held, (std::set<Key>{key("198.51.100.3")}));
}

TEST(FleetPolicy, ABlockTakenOnAgainAfterARestartEndsWithItsReportersWord) {
  FakeHost host;
  for (const char* k : {"198.51.100.1", "198.51.100.2", "2001:db8:7::/64"}) {
    host.held.insert(key(k));
    host.policy.adopt(key(k), "h2", "BP", kNow + 600);
  }
  // Another reporter's snapshot leaves h2's blocks alone.
  EXPECT_TRUE(host.take(host.policy.on_snapshot("h3", {}, kNow)).empty());
  // h2's snapshot without .2 (withdrawn while this host was down) lifts it;
  // what it still reports stays, neither applied again nor extended.
  host.take(host.policy.on_snapshot(
      "h2", {Report{key("198.51.100.1"), kNow + 9000, "BP"}, Report{key("2001:db8:7::/64"), kNow + 600, "BP"}}, kNow));
  EXPECT_EQ(host.decisions, Decisions{lift("198.51.100.2", "h2")});
  // A withdrawal after the restart reaches what was taken on.
  EXPECT_EQ(host.withdraw("h2", "198.51.100.1"), Decisions{lift("198.51.100.1", "h2")});
  EXPECT_EQ(host.withdraw("h2", "2001:db8:7::/64"), Decisions{lift("2001:db8:7::/64", "h2")});
  EXPECT_TRUE(host.held.empty());
  EXPECT_TRUE(host.policy.applied().empty());
}

TEST(FleetPolicy, PardonLiftsEverywhereAndKeepsTheKeyOutForItsLength) {
  FakeHost host;
  host.report("h2", "198.51.100.7");
  host.held.insert(key("198.51.100.8"));  // blocked by this host's own rules
  Decision pardoned = lift("198.51.100.7", "h2");
  pardoned.reason = Refusal::pardoned;
  EXPECT_EQ(host.take(host.policy.on_pardon(key("198.51.100.7"), kNow + 3600, kNow)), Decisions{pardoned});
  EXPECT_EQ(host.take(host.policy.on_pardon(key("198.51.100.8"), kNow + 3600, kNow)).size(), 1u);
  EXPECT_TRUE(host.held.empty());
  EXPECT_EQ(host.report("h3", "198.51.100.7"), Decisions{refuse("198.51.100.7", "h3", Refusal::pardoned)});
  host.take(host.policy.on_report("h3", Report{key("198.51.100.7"), kNow + 9000, "BP"}, kNow + 3600));
  EXPECT_EQ(host.decisions.at(0).kind, Decision::Kind::apply);
}

// gravlok-ctl(8): "A host that blocks it by its own rules later blocks it
// again", and keeps that block through its reconnections and restarts.
TEST(FleetPolicy, AStandingPardonLiftsOnlyWhatWasHeldWhenItWasGiven) {
  const Key k = key("198.51.100.7");
  const std::time_t end = kNow + 7200;  // given at kNow, for FLEETMAXTIME
  const std::vector<AdminEntry> standing{AdminEntry{AdminEntry::Op::pardon, k, end, {}}};
  FakeHost host;
  std::optional<std::time_t> since;
  host.policy.set_own_since([&](const Key&) { return since; });
  host.held.insert(k);
  EXPECT_EQ(host.take(host.policy.on_pardon(k, end, kNow)).size(), 1u);  // given while connected
  EXPECT_TRUE(host.held.empty());
  // Blocked again by the host's own rules; a reconnection reads the pardon again.
  host.held.insert(k);
  EXPECT_TRUE(host.take(host.policy.on_admin_snapshot(standing, {}, kNow + 60)).empty());
  // A restart: a new policy that remembers the pardons it acted on.
  FakeHost restarted;
  restarted.held.insert(k);
  for (const auto& [pardoned, until] : host.policy.pardons()) restarted.policy.remember_pardon(pardoned, until);
  EXPECT_TRUE(restarted.take(restarted.policy.on_admin_snapshot(standing, {}, kNow + 120)).empty());
  EXPECT_EQ(restarted.held.count(k), 1u);
  EXPECT_EQ(restarted.report("h2", "198.51.100.7", 600),
            Decisions{refuse("198.51.100.7", "h2", Refusal::pardoned)});

  // A host that never heard of the pardon (down, or cut off): what it held
  // before the pardon is lifted, what it blocked after is kept.
  struct Case {
    const char* what;
    std::optional<std::time_t> since;
    size_t lifts;
  };
  for (const Case& c : {Case{"since unknown", std::nullopt, 1}, Case{"blocked before", kNow - 10, 1},
                        Case{"blocked after", kNow + 10, 0}}) {
    SCOPED_TRACE(c.what);
    FakeHost away;
    away.policy.set_own_since([&](const Key&) { return c.since; });
    away.held.insert(k);
    EXPECT_EQ(away.take(away.policy.on_admin_snapshot(standing, {}, kNow + 60)).size(), c.lifts);
    // Either way the pardon keeps the fleet's reports of it out.
    EXPECT_TRUE(away.take(away.policy.on_admin_snapshot(standing, {}, kNow + 60)).empty());
    away.held.clear();
    EXPECT_EQ(away.report("h2", "198.51.100.7"), Decisions{refuse("198.51.100.7", "h2", Refusal::pardoned)});
  }
  // A block the fleet applied is lifted by the standing pardon whatever its age.
  FakeHost applied;
  applied.report("h2", "198.51.100.7");
  applied.policy.remember_pardon(k, end);
  Decision pardoned = lift("198.51.100.7", "h2");
  pardoned.reason = Refusal::pardoned;
  EXPECT_EQ(applied.take(applied.policy.on_admin_snapshot(standing, {}, kNow + 60)), Decisions{pardoned});
}

TEST(FleetPolicy, DistrustLiftsOnlyWhatThatHostAloneSupported) {
  FakeHost host;
  host.report("h2", "198.51.100.1");
  host.report("h2", "198.51.100.2");
  host.report("h3", "198.51.100.2");
  EXPECT_EQ(host.take(host.policy.on_distrust("h2", kNow)), Decisions{lift("198.51.100.1", "h2")});
  EXPECT_EQ(host.held, (std::set<Key>{key("198.51.100.2")}));
  EXPECT_EQ(host.report("h2", "198.51.100.5"), Decisions{refuse("198.51.100.5", "h2", Refusal::distrusted)});
  EXPECT_TRUE(host.take(host.policy.on_snapshot("h2", {Report{key("198.51.100.6"), kNow + 60, "BP"}}, kNow)).empty());
  host.policy.on_trust("h2");
  EXPECT_EQ(host.report("h2", "198.51.100.5"), Decisions{apply("198.51.100.5", "h2", 3600)});
}

TEST(FleetPolicy, WatchOnlyAppliesNothing) {
  PolicySettings s = settings();
  s.watch_only = true;
  FakeHost host(s);
  EXPECT_EQ(host.report("h2", "198.51.100.7"), Decisions{refuse("198.51.100.7", "h2", Refusal::watch_only)});
  EXPECT_TRUE(host.held.empty());
}

}  // namespace
}  // namespace gvk::fleet
