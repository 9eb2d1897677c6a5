// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gravlok/blacklist.h"
#include "support/addresses.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::ip;
using test::operator""_ip;

using test::make_layout;
using test::read_file;
using test::RecordingRunner;
using test::TempDir;
using test::write_file;
using Strings = std::vector<std::string>;

TimedAddress record(const char* address, int32_t seconds_left) {
  TimedAddress r{};
  // A test may fill all 16 bytes, leaving no NUL.
  std::memcpy(r.address, address, std::min(std::strlen(address), sizeof r.address));
  r.seconds_left = seconds_left;
  return r;
}

std::string bytes_of(const std::vector<TimedAddress>& records) {
  return {reinterpret_cast<const char*>(records.data()), records.size() * sizeof(TimedAddress)};
}

class BlacklistTest : public ::testing::Test {
 protected:
  BlacklistTest() {
    log.set_path(layout.activity_log.c_str());
    log.set_journal([this](const char* message) { journal.emplace_back(message); });
    runner.set_log(&log);
  }

  void store(const std::vector<TimedAddress>& records) { write_file(layout.blacklist, bytes_of(records)); }

  // The stored records as "address seconds", in file order.
  Strings stored() {
    const std::string bytes = read_file(layout.blacklist);
    EXPECT_EQ(bytes.size() % sizeof(TimedAddress), 0U);
    Strings out;
    for (size_t at = 0; at + sizeof(TimedAddress) <= bytes.size(); at += sizeof(TimedAddress)) {
      TimedAddress r;
      std::memcpy(&r, bytes.data() + at, sizeof r);
      out.push_back(std::string(r.address, strnlen(r.address, sizeof r.address)) + " " +
                    std::to_string(r.seconds_left));
    }
    return out;
  }


  std::string block(const char* address) const { return layout.block_ip + " " + address; }
  std::string unblock(const char* address) const { return layout.unblock_ip + " " + address + " &"; }

