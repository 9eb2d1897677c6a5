// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The daemon's side of the fleet: hosts of a blacklist each (their commands
// recorded, not run) joined through a real engine that the test starts.
#include "gravlok/daemon_fleet.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "ctl/ctl.h"
#include "ctl/fleet_admin.h"
#include "support/addresses.h"
#include "support/fleet_engine.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using fleet::Refusal;
using test::Client;
using test::Engine;
using test::kRedisServer;
using test::monotonic_ms;
using test::operator""_ip;
using test::read_file;
using test::RecordingRunner;
using test::TempDir;
using test::write_file;

// Writes one line of credentials and leaves the file readable by its owner alone. The mode matters
// as much as the text: an order made with a credentials file of mode 0644 is expected to be
// refused further down.
void write_secret(const std::string& path, const std::string& line) {
  write_file(path, line + "\n");
  chmod(path.c_str(), 0600);
}

// One host: its blacklist, the runner that records its commands, its fleet.
struct Member {
  std::string name;
  TempDir dir;
  Layout layout = test::make_layout(dir);
  ActivityLog log;
  RecordingRunner runner;
  // The callback answers an empty string whatever it is asked, so the cache gets nothing from
  // outside the process.
  HostCache cache{layout.cache_root, [](const char*) { return std::string(); }};
  // The blacklist reads this through the lambda below. No test advances it, so time as the
  // blacklist sees it stands still.
  std::chrono::seconds elapsed{100'000};
  Blacklist blacklist{layout, log, runner, cache, [this] { return elapsed; }};
  // Takes references to the members above it, so it has to be declared after them: construction
  // runs in this order and destruction in the reverse.
  DaemonFleet fleet{layout, log, blacklist, runner, system_clock_now};
  std::unique_ptr<Configuration> config = std::make_unique<Configuration>();
  DaemonFleet::Host host;

  // A member of the fleet at the engine (none: the fleet is off).
  Member(const std::string& host_name, const Engine* engine) : name(host_name) {
    log.set_path(layout.activity_log.c_str());
    runner.set_log(&log);
    blacklist.set_listener([this](const BlockEvent& e) { fleet.on_block_event(e); });
    if (engine == nullptr) return;
    config->fleet.engines = {engine->endpoint().text()};
    config->fleet.host = host_name;
    for (const char* other : {"h1", "h2", "h3"})
      if (other != host_name) config->fleet.members.emplace_back(other, std::string("192.0.2.") + (other + 1) + "1");
    write_secret(layout.fleet_credentials, host_name + " CHANGE-ME-" + host_name);
  }
  void start() { fleet.configure(*config, host); }
  void block(Ipv4Address source) {
    blacklist.block_source(source, 40000, "192.0.2.10"_ip, 23, Origin::of_rule(Origin::Rule::blocked_port, 23));
  }
  [[nodiscard]] bool holds(Ipv4Address a) { return blacklist.is_blacklisted(a) != 0; }
  [[nodiscard]] bool holds(BlockKey k) {
    if (k.ipv4()) return holds(*k.ipv4());
    const std::optional<BlockKey> network = blacklist.blocked_network_of(k.ipv6_network());
    return network && network->prefix_length() <= k.prefix_length();
  }
  [[nodiscard]] bool ran(const std::string& line) const {
    return std::find(runner.commands.begin(), runner.commands.end(), line) != runner.commands.end();
  }
  [[nodiscard]] uint64_t refused(Refusal reason) const {
    const auto& r = fleet.node()->refusals();
    const auto it = r.find(reason);
    return it == r.end() ? 0 : it->second;
  }
};

// Runs the members' loops until done() or the time is up.
template <typename Done>
bool run_until(std::initializer_list<Member*> members, Done done, int64_t limit_ms = 8000) {
  for (const int64_t until = monotonic_ms() + limit_ms; monotonic_ms() < until;) {
    // Reaping comes before the step so that slots of commands that have ended are free when the
    // fleet looks for work to apply.
    for (Member* m : members) {
      m->runner.reap();
      m->fleet.step();
    }
    if (done()) return true;
    std::vector<pollfd> fds;
    std::vector<size_t> counts;
    for (Member* m : members) {
      pollfd some[DaemonFleet::kMaxPollFds];
      const size_t n = m->fleet.poll_fds(some);
      fds.insert(fds.end(), some, some + n);
      // The descriptors of all members go into one poll call, so the number each contributed is
      // kept to divide the results again.
      counts.push_back(n);
    }
    // The short timeout returns control to the steps even when no descriptor is ready, so work
    // that depends on time still gets its turn.
    poll(fds.data(), fds.size(), 10);
    size_t at = 0, i = 0;
    for (Member* m : members) {
      // Each member sees only its own slice, in the order the slices were gathered. With counts 2
      // and 1 the first gets entries 0 and 1, the second gets entry 2.
      m->fleet.after_poll(std::span<const pollfd>(fds.data() + at, counts[i]));
      at += counts[i++];
    }
  }
  return done();
}

// Goes through node(), so it is for members that have been started with an engine.
bool all_up(std::initializer_list<Member*> members) {
  return std::all_of(members.begin(), members.end(),
                     [](Member* m) { return m->fleet.node()->link().state() == fleet::LinkState::up; });
}

class DaemonFleetTest : public ::testing::Test {
 protected:
  // Runs before each test with a new fixture, so no test finds keys left by another. A skip or a
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    if (access(kRedisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps)";
    ASSERT_TRUE(engine.start());
  }
  TempDir dir;
  // Built from dir, which therefore has to be declared first.
  Engine engine{dir};
};

TEST_F(DaemonFleetTest, AnOwnBlockIsPublishedOnceAndAppliedElsewhereAsARemoteRecordNeverEchoed) {
  Member h1("h1", &engine), h2("h2", &engine);
  h1.start();
  h2.start();
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); }));

  h1.block("198.51.100.7"_ip);
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.holds("198.51.100.7"_ip); }));
  EXPECT_EQ(h2.fleet.reporter_of("198.51.100.7"_ip), "h1");
  EXPECT_TRUE(h2.ran(h2.layout.block_ip + " 198.51.100.7 &"));
  EXPECT_NE(read_file(h2.layout.activity_log).find("Blocked 198.51.100.7 on the word of h1 (BP)"), std::string::npos);
  // h1 and h3 are followed; h2 itself is not.
  EXPECT_NE(read_file(h2.layout.activity_log).find("Fleet: host h2, 2 other members followed"), std::string::npos);
  // Let the remote record's event reach h2's fleet, and the engine settle.
  run_until({&h1, &h2}, [] { return false; }, 300);
  Client look(engine.port(), "gravlok-admin", "CHANGE-ME-admin");
  EXPECT_EQ(look.run({"HEXISTS", "gvk:r:h1:blocks", "198.51.100.7"}), "1");
  EXPECT_EQ(look.run({"HEXISTS", "gvk:r:h2:blocks", "198.51.100.7"}), "0");
  EXPECT_EQ(h1.fleet.counts().published, 1u);
  EXPECT_EQ(h2.fleet.counts().published, 0u);
  // Whose each block is, remembered for a restart.
  EXPECT_NE(read_file(h2.layout.remote_blocks).find("198.51.100.7 BP h1\n"), std::string::npos);
  EXPECT_NE(read_file(h1.layout.remote_blocks).find("198.51.100.7 BP\n"), std::string::npos);

  // An early unblock on h1 is published as such and lifts h2's record.
  ASSERT_TRUE(h1.blacklist.unblock_by_administrator("198.51.100.7"_ip));
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return !h2.holds("198.51.100.7"_ip); }));
  EXPECT_TRUE(h2.ran(h2.layout.unblock_ip + " 198.51.100.7 &"));
  EXPECT_FALSE(h2.fleet.reporter_of("198.51.100.7"_ip));
}