  TempDir dir;
  Layout layout = make_layout(dir);
  ActivityLog log;
  std::vector<std::string> journal;  // every line; how commands ended, there alone
  RecordingRunner runner;
  HostCache cache{layout.cache_root, [](const char*) { return std::string(); }};
  // The elapsed clock: age() lets one second go by and ages.
  std::chrono::seconds elapsed{100'000};
  ElapsedClock clock = [this] { return elapsed; };
  Blacklist blacklist{layout, log, runner, cache, clock};
  void age() {
    elapsed += std::chrono::seconds(1);
    blacklist.age_blacklist();
  }
};

TEST_F(BlacklistTest, StartUpWithoutFileCreatesItEmptyAndBlocksNothing) {
  blacklist.start_firewall();
  EXPECT_EQ(runner.commands, Strings{layout.init_fw});
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (Strings{"Firewall Defaults Initializing...", "Blocking 0 stored entries"}));
  struct stat st {};
  ASSERT_EQ(stat(layout.blacklist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(BlacklistTest, StartUpBlocksStoredEntriesInFileOrderAndWaitsForEach) {
  store({record("203.0.113.9", 17), record("198.51.100.7", 7200)});
  blacklist.start_firewall();
  EXPECT_EQ(runner.commands, (Strings{layout.init_fw, block("203.0.113.9"), block("198.51.100.7")}));
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (Strings{"Firewall Defaults Initializing...", "Blocking 2 stored entries", "Blocked 203.0.113.9",
                     "Blocked 198.51.100.7"}));
  EXPECT_EQ(stored(), (Strings{"203.0.113.9 17", "198.51.100.7 7200"})) << "start-up keeps the time left";
}

TEST_F(BlacklistTest, BlockRecordsRunsAndLogsOnce) {
  blacklist.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  blacklist.block_source("198.51.100.7"_ip, 4001, "192.0.2.10"_ip, 80);
  EXPECT_EQ(stored(), Strings{"198.51.100.7 7200"});
  EXPECT_EQ(runner.commands, Strings{block("198.51.100.7") + " &"});
  EXPECT_EQ(test::log_messages(layout.activity_log), Strings{"Blocked 198.51.100.7(4000) -> 192.0.2.10(23)"});
  EXPECT_EQ(blacklist.is_blacklisted("198.51.100.7"_ip), 1);
}

TEST_F(BlacklistTest, BlockLogsTheCachedHostName) {
  test::cache_names(layout.cache_root, {{"198.51.100.70", "not-this-one.example"}, {"198.51.100.7", "gw.example.net"}});
  blacklist.block_source("198.51.100.7"_ip, 0, "192.0.2.10"_ip, 0);
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (Strings{"Blocked 198.51.100.7(0) -> 192.0.2.10(0)", "        -> gw.example.net"}));
}

TEST_F(BlacklistTest, RecordIsStoredBeforeTheBlockCommandStarts) {
  struct ProbeSpawner final : Spawner {
    explicit ProbeSpawner(std::function<Strings()> look) : look_at_file(std::move(look)) {}
    int run_and_wait(const Command&) override { return 0; }
    [[nodiscard]] bool has_launcher() const override { return false; }
    std::optional<Route> start(CommandId, const Command&, Route) override {
      seen_at_start = look_at_file();
      return Route::direct;
    }
    void kill_command(CommandId) override {}
    bool collect_events(bool, bool, std::vector<CommandEvent>&) override { return false; }
    std::function<Strings()> look_at_file;
    Strings seen_at_start;
  } probe([this] { return stored(); });
  CommandRunner probe_runner(probe);
  Blacklist probed{layout, log, probe_runner, cache};
  probed.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  EXPECT_EQ(probe.seen_at_start, Strings{"198.51.100.7 7200"});
}

TEST_F(BlacklistTest, MembershipIsWholeAddress) {
  store({record("10.0.0.10", 5)});
  EXPECT_EQ(blacklist.is_blacklisted("10.0.0.1"_ip), 0);
  EXPECT_EQ(blacklist.is_blacklisted("10.0.0.100"_ip), 0);
  EXPECT_EQ(blacklist.is_blacklisted("10.0.0.10"_ip), 1);
}

struct AgeCase {
  const char* what;
  std::vector<TimedAddress> before;
  Strings after;
  Strings unblocked;
};

TEST_F(BlacklistTest, AgeingCountsDownAndMovesTheLastIntoEachHole) {
  const AgeCase cases[] = {
      {"P0 Q5 R3", {record("192.0.2.1", 0), record("192.0.2.2", 5), record("192.0.2.3", 3)},
       {"192.0.2.3 3", "192.0.2.2 4"}, {"192.0.2.1"}},
      {"P5 Q0", {record("192.0.2.1", 5), record("192.0.2.2", 0)}, {"192.0.2.1 4"}, {"192.0.2.2"}},
      {"P0 Q0 R0", {record("192.0.2.1", 0), record("192.0.2.2", 0), record("192.0.2.3", 0)},
       {"192.0.2.3 0"}, {"192.0.2.1", "192.0.2.2"}},
      {"R0 alone", {record("192.0.2.3", 0)}, {}, {"192.0.2.3"}},
      {"negative seconds", {record("192.0.2.4", -3), record("192.0.2.5", 1)}, {"192.0.2.5 1"}, {"192.0.2.4"}},
      {"empty file", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.before);
    runner.reap();  // as the loop does before each pass: the last case's commands have ended
    runner.commands.clear();
    std::filesystem::remove(layout.activity_log);
    // A new object per case: this one has never seen the file it is given.
    Blacklist fresh{layout, log, runner, cache, clock};
    fresh.age_blacklist();
    EXPECT_EQ(stored(), c.after);
    Strings want_commands, want_messages;
    for (const auto& a : c.unblocked) {
      want_commands.push_back(unblock(a.c_str()));
      want_messages.push_back("Unblocked " + a);
    }
    EXPECT_EQ(runner.commands, want_commands);
    EXPECT_EQ(test::log_messages(layout.activity_log), want_messages);
  }
}

TEST_F(BlacklistTest, BlockIsLiftedOnThe7201stPass) {
  blacklist.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  runner.reap();  // BlockIP has ended long before: an unblock never overtakes the block of its address
  runner.commands.clear();
  for (int pass = 1; pass <= 7200; ++pass) age();
  EXPECT_EQ(stored(), Strings{"198.51.100.7 0"});
  EXPECT_TRUE(runner.commands.empty());
  age();
  EXPECT_EQ(stored(), Strings{});
  EXPECT_EQ(runner.commands, Strings{unblock("198.51.100.7")});
  EXPECT_EQ(blacklist.is_blacklisted("198.51.100.7"_ip), 0);
}

TEST_F(BlacklistTest, DamagedRecordsNeverReachACommand) {
  // D1, D2 (16 bytes without NUL: cut short it would be a valid address), the
  // valid V, D3.
  store({record("1.2.3.4;reboot", 0), record("192.168.100.1005", 0), record("203.0.113.9", 0),
         record("999.1.1.1", 0)});

  blacklist.start_firewall();
  EXPECT_EQ(runner.commands, (Strings{layout.init_fw, block("203.0.113.9")}));
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (Strings{"Firewall Defaults Initializing...", "Blocking 4 stored entries", "Blocked 203.0.113.9",
                     "Skipped 3 damaged blacklist records"}));

  runner.commands.clear();
  std::filesystem::remove(layout.activity_log);
  // Records moved into a hole wait for the next pass: D1 and D2 go first, then
  // D3 (moved into D1's slot), then the valid one.
  for (int pass = 0; pass < 3; ++pass) age();
  EXPECT_EQ(stored(), Strings{});
  EXPECT_EQ(runner.commands, Strings{unblock("203.0.113.9")});
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (Strings{"Removed 2 damaged blacklist records", "Removed 1 damaged blacklist record",
                     "Unblocked 203.0.113.9"}));

  // A text like this never becomes an address, so never a record or a command.
  EXPECT_EQ(Ipv4Address::parse("1.2.3.4;reboot"), std::nullopt);
}


// A block the file cannot take (a directory in its place) is made once and
// remembered; the fact is logged at once and then at most once a minute; the
// block is stored as soon as the file can take it.
TEST_F(BlacklistTest, BlockThatCannotBeStoredIsMadeOnceAndStoredLater) {
  std::filesystem::create_directory(layout.blacklist);
  for (int datagram = 0; datagram < 5; ++datagram)
    blacklist.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  EXPECT_EQ(runner.commands, Strings{block("198.51.100.7") + " &"});
  EXPECT_EQ(blacklist.is_blacklisted("198.51.100.7"_ip), 1);

  const std::string trouble =
      "Cannot use " + layout.blacklist + ": not a regular file; records are kept in memory (1 not stored)";
  auto troubles = [&] {
    const Strings messages = test::log_messages(layout.activity_log);
    return std::count(messages.begin(), messages.end(), trouble);
  };
  for (int pass = 0; pass < 60; ++pass) age();
  EXPECT_EQ(troubles(), 1);
  age();
  EXPECT_EQ(troubles(), 2) << "again a minute later";

  std::filesystem::remove(layout.blacklist);
  age();
  EXPECT_EQ(stored(), Strings{"198.51.100.7 7138"});
  EXPECT_EQ(runner.commands, Strings{block("198.51.100.7") + " &"});
}

TEST_F(BlacklistTest, StartUpTellsOfABlacklistThatCannotBeWritten) {
  std::filesystem::create_directory(layout.blacklist);
  testing::internal::CaptureStderr();
  blacklist.start_firewall();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string trouble =
      "Cannot use " + layout.blacklist + ": not a regular file; records are kept in memory (0 not stored)";
  EXPECT_EQ(err, "gravlok: " + trouble + "\n");
  const Strings messages = test::log_messages(layout.activity_log);
  EXPECT_NE(std::find(messages.begin(), messages.end(), trouble), messages.end());
}