// An IPv4 address, or an IPv6 key "ADDR/LEN".
BlockKey block_key(const char* text) {
  if (const std::optional<Ipv4Address> a = Ipv4Address::parse(text)) return *a;
  const std::optional<BlockKey> k = BlockKey::parse_ipv6(text);
  EXPECT_TRUE(k) << text;
  return k.value_or(BlockKey());
}

TEST_F(DaemonFleetTest, WhatMustNeverBeBlockedIsRefusedAndCountedByReason) {
  Member h1("h1", &engine), h2("h2", &engine);
  h2.config->fleet.members.emplace_back("h4", "2001:db8:4::4");
  h2.host.own_addresses = {"10.0.0.2"_ip};
  h2.host.own_networks6 = {*fleet::Key::parse("2001:db8:2::2")};
  h2.config->never_block[0] = {"203.0.113.0"_ip.host_order(), "203.0.113.255"_ip.host_order()};
  h2.config->never_block_count = 1;
  h2.config->never_block6[0] = {48, *Ipv6Address::parse("2001:db8:ff::")};
  h2.config->never_block6_count = 1;
  // The IPv6 commands are run only when installed (here, recorded and never run).
  for (const std::string* program : {&h2.layout.block_ip6, &h2.layout.unblock_ip6}) {
    std::filesystem::create_directories(std::filesystem::path(*program).parent_path());
    write_file(*program, "#!/bin/sh\n");
    chmod(program->c_str(), 0755);
  }
  std::filesystem::create_directories(h2.layout.proc_net);
  write_file(h2.layout.proc_net + "/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
             "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  write_file(h2.layout.proc_net + "/ipv6_route",
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "20010db8000100000000000000000001 00000400 00000002 00000000 00000003     eth0\n");
  std::filesystem::create_directories(std::filesystem::path(h2.layout.resolv_conf).parent_path());
  write_file(h2.layout.resolv_conf,
             "# written by hand\nsearch example\nnameserver 192.0.2.53\nnameserver 2001:db8:53::53\n");
  h1.start();
  h2.start();
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); }));

  const struct {
    const char* key;
    Refusal reason;
  } cases[] = {
      {"10.0.0.2", Refusal::own_address},           {"2001:db8:2::2/128", Refusal::own_address},
      {"2001:db8:2::/64", Refusal::own_address},    {"203.0.113.5", Refusal::never_block},
      {"2001:db8:ff:7::/64", Refusal::never_block}, {"192.0.2.11", Refusal::fleet_member},
      {"2001:db8:4::/64", Refusal::fleet_member},   {"192.0.2.1", Refusal::gateway},
      {"2001:db8:1::1/128", Refusal::gateway},      {"192.0.2.53", Refusal::name_server},
      {"2001:db8:53::/48", Refusal::name_server},   {"127.0.0.1", Refusal::loopback},
      {"::1/128", Refusal::loopback},               {"fe80::/64", Refusal::link_local},
      {"ff02::/64", Refusal::multicast},            {"::/128", Refusal::unspecified},
  };
  for (const auto& c : cases) {
    if (Ipv4Address::parse(c.key)) h1.block(*Ipv4Address::parse(c.key));
    else ASSERT_TRUE(h1.blacklist.block_by_administrator(block_key(c.key))) << c.key;
  }
  // Applied, after all the others.
  h1.block("198.51.100.9"_ip);
  ASSERT_TRUE(h1.blacklist.block_by_administrator(block_key("2001:db8:7::/64")));
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.holds("198.51.100.9"_ip) && h2.holds(block_key("2001:db8:7::/64")); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(h2.holds(block_key(c.key)));
  }
  std::map<Refusal, uint64_t> want;
  for (const auto& c : cases) ++want[c.reason];
  for (const auto& [reason, count] : want) EXPECT_EQ(h2.refused(reason), count) << fleet::refusal_name(reason);
  EXPECT_EQ(h2.fleet.reporter_of(block_key("2001:db8:7::/64")), "h1");
  EXPECT_TRUE(h2.ran(h2.layout.block_ip6 + " 2001:db8:7::/64 &"));
  const std::string shown = h2.fleet.describe();
  EXPECT_NE(shown.find("refused (default gateway): 2\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("refused 192.0.2.53 from h1: name server"), std::string::npos) << shown;
  EXPECT_NE(shown.find("applied 198.51.100.9 from h1 (BP)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("applied 2001:db8:7::/64 from h1 (admin)"), std::string::npos) << shown;
  run_until({&h1, &h2}, [] { return false; }, 1100);  // the origins file is written, once a second
  EXPECT_NE(read_file(h2.layout.remote_blocks).find("2001:db8:7::/64 admin h1\n"), std::string::npos);
  EXPECT_NE(read_file(h1.layout.remote_blocks).find("2001:db8:7::/64 admin\n"), std::string::npos);

  // An early unblock of an IPv6 key on h1 lifts it on h2.
  ASSERT_TRUE(h1.blacklist.unblock_by_administrator(block_key("2001:db8:7::/64")));
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return !h2.holds(block_key("2001:db8:7::/64")); }));
  EXPECT_TRUE(h2.ran(h2.layout.unblock_ip6 + " 2001:db8:7::/64 &"));
}