// At the limit a new block is still made: the block with the least time left
// is lifted early to give it room, and the fact is logged at most once a minute.
TEST_F(BlacklistTest, FullBlacklistLiftsTheLeastTimeLeftForANewBlock) {
  std::vector<TimedAddress> full;
  for (size_t i = 0; i < TimedAddressFile::kMaxRecords; ++i) {
    const std::string address = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                std::to_string(i & 255);
    full.push_back(record(address.c_str(), i == 300 ? 10 : 5000));
  }
  store(full);
  blacklist.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  blacklist.block_source("198.51.100.8"_ip, 4000, "192.0.2.10"_ip, 23);
  ASSERT_EQ(runner.commands.size(), 4u);
  EXPECT_EQ(runner.commands[0], unblock("10.0.1.44"));
  EXPECT_EQ(runner.commands[1], block("198.51.100.7") + " &");
  EXPECT_EQ(runner.commands[3], block("198.51.100.8") + " &");
  EXPECT_EQ(read_file(layout.blacklist).size(), TimedAddressFile::kMaxRecords * sizeof(TimedAddress));
  EXPECT_EQ(blacklist.is_blacklisted("198.51.100.7"_ip), 1);
  EXPECT_EQ(blacklist.is_blacklisted("10.0.1.44"_ip), 0);

  const std::string full_line = "Blacklist full (65536 records): 2 blocks with the least time left lifted early";
  age();
  Strings messages = test::log_messages(layout.activity_log);
  EXPECT_EQ(messages.back(), full_line);
  blacklist.block_source("198.51.100.9"_ip, 4000, "192.0.2.10"_ip, 23);
  for (int pass = 0; pass < 59; ++pass) age();
  messages = test::log_messages(layout.activity_log);
  auto is_full_line = [](const std::string& m) { return m.starts_with("Blacklist full"); };
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), is_full_line), 1);
  age();
  EXPECT_EQ(test::log_messages(layout.activity_log).back(),
            "Blacklist full (65536 records): 1 block with the least time left lifted early");
}

// A block lifted early at the limit is undone like an expired one: its
// UnBlockIP waits behind every block, never in the block queue, so a forged
// flood at the limit cannot make unblocks crowd out the blocks it asks for.
TEST_F(BlacklistTest, BlockLiftedAtTheLimitWaitsBehindBlocksLikeAnyUnblock) {
  std::vector<TimedAddress> full;
  for (size_t i = 0; i < TimedAddressFile::kMaxRecords; ++i)
    full.push_back(record(("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                           std::to_string(i & 255)).c_str(), 5000));
  store(full);
  runner.hold_commands();
  for (int i = 0; i < CommandRunner::kBlockSlots / 2; ++i)  // each lifts one: every slot taken
    blacklist.block_source(Ipv4Address::from_host_order(0xc6120000u + static_cast<uint32_t>(i)), 4000, "192.0.2.10"_ip, 23);
  blacklist.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  blacklist.block_source("203.0.113.7"_ip, 4000, "192.0.2.10"_ip, 23);
  EXPECT_EQ(runner.running_blocks(), CommandRunner::kBlockSlots);
  runner.commands.clear();
  for (int i = 0; i < 2; ++i) {
    runner.end_commands(1);
    runner.reap();
  }
  EXPECT_EQ(runner.commands, (Strings{block("198.51.100.7") + " &", block("203.0.113.7") + " &"}));
}

// A large file of random bytes: read up to the limit, a few lines in the log.
TEST_F(BlacklistTest, RandomBytesMakeAFewLinesAndNoCommand) {
  std::string noise(4 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  write_file(layout.blacklist, noise);
  blacklist.start_firewall();
  for (int pass = 0; pass < 3; ++pass) age();
  EXPECT_EQ(runner.commands, Strings{layout.init_fw});
  const Strings messages = test::log_messages(layout.activity_log);
  EXPECT_LE(messages.size(), 8u);
  EXPECT_EQ(messages[1], "Blocking 65536 stored entries");
  EXPECT_LE(read_file(layout.blacklist).size(), TimedAddressFile::kMaxRecords * sizeof(TimedAddress));
}


// Past kForegroundRenewals, stored blocks are renewed in the background once
// the daemon watches, a few each pass, in file order; one lifted meanwhile is
// not renewed.
TEST_F(BlacklistTest, LongBlacklistHasTheRestRenewedInTheBackground) {
  std::vector<TimedAddress> records;
  auto address_of = [](size_t i) {
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
  };
  const size_t total = kForegroundRenewals + kRenewalsPerPass + 2;
  for (size_t i = 0; i < total; ++i) records.push_back(record(address_of(i).c_str(), i == total - 1 ? 0 : 99));
  store(records);
  blacklist.start_firewall();
  ASSERT_EQ(runner.commands.size(), kForegroundRenewals + 1);
  EXPECT_EQ(runner.commands.back(), block(address_of(kForegroundRenewals - 1).c_str()));
  EXPECT_EQ(test::log_messages(layout.activity_log).back(), "Renewing 18 more stored entries in the background");

  runner.commands.clear();
  age();  // the last record expires in this pass
  ASSERT_EQ(runner.commands.size(), kRenewalsPerPass + 1);
  EXPECT_EQ(runner.commands[0], unblock(address_of(total - 1).c_str()));
  EXPECT_EQ(runner.commands[1], block(address_of(kForegroundRenewals).c_str()) + " &");
  runner.commands.clear();
  runner.reap();
  age();
  EXPECT_EQ(runner.commands, Strings{block(address_of(total - 2).c_str()) + " &"}) << "the lifted one is not renewed";
  EXPECT_EQ(test::log_messages(layout.activity_log).back(), "Renewed 17 stored entries in the background");
}

// The administrator's word at the blacklist's limit, on a source already
// blocked, and on one the blacklist does not hold (the firewall may).
TEST_F(BlacklistTest, AdministratorsBlockTakesASlotAtTheLimitAndUnblockAlwaysReachesTheFirewall) {
  std::vector<TimedAddress> full;
  for (size_t i = 0; i < TimedAddressFile::kMaxRecords; ++i)
    full.push_back(record(("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                           std::to_string(i & 255)).c_str(), i == 7 ? 10 : 5000));
  store(full);
  EXPECT_TRUE(blacklist.block_by_administrator("198.51.100.7"_ip));
  EXPECT_EQ(blacklist.is_blacklisted("198.51.100.7"_ip), 1) << "recorded, so listed, unblockable and kept";
  EXPECT_EQ(blacklist.is_blacklisted("10.0.0.7"_ip), 0);
  EXPECT_EQ(runner.commands, (Strings{unblock("10.0.0.7"), block("198.51.100.7") + " &"}));

  runner.reap();
  runner.commands.clear();
  EXPECT_FALSE(blacklist.block_by_administrator("198.51.100.7"_ip));
  EXPECT_TRUE(runner.commands.empty()) << "BlockIP is never run again for a blacklisted source";

  EXPECT_FALSE(blacklist.unblock_by_administrator("203.0.113.5"_ip));
  EXPECT_EQ(runner.commands, Strings{unblock("203.0.113.5")});
  EXPECT_TRUE(blacklist.unblock_by_administrator("198.51.100.7"_ip));
  EXPECT_EQ(runner.commands.back(), unblock("198.51.100.7"));
  EXPECT_EQ(test::log_messages(layout.activity_log).back(), "Unblocked 198.51.100.7 by the administrator");
}

// Records age by the time that went by, however few passes saw it: a daemon
// stopped for 20 s finds its blocks 20 s shorter, never longer than the
// firewall's entries.
TEST_F(BlacklistTest, AgeingCountsElapsedTimeNotPasses) {
  blacklist.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  runner.reap();
  age();
  EXPECT_EQ(stored(), Strings{"198.51.100.7 7199"});
  elapsed += std::chrono::seconds(20);
  age();
  EXPECT_EQ(stored(), Strings{"198.51.100.7 7178"});
  elapsed += std::chrono::seconds(7178);
  blacklist.age_blacklist();
  EXPECT_EQ(stored(), Strings{"198.51.100.7 0"});
  elapsed += std::chrono::hours(5);
  blacklist.age_blacklist();
  EXPECT_EQ(stored(), Strings{});
  EXPECT_EQ(runner.commands.back(), unblock("198.51.100.7"));
}

TEST_F(BlacklistTest, EachBlockKnowsWhereItCameFrom) {
  store({record("203.0.113.9", 17)});
  blacklist.block_source("198.51.100.1"_ip, 4000, "192.0.2.10"_ip, 23, Origin::of_rule(Origin::Rule::blocked_port, 23));
  blacklist.block_source("198.51.100.2"_ip, 4000, "192.0.2.10"_ip, 5555, Origin::of_rule(Origin::Rule::high_port, 5555));
  blacklist.block_source("198.51.100.3"_ip, 0, "192.0.2.10"_ip, 0, Origin::of_rule(Origin::Rule::icmp_host, 0));
  blacklist.block_source("198.51.100.4"_ip, 1, "192.0.2.10"_ip, 2, Origin::of_rule(Origin::Rule::host_patterns, 0));
  blacklist.block_by_administrator("198.51.100.5"_ip);
  const std::pair<const char*, const char*> want[] = {
      {"203.0.113.9", "start-up"},   {"198.51.100.1", "BP port 23"},   {"198.51.100.2", "high port 5555"},
      {"198.51.100.3", "ICMP host"}, {"198.51.100.4", "host pattern"}, {"198.51.100.5", "administrator"},
  };
  for (const auto& [address, origin] : want) EXPECT_EQ(blacklist.origin_text_of(test::ip(address)), origin) << address;
  const std::vector<Block> blocks = blacklist.blocks();
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0].ends, elapsed + std::chrono::seconds(17));
  EXPECT_EQ(blocks[2].ends, elapsed + kBlockTime);
  EXPECT_EQ(blocks[2].origin, Origin::of_rule(Origin::Rule::high_port, 5555));
}

TEST_F(BlacklistTest, EveryChangeOfABlockIsOneEventForAListener) {
  std::vector<std::pair<BlockChange, std::string>> events;
  blacklist.set_listener([&](const BlockEvent& e) { events.emplace_back(e.change, e.block.key.text().c_str()); });
  store({record("203.0.113.9", 0)});
  blacklist.start_firewall();
  blacklist.block_source("198.51.100.1"_ip, 4000, "192.0.2.10"_ip, 23);
  blacklist.block_by_administrator("198.51.100.2"_ip);
  blacklist.unblock_by_administrator("198.51.100.2"_ip);
  age();
  age();
  EXPECT_EQ(events, (std::vector<std::pair<BlockChange, std::string>>{{BlockChange::renewed, "203.0.113.9"},
                                                                      {BlockChange::made, "198.51.100.1"},
                                                                      {BlockChange::made, "198.51.100.2"},
                                                                      {BlockChange::lifted, "198.51.100.2"},
                                                                      {BlockChange::expired, "203.0.113.9"}}));
}

// A storm's lines are summed once a minute; the first ones stay single lines.
TEST_F(BlacklistTest, BlockLinesAboveTheRateOfAnyScanAreSummedOnceAMinute) {
  const int storm = kSingleLinesPerMinute + 50;
  for (int i = 0; i < storm; ++i)
    blacklist.block_source(Ipv4Address::from_host_order(0xc6120000u + static_cast<uint32_t>(i)), 1, "192.0.2.10"_ip, 23);
  auto blocked_lines = [&] {
    const Strings messages = test::log_messages(layout.activity_log);
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.starts_with("Blocked 198."); });
  };
  EXPECT_EQ(blocked_lines(), kSingleLinesPerMinute);
  for (int pass = 0; pass < 59; ++pass) age();
  EXPECT_EQ(test::log_messages(layout.activity_log).size(), static_cast<size_t>(kSingleLinesPerMinute));
  age();
  EXPECT_EQ(test::log_messages(layout.activity_log).back(), "Blocked 50 more and unblocked 0 more sources in the last minute");
  blacklist.block_source("203.0.113.1"_ip, 1, "192.0.2.10"_ip, 23);
  EXPECT_EQ(test::log_messages(layout.activity_log).back(), "Blocked 203.0.113.1(1) -> 192.0.2.10(23)") << "a new minute";
}

// A BlockIP that fails is told (in the journal: the activity log has never
// had a line for it) and counted; its record stays for the next start-up or
// RestoreFW to put back.
TEST_F(BlacklistTest, FailingBlockIsToldCountedAndKept) {
  runner.exit_status[layout.block_ip] = 1 << 8;
  blacklist.block_source("198.51.100.7"_ip, 4000, "192.0.2.10"_ip, 23);
  runner.reap();
  runner.reap();
  EXPECT_EQ(blacklist.command_failures().blocks, 1u);
  EXPECT_EQ(journal.back(),
            "Failed: 1 run of " + layout.block_ip + " (last: " + layout.block_ip + " 198.51.100.7: exit status 1)");
  EXPECT_EQ(test::log_messages(layout.activity_log).back(), "Blocked 198.51.100.7(4000) -> 192.0.2.10(23)");
  EXPECT_EQ(blacklist.is_blacklisted("198.51.100.7"_ip), 1);
}

// The firewall's check: skipped silently when not installed; its exit status
// says what it found, and only a status other than its answers is a failure.
TEST_F(BlacklistTest, FirewallCheckRunsWhenInstalledAndItsStatusIsKept) {
  blacklist.check_firewall();
  EXPECT_TRUE(runner.commands.empty());
  test::write_file(layout.check_fw, "#!/bin/sh\n");
  chmod(layout.check_fw.c_str(), 0700);
  struct Case { int exit_code; uint64_t restored, rebuilt, failed; bool missing; };
  const Case cases[] = {{0, 0, 0, 0, false}, {10, 1, 0, 0, false}, {11, 1, 1, 0, true}, {3, 1, 1, 1, true},
                        {1, 1, 1, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    runner.exit_status[layout.check_fw] = c.exit_code << 8;
    blacklist.check_firewall();
    EXPECT_EQ(runner.commands.back(), layout.check_fw + " &");
    runner.reap();
    EXPECT_EQ(blacklist.firewall_check().restored, c.restored);
    EXPECT_EQ(blacklist.firewall_check().rebuilt, c.rebuilt);
    EXPECT_EQ(blacklist.firewall_check().failed, c.failed);
    EXPECT_EQ(blacklist.firewall_check().table_missing_at.has_value(), c.missing);
    EXPECT_EQ(blacklist.command_failures().exclusive, c.failed);
  }
}

// A check due while an unblock runs waits for it, and starts at the next
// ageing pass instead of a minute later.
TEST_F(BlacklistTest, FirewallCheckThatCouldNotStartIsTriedAtTheNextPass) {
  test::write_file(layout.check_fw, "#!/bin/sh\n");
  chmod(layout.check_fw.c_str(), 0700);
  auto checks = [&] { return std::count(runner.commands.begin(), runner.commands.end(), layout.check_fw + " &"); };
  ASSERT_TRUE(blacklist.block_by_administrator("198.51.100.7"_ip));
  runner.reap();
  ASSERT_TRUE(blacklist.unblock_by_administrator("198.51.100.7"_ip));  // its UnBlockIP runs until reaped
  blacklist.check_firewall();
  EXPECT_EQ(checks(), 0);
  blacklist.age_blacklist();
  EXPECT_EQ(checks(), 0) << "the unblock still runs";
  runner.reap();
  blacklist.age_blacklist();
  EXPECT_EQ(checks(), 1);
  runner.reap();
  blacklist.age_blacklist();
  EXPECT_EQ(checks(), 1) << "once per minute's turn";
}

}  // namespace
}  // namespace gvk