// Both directions are covered. h2 watches, so it refuses h1's block; h2's own verdict is published
// with a WO- mark, by which h1 refuses it. The test waits for both refusal counts before checking
// that nothing was blocked, since absence alone could mean the news had not arrived.
TEST_F(DaemonFleetTest, AWatchingHostAppliesNothingAndItsVerdictsAreAppliedNowhere) {
  Member h1("h1", &engine), h2("h2", &engine);
  h2.config->watch_only = true;
  h1.start();
  h2.start();
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); }));

  h1.block("198.51.100.7"_ip);
  // Handed to the fleet directly, as a verdict that leads to no block on h2 itself.
  h2.fleet.on_verdict("198.51.100.8"_ip, "BP");
  ASSERT_TRUE(run_until({&h1, &h2}, [&] {
    return h2.refused(Refusal::watch_only) == 1 && h1.refused(Refusal::watch_only) == 1;
  }));
  EXPECT_FALSE(h2.holds("198.51.100.7"_ip));
  EXPECT_FALSE(h1.holds("198.51.100.8"_ip));
  Client look(engine.port(), "gravlok-admin", "CHANGE-ME-admin");
  EXPECT_NE(look.run({"HGET", "gvk:r:h2:blocks", "198.51.100.8"}).find(" WO-BP"), std::string::npos);
}

TEST_F(DaemonFleetTest, ABurstWaitsForFreeBlockSlotsAndNoneIsDropped) {
  Member h1("h1", &engine), h2("h2", &engine);
  h1.start();
  h2.start();
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); }));
  h2.runner.hold_commands();  // h2's firewall commands keep their slots
  // Has to exceed kBlockSlots, or nothing would be left waiting.
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i) h1.block(Ipv4Address::from_host_order(0xC6336400u + static_cast<uint32_t>(i)));
  const auto applied = [&] { return h2.fleet.counts().applied; };
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return applied() == CommandRunner::kBlockSlots; }));
  // A further wait after the slots are full, in which an extra block would be applied if the limit
  // did not hold.
  run_until({&h1, &h2}, [] { return false; }, 300);
  // Every slot taken: the rest wait in the fleet's own queue, not the runner's.
  EXPECT_EQ(applied(), CommandRunner::kBlockSlots);
  EXPECT_EQ(h2.runner.block_starts_dropped(), 0u);
  EXPECT_FALSE(h2.runner.has_queued());
  h2.runner.end_commands(kBurst);
  ASSERT_TRUE(run_until({&h1, &h2}, [&] {
    // Commands are ended in every round, because each block applied since the last one has started
    // a command that holds a slot again. The next round reaps them before it steps, and the queue
    // moves on.
    h2.runner.end_commands(kBurst);
    return applied() == kBurst;
  }));
  EXPECT_EQ(h2.runner.block_starts_dropped(), 0u);
}

// A catch-up of thousands on connection: records only, then one firewall
// check that puts them in the set in one transaction, not a BlockIP each.
TEST_F(DaemonFleetTest, ACatchUpOfThousandsGoesInAsRecordsAndOneFirewallCheck) {
  Member h1("h1", &engine), h2("h2", &engine);
  test::write_file(h2.layout.check_fw, "#!/bin/sh\n");
  chmod(h2.layout.check_fw.c_str(), 0700);
  h1.start();
  ASSERT_TRUE(run_until({&h1}, [&] { return all_up({&h1}); }));
  constexpr int kBlocks = 2000;
  for (int i = 0; i < kBlocks; ++i) h1.block(Ipv4Address::from_host_order(0xC6120000u + static_cast<uint32_t>(i)));
  ASSERT_TRUE(run_until({&h1}, [&] { return h1.fleet.counts().published == kBlocks; }));
  Client look(engine.port(), "gravlok-admin", "CHANGE-ME-admin");
  // Every report in the engine, with the field of the publishing time.
  ASSERT_TRUE(run_until({&h1}, [&] { return look.run({"HLEN", "gvk:r:h1:blocks"}) == std::to_string(kBlocks + 1); }));
  h2.start();
  const auto checks = [&] {
    return std::count(h2.runner.commands.begin(), h2.runner.commands.end(), h2.layout.check_fw + " &");
  };
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.fleet.counts().applied == kBlocks && checks() > 0; }))
      << h2.fleet.describe();
  const auto block_ips = std::count_if(h2.runner.commands.begin(), h2.runner.commands.end(), [&](const std::string& c) {
    return c.rfind(h2.layout.block_ip + " ", 0) == 0;
  });
  EXPECT_LE(block_ips, static_cast<long>(DaemonFleet::kBulkAbove));
  EXPECT_EQ(h2.blacklist.records().size(), static_cast<size_t>(kBlocks));
  for (int i : {0, kBlocks / 2, kBlocks - 1})
    EXPECT_TRUE(h2.holds(Ipv4Address::from_host_order(0xC6120000u + static_cast<uint32_t>(i))));
  // The check came after the last record: no record waits for another.
  run_until({&h1, &h2}, [] { return false; }, 300);
  EXPECT_EQ(checks(), 1);
}

TEST_F(DaemonFleetTest, AfterARestartAMembersBlockIsStillItsOwnNotPublishedAndEndsWithItsWord) {
  Member h1("h1", &engine), h2("h2", &engine);
  h1.start();
  h2.start();
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); }));
  h1.block("198.51.100.7"_ip);
  h2.block("198.51.100.8"_ip);
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.holds("198.51.100.7"_ip); }));
  run_until({&h1, &h2}, [] { return false; }, 1100);  // the origins file is written, once a second

  // h2 again, over the same blacklist: its rewrite of its own hash at the
  // connection holds its own block and not h1's.
  DaemonFleet again(h2.layout, h2.log, h2.blacklist, h2.runner, system_clock_now);
  h2.blacklist.set_listener([&](const BlockEvent& e) { again.on_block_event(e); });
  again.configure(*h2.config, h2.host);
  Client look(engine.port(), "gravlok-admin", "CHANGE-ME-admin");
  look.run({"DEL", "gvk:r:h2:blocks"});  // an engine that lost h2's hash
  const auto up = [&] {
    h2.runner.reap();
    again.step();
    pollfd fds[DaemonFleet::kMaxPollFds];
    const size_t n = again.poll_fds(fds);
    poll(fds, n, 10);
    again.after_poll(std::span<const pollfd>(fds, n));
    return again.node()->link().state() == fleet::LinkState::up;
  };
  for (const int64_t until = monotonic_ms() + 8000; !up() && monotonic_ms() < until;) {
  }
  ASSERT_EQ(again.node()->link().state(), fleet::LinkState::up);
  EXPECT_EQ(again.reporter_of("198.51.100.7"_ip), "h1");
  EXPECT_EQ(look.run({"HEXISTS", "gvk:r:h2:blocks", "198.51.100.8"}), "1");
  EXPECT_EQ(look.run({"HEXISTS", "gvk:r:h2:blocks", "198.51.100.7"}), "0");

  // Taken on again: h1's withdrawal after the restart lifts it here.
  ASSERT_TRUE(h1.blacklist.unblock_by_administrator("198.51.100.7"_ip));
  const auto lifted = [&] {
    h1.runner.reap();
    h1.fleet.step();
    pollfd fds[DaemonFleet::kMaxPollFds];
    const size_t n = h1.fleet.poll_fds(fds);
    poll(fds, n, 0);
    h1.fleet.after_poll(std::span<const pollfd>(fds, n));
    up();
    return !h2.holds("198.51.100.7"_ip);
  };
  for (const int64_t until = monotonic_ms() + 8000; !lifted() && monotonic_ms() < until;) {
  }
  EXPECT_FALSE(h2.holds("198.51.100.7"_ip));
  EXPECT_FALSE(again.reporter_of("198.51.100.7"_ip));
  EXPECT_TRUE(h2.holds("198.51.100.8"_ip));
}

// Turns keys into text, so that lists compare in order and a failure prints readable addresses.
std::vector<std::string> texts(const std::vector<fleet::Key>& keys) {
  std::vector<std::string> out;
  for (const fleet::Key& k : keys) out.push_back(k.text());
  return out;
}

TEST(DaemonFleetHost, GatewaysNameServersAndNeverBlockRangesAsTheChecksTakeThem) {
  TempDir dir;
  // FE0110AC, bytes reversed, is 172.16.1.254. The last row has a destination other than zero, so
  // it is no default route and adds no gateway.
  write_file(dir / "route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
             "eth1\t00000000\t010200C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"  // the same gateway once
             "eth2\t00000000\tFE0110AC\t0003\t0\t0\t300\t00000000\t0\t0\t0\n"
             "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");  // a link route
  EXPECT_EQ(texts(default_gateways(dir / "route")), (std::vector<std::string>{"192.0.2.1", "172.16.1.254"}));
  // Only the middle entry counts. The first is a route to a /64 (40 in hexadecimal), and the last,
  // on lo, has an all-zero next hop and so names no gateway.
  write_file(dir / "ipv6_route",
             "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
             "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "fe800000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");
  EXPECT_EQ(texts(default_gateways6(dir / "ipv6_route")), (std::vector<std::string>{"fe80::1"}));
  // Expected to be passed over: the commented line, the name that is not an address, and the
  // repeated server. Of fe80::53%eth0 the address is kept and the zone dropped.
  write_file(dir / "resolv.conf",
             "# nameserver 192.0.2.99\nsearch example\nnameserver 192.0.2.53\nnameserver  fe80::53%eth0\n"
             "nameserver ns.example\nnameserver 192.0.2.53\n");
  EXPECT_EQ(texts(name_servers(dir / "resolv.conf")), (std::vector<std::string>{"192.0.2.53", "fe80::53"}));
  // A file that is not there gives an empty list, not a failure.
  EXPECT_TRUE(default_gateways(dir / "missing").empty());

  const struct {
    const char* first;
    const char* last;
    std::vector<std::string> want;
  } ranges[] = {
      {"203.0.113.0", "203.0.113.255", {"203.0.113.0/24"}},
      {"203.0.113.7", "203.0.113.7", {"203.0.113.7"}},
      {"203.0.113.1", "203.0.113.6", {"203.0.113.1", "203.0.113.2/31", "203.0.113.4/31", "203.0.113.6"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
  };
  for (const auto& r : ranges)
    EXPECT_EQ(texts(ipv4_prefixes(test::ip(r.first).host_order(), test::ip(r.last).host_order())), r.want)
        << r.first << " " << r.last;
}

// Counts each entry, as no entry has an empty path. The descriptor that reads the directory is
// counted too, but equally in both calls, so comparing two counts is sound.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

TEST(DaemonFleetOff, WithoutAFleetLineNothingIsOpenedWrittenOrDone) {
  Member alone("h1", nullptr);
  write_secret(alone.layout.fleet_credentials, "h1 CHANGE-ME-h1");
  alone.config->fleet.host = "h1";  // a host name alone switches nothing on
  const size_t before = open_descriptors();
  alone.start();
  alone.block("198.51.100.7"_ip);
  alone.runner.reap();  // the block's command has ended, and its descriptors with it
  alone.fleet.step();
  pollfd fds[DaemonFleet::kMaxPollFds];
  EXPECT_FALSE(alone.fleet.on());
  EXPECT_EQ(alone.fleet.poll_fds(fds), 0u);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(std::filesystem::exists(alone.layout.remote_blocks));
  EXPECT_EQ(alone.fleet.counts().published, 0u);
}

TEST_F(DaemonFleetTest, PardonAndDistrustFromGravlokCtlReachTheMembers) {
  Member h1("h1", &engine), h2("h2", &engine);
  h1.start();
  h2.start();
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); }));
  h1.block("198.51.100.1"_ip);
  h1.block("198.51.100.2"_ip);
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.holds("198.51.100.1"_ip) && h2.holds("198.51.100.2"_ip); }));

  // The administrator's gravlok-ctl, with its own configuration and credentials.
  TempDir admin_dir;
  Layout admin = test::make_layout(admin_dir);
  write_file(admin.configuration, "FLEET " + engine.endpoint().text() + "\nFLEETHOST h1\nFLEETMAXTIME 600\n");
  write_secret(admin.fleet_admin_credentials, "gravlok-admin CHANGE-ME-admin");
  // Carries out one order as the tool would and returns its status. An order that succeeds must
  // also have written nothing to the error stream; for other statuses the text is not judged.
  const auto order = [&](FleetAdminOrder::Kind kind, const std::string& target) {
    std::ostringstream out, err;
    const int status = run_fleet_admin(admin, {kind, target}, std::time(nullptr), out, err);
    EXPECT_EQ(err.str(), status == kCtlSuccess ? "" : err.str());
    return status;
  };

  // A pardon lifts the block everywhere, the reporter's own too.
  ASSERT_EQ(order(FleetAdminOrder::Kind::pardon, "198.51.100.1"), kCtlSuccess);
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return !h2.holds("198.51.100.1"_ip) && !h1.holds("198.51.100.1"_ip); }));
  // The pardon names one address, so the other block from the same reporter stays.
  EXPECT_TRUE(h2.holds("198.51.100.2"_ip));
  // Distrust lifts what only that member supported; it is ignored until trusted.
  ASSERT_EQ(order(FleetAdminOrder::Kind::distrust, "h1"), kCtlSuccess);
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return !h2.holds("198.51.100.2"_ip); }));
  h1.block("198.51.100.3"_ip);
  run_until({&h1, &h2}, [&] { return h2.refused(Refusal::distrusted) > 0; });
  EXPECT_FALSE(h2.holds("198.51.100.3"_ip));
  ASSERT_EQ(order(FleetAdminOrder::Kind::trust, "h1"), kCtlSuccess);
  // Gives h2 time to take in the renewed trust before h1 publishes again; a block that arrived
  // first would still meet the distrust.
  run_until({&h1, &h2}, [] { return false; }, 300);
  h1.block("198.51.100.4"_ip);
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.holds("198.51.100.4"_ip); }));

  // What is not an order, and credentials anyone may read, go nowhere.
  EXPECT_EQ(order(FleetAdminOrder::Kind::pardon, "not-an-address"), kCtlUsage);
  EXPECT_EQ(order(FleetAdminOrder::Kind::distrust, "h*"), kCtlUsage);
  chmod(admin.fleet_admin_credentials.c_str(), 0644);
  EXPECT_EQ(order(FleetAdminOrder::Kind::trust, "h1"), kCtlRefused);
  // A host's own credentials cannot write the administrator's keys.
  write_secret(admin.fleet_admin_credentials, "h1 CHANGE-ME-h1");
  EXPECT_EQ(order(FleetAdminOrder::Kind::pardon, "198.51.100.4"), kCtlRefused);
  EXPECT_TRUE(h2.holds("198.51.100.4"_ip));
}

}  // namespace
}  // namespace gvk
