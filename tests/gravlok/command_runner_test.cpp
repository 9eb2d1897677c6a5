// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/command_runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace gvk {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::set<std::string> lines_of(const std::string& path) {
  std::set<std::string> set;
  std::istringstream in(test::read_file(path));
  for (std::string line; std::getline(in, line);) set.insert(line);
  return set;
}

void make_script(const std::string& path, const std::string& text) {
  test::write_file(path, text);
  chmod(path.c_str(), 0700);
}

// Each test runs twice: commands started in-process, and through the launcher.
class SpawnRunnerTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    make_script(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >>" + out + "\n");
    log.set_path(log_path.c_str());
    log.set_journal([this](const char* message) { journal.emplace_back(message); });
    runner.set_log(&log);
    if (GetParam()) {
      ASSERT_TRUE(spawner.start_launcher());
    }
  }
  // Waits for every command to end: those of the launcher show on its
  // descriptor, those started here as ended children.
  void reap_all() {
    for (int round = 0; round < 10'000 && (runner.running() > 0 || runner.has_queued()); ++round) {
      pollfd ended{runner.notify_fd(), POLLIN, 0};
      poll(&ended, 1, 1);
      runner.reap();
    }
    EXPECT_EQ(runner.running(), 0);
  }

  test::TempDir dir;
  std::string script = dir / "record";
  std::string out = dir / "out";
  std::string log_path = dir / "activity";
  ActivityLog log;
  Strings journal;  // every line; how commands ended, there alone
  std::chrono::steady_clock::time_point now{};
  ProcessSpawner spawner;
  CommandRunner runner{spawner, [this] { return now; }};
};

TEST_P(SpawnRunnerTest, ArgumentReachesTheProgramAsOneWordWithoutAShell) {
  // A script with "#!" and one without it (which /bin/sh runs, as system() would).
  const std::string bare = dir / "bare";
  make_script(bare, "printf 'bare %s|%s\\n' \"$#\" \"$1\" >>" + out + "\n");
  const std::string hostile = "1.2.3.4; touch " + (dir / "pwned");
  EXPECT_TRUE(runner.try_run_in_background({script, hostile}));
  runner.run_in_background({script, ""}, CommandKind::block);
  runner.run_in_background({bare, hostile}, CommandKind::block);
  runner.run_and_wait({bare, "10.0.0.1"});
  reap_all();
  EXPECT_EQ(lines_of(out), (std::set<std::string>{"1|" + hostile, "0|", "bare 1|" + hostile, "bare 1|10.0.0.1"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_EQ(test::read_file(log_path), "");
}

TEST_P(SpawnRunnerTest, EachBudgetBoundsItsOwnKind) {
  std::set<std::string> want;
  for (int i = 0; i < CommandRunner::kResolverSlots; ++i) {
    EXPECT_TRUE(runner.try_run_in_background({script, "r" + std::to_string(i)}));
    want.insert("1|r" + std::to_string(i));
  }
  EXPECT_FALSE(runner.try_run_in_background({script, "refused"}));
  for (int i = 0; i < CommandRunner::kBlockSlots + 6; ++i) {
    runner.run_in_background({script, std::to_string(i)}, CommandKind::block);
    want.insert("1|" + std::to_string(i));
  }
  // Here every start has begun at once; the launcher is handed only a few
  // ahead of those it has begun, the rest wait in order.
  const int handed = GetParam() ? CommandRunner::kLauncherAhead : CommandRunner::kBlockSlots;
  EXPECT_EQ(runner.running(), handed + CommandRunner::kResolverSlots);
  EXPECT_EQ(runner.queued(), static_cast<size_t>(CommandRunner::kBlockSlots + 6 - handed));
  reap_all();
  EXPECT_EQ(lines_of(out), want);
  EXPECT_TRUE(runner.has_free_slot());
}

TEST_P(SpawnRunnerTest, ProgramThatCannotStartFreesItsSlotAndIsReportedOncePerInterval) {
  const std::string absent = dir / "absent";
  runner.run_in_background({absent, "1.2.3.4"}, CommandKind::block);
  runner.try_run_in_background({absent, "1.2.3.5"});
  reap_all();
  runner.run_in_background({absent, "1.2.3.6"}, CommandKind::block);
  reap_all();
  EXPECT_EQ(journal, Strings{"Cannot start " + absent + ": No such file or directory"});
  EXPECT_EQ(test::read_file(log_path), "");
  now += CommandRunner::kReportInterval;
  runner.run_in_background({absent, "1.2.3.7"}, CommandKind::block);
  reap_all();
  EXPECT_EQ(journal.size(), 2u);
  runner.run_and_wait({absent, ""});  // returns, waits for nothing
}

TEST_P(SpawnRunnerTest, CommandPastItsDeadlineIsKilledWithItsProcessGroup) {
  const std::string hang = dir / "hang", child = dir / "child";
  make_script(hang, "#!/bin/sh\nsleep 300 &\necho $! >" + child + "\nexec sleep 300\n");
  runner.run_in_background({hang, "192.0.2.20"}, CommandKind::block);
  for (int round = 0; round < 5'000 && !std::filesystem::exists(child); ++round) {
    runner.reap();
    usleep(1000);
  }
  std::string child_pid;
  for (int round = 0; round < 5'000 && child_pid.find('\n') == std::string::npos; ++round) {
    child_pid = test::read_file(child);
    usleep(1000);
  }
  const pid_t grandchild = std::stoi(child_pid);
  now += CommandRunner::kDeadline - 1s;
  runner.reap();
  EXPECT_EQ(runner.running(), 1);
  EXPECT_EQ(test::read_file(log_path), "");
  now += 1s;
  reap_all();
  EXPECT_EQ(journal, Strings{"Killed " + hang + " 192.0.2.20 after 60 seconds"});
  EXPECT_EQ(test::read_file(log_path), "");
  // The script's own child went with it: gone, or a zombie its new parent has yet to reap.
  bool child_gone = false;
  for (int round = 0; round < 5'000 && !child_gone; ++round) {
    const std::string stat = test::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    child_gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!child_gone) usleep(1000);
  }
  EXPECT_TRUE(child_gone);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndLauncher, SpawnRunnerTest, testing::Bool());

TEST(SpawnRunnerLauncher, CommandsStillRunWhenTheLauncherIsGone) {
  test::TempDir dir;
  const std::string script = dir / "record", out = dir / "out";
  make_script(script, "#!/bin/sh\necho \"$1\" >>" + out + "\n");
  SpawnRunner runner;
  ASSERT_TRUE(runner.start_launcher());
  kill(runner.launcher_pid(), SIGKILL);
  waitpid(runner.launcher_pid(), nullptr, 0);
  runner.run_in_background({script, "192.0.2.1"}, CommandKind::block);  // the lost launcher is noticed here
  runner.try_run_in_background({script, "192.0.2.2"});
  while (runner.running() > 0) {
    siginfo_t info{};
    waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    runner.reap();
  }
  EXPECT_EQ(lines_of(out), (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

// The policy alone, over a spawner that only records how each command
// started and reports what the test says happened.
class FakeSpawner final : public Spawner {
 public:
  int run_and_wait(const Command& command) override {
    started.push_back("wait " + command.argument);
    return 0;
  }
  [[nodiscard]] bool has_launcher() const override { return launcher; }
  std::optional<Route> start(CommandId id, const Command& command, Route route) override {
    const Route took = route == Route::launcher && launcher ? Route::launcher : Route::direct;
    started.push_back((took == Route::launcher ? "launcher " : "direct ") + command.argument);
    ids[command.argument] = id;
    if (took == Route::launcher && begins) next_events.push_back({CommandEvent::Kind::started, id, 0});
    return took;
  }
  void kill_command(CommandId id) override { killed.push_back(id); }
  bool collect_events(bool, bool, std::vector<CommandEvent>& out) override {
    out.insert(out.end(), next_events.begin(), next_events.end());
    next_events.clear();
    return std::exchange(lose, false);
  }
  void end(const std::string& argument, int wait_status = 0) {
    next_events.push_back({CommandEvent::Kind::ended, ids.at(argument), wait_status});
  }

  bool launcher = true;
  bool begins = true;  // the launcher says each has begun, at the next collect
  bool lose = false;
  Strings started;
  std::map<std::string, CommandId> ids;
  std::vector<CommandId> killed;
  std::vector<CommandEvent> next_events;
};

class CommandScheduler : public testing::Test {
 protected:
  void SetUp() override {
    log.set_path(log_path.c_str());
    log.set_journal([this](const char* message) { journal.emplace_back(message); });
    runner.set_log(&log);
  }
  // Every block slot taken, each start begun before the next is decided.
  void fill_blocks(const std::string& prefix) {
    for (int i = 0; i < CommandRunner::kBlockSlots; ++i) {
      runner.run_in_background({"BlockIP", prefix + std::to_string(i)}, CommandKind::block);
      runner.reap();
    }
  }
  // Every line, the activity log's and those of the journal alone (how
  // commands ended), in order.
  Strings messages() { return journal; }
  // The activity log's alone.
  Strings activity() { return test::log_messages(log_path); }

  test::TempDir dir;
  std::string log_path = dir / "activity";
  ActivityLog log;
  Strings journal;
  std::chrono::steady_clock::time_point now{};
  FakeSpawner spawner;
  CommandRunner runner{spawner, [this] { return now; }};
};

// A firewall command that ended badly is counted by its kind and told once
// at once, then at most once a minute per program with the count since.
TEST_F(CommandScheduler, FailedFirewallCommandsAreCountedAndToldOnceAMinuteWithACount) {
  struct End { const char* program; const char* argument; CommandKind kind; int wait_status; };
  const End ends[] = {
      {"BlockIP", "192.0.2.1", CommandKind::block, 1 << 8},
      {"BlockIP", "192.0.2.2", CommandKind::block, SIGKILL},
      {"BlockIP", "192.0.2.3", CommandKind::block, 0},
      {"UnBlockIP", "192.0.2.4", CommandKind::unblock, 2 << 8},
  };
  for (const End& e : ends) {
    runner.run_in_background({e.program, e.argument}, e.kind);
    runner.reap();
    spawner.end(e.argument, e.wait_status);
    runner.reap();
  }
  EXPECT_EQ(runner.failures().blocks, 2u);
  EXPECT_EQ(runner.failures().unblocks, 1u);
  EXPECT_EQ(messages(), (Strings{"Failed: 1 run of BlockIP (last: BlockIP 192.0.2.1: exit status 1)",
                                 "Failed: 1 run of UnBlockIP (last: UnBlockIP 192.0.2.4: exit status 2)"}));
  now += CommandRunner::kReportInterval;
  runner.reap();
  EXPECT_EQ(messages().back(), "Failed: 1 run of BlockIP (last: BlockIP 192.0.2.2: killed by signal 9)");
  now += CommandRunner::kReportInterval;
  runner.reap();
  EXPECT_EQ(messages().size(), 3u) << "nothing more failed";
  EXPECT_TRUE(activity().empty()) << "the activity log has no line for how a command ended";
}

// The end of every firewall command reaches the owner with its status.
TEST_F(CommandScheduler, EveryFirewallCommandEndReachesTheOwnerWithItsStatus) {
  std::vector<std::pair<std::string, int>> seen;
  runner.set_on_end([&](const CommandEnd& end) { seen.emplace_back(end.command.argument, end.wait_status); });
  runner.run_in_background({"BlockIP", "192.0.2.1"}, CommandKind::block);
  EXPECT_TRUE(runner.try_run_in_background({"resolver", "r"}));
  runner.reap();
  spawner.end("192.0.2.1", 1 << 8);
  spawner.end("r");
  runner.reap();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"192.0.2.1", 1 << 8}})) << "resolvers are not told";
}

// The firewall check never runs beside an unblock: it could bring back the
// entry the unblock removes.
TEST_F(CommandScheduler, ExclusiveCommandNeverRunsBesideAnUnblock) {
  runner.run_in_background({"UnBlockIP", "192.0.2.1"}, CommandKind::unblock);
  EXPECT_FALSE(runner.try_run_exclusive({"CheckFW", ""})) << "an unblock runs";
  runner.reap();
  spawner.end("192.0.2.1");
  runner.reap();
  EXPECT_TRUE(runner.try_run_exclusive({"CheckFW", ""}));
  EXPECT_FALSE(runner.try_run_exclusive({"CheckFW", ""})) << "one at a time";
  runner.run_in_background({"UnBlockIP", "192.0.2.2"}, CommandKind::unblock);
  runner.run_in_background({"BlockIP", "192.0.2.3"}, CommandKind::block);
  runner.reap();
  EXPECT_EQ(spawner.started, (Strings{"launcher 192.0.2.1", "launcher ", "launcher 192.0.2.3"}))
      << "blocks go on; the unblock waits for the check";
  spawner.end("");
  runner.reap();
  EXPECT_EQ(spawner.started.back(), "launcher 192.0.2.2");
}

// A full unblock queue loses no unblock: its entries, and every unblock
// decided until the step starts, give way to one reconciling step, which
// waits for the unblocks already running.
TEST_F(CommandScheduler, FullUnblockQueueBecomesOneReconcilingStep) {
  runner.set_reconcile_command({"InitFW", "reconcile"});
  fill_blocks("running");
  runner.run_in_background({"UnBlockIP", "192.0.2.1"}, CommandKind::unblock);
  for (size_t i = 0; i < CommandRunner::kMaxQueuedUnblocks; ++i)
    runner.run_in_background({"UnBlockIP", "u" + std::to_string(i)}, CommandKind::unblock);
  EXPECT_EQ(runner.queued(), 1u) << "one step stands for them all";
  runner.run_in_background({"UnBlockIP", "later"}, CommandKind::unblock);
  EXPECT_EQ(runner.queued(), 1u);
  EXPECT_EQ(runner.failures().reconciles, 1u);
  for (int i = 0; i < CommandRunner::kBlockSlots; ++i) spawner.end("running" + std::to_string(i));
  runner.reap();
  EXPECT_EQ(spawner.started.back(), "launcher reconcile");
  EXPECT_EQ(runner.queued(), 0u);
  EXPECT_EQ(messages(),
            Strings{"Unblock queue full: 8192 waiting commands left to one setting of the firewall from the blacklist"});
}

TEST_F(CommandScheduler, BlocksGoToTheLauncherAtOnceResolversAtTheNextPass) {
  EXPECT_TRUE(runner.try_run_in_background({"resolver", "r"}));
  runner.run_in_background({"block", "b"}, CommandKind::block);
  EXPECT_EQ(spawner.started, Strings{"launcher b"});
  EXPECT_EQ(runner.running(), 2);  // the resolver waiting for the launcher holds its slot
  runner.reap();
  EXPECT_EQ(spawner.started, (Strings{"launcher b", "launcher r"}));

  spawner.launcher = false;  // without a launcher, both start here at once
  EXPECT_TRUE(runner.try_run_in_background({"resolver", "r2"}));
  runner.run_in_background({"block", "b2"}, CommandKind::block);
  EXPECT_EQ(spawner.started, (Strings{"launcher b", "launcher r", "direct r2", "direct b2"}));
}

TEST_F(CommandScheduler, ResolversNeverTakeABlockSlotNorBlocksAResolverSlot) {
  struct Step { const char* what; int resolvers; int blocks; size_t started; bool resolver_accepted; size_t queued; };
  const Step steps[] = {
      {"every resolver slot taken", CommandRunner::kResolverSlots, 0, 0, false, 0},
      {"blocks still start at once", 0, CommandRunner::kBlockSlots, CommandRunner::kBlockSlots, false, 0},
      {"a block beyond its budget waits", 0, 1, 0, false, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < s.resolvers; ++i) runner.try_run_in_background({"resolver", "r" + std::to_string(i)});
    runner.reap();
    const size_t before = spawner.started.size();
    for (int i = 0; i < s.blocks; ++i) {
      runner.run_in_background({"BlockIP", std::string(s.what) + std::to_string(i)}, CommandKind::block);
      runner.reap();
    }
    EXPECT_EQ(spawner.started.size() - before, s.started);
    EXPECT_EQ(runner.try_run_in_background({"resolver", "more"}), s.resolver_accepted);
    EXPECT_EQ(runner.queued(), s.queued);
  }
  // A resolver ending frees a resolver slot; the waiting block still waits for a block slot.
  runner.reap();
  spawner.end("r0");
  runner.reap();
  EXPECT_TRUE(runner.has_free_slot());
  EXPECT_EQ(runner.queued(), 1u);
  spawner.end("blocks still start at once0");
  runner.reap();
  EXPECT_EQ(runner.queued(), 0u);
  EXPECT_EQ(spawner.started.back(), "launcher a block beyond its budget waits0");
}

TEST_F(CommandScheduler, FullBlockQueueDropsTheOldestWaitingStartAndSaysSoOnceAMinute) {
  fill_blocks("running");
  const int extra = 5;
  for (size_t i = 0; i < CommandRunner::kMaxQueuedBlocks + extra; ++i)
    runner.run_in_background({"BlockIP", "q" + std::to_string(i)}, CommandKind::block);
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);
  runner.reap();
  EXPECT_EQ(messages(), Strings{"Command queue full: dropped the start of 5 blocks and 0 unblocks, oldest first"});
  runner.run_in_background({"BlockIP", "newest"}, CommandKind::block);  // one more drop, told with the next line
  now += CommandRunner::kReportInterval - 1s;
  runner.reap();
  EXPECT_EQ(messages().size(), 1u);
  // The first slot to free takes the oldest start still waiting: the newest ones all stay.
  spawner.end("running0");
  runner.reap();
  EXPECT_EQ(spawner.started.back(), "launcher q" + std::to_string(extra + 1));
  now += 1s;
  runner.reap();
  EXPECT_EQ(messages().back(), "Command queue full: dropped the start of 1 blocks and 0 unblocks, oldest first");
}

TEST_F(CommandScheduler, NetworksTakeTurnsSoAFloodFromSomeCannotHoldBackAnother) {
  fill_blocks("192.0.2.");  // every block slot taken
  auto forged = [this](int first, int count) {
    for (int i = first; i < first + count; ++i)
      runner.run_in_background({"BlockIP", "198.18." + std::to_string(i % 4) + "." + std::to_string(i / 4)}, CommandKind::block);
  };
  forged(0, 400);
  runner.run_in_background({"BlockIP", "203.0.113.9"}, CommandKind::block);  // the real scanner, amid the storm
  forged(400, 400);
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);
  spawner.started.clear();
  for (int i = 0; i < 5; ++i) {
    spawner.end("192.0.2." + std::to_string(i));
    runner.reap();
  }
  // Four forged networks and the scanner's: its turn comes within five starts.
  ASSERT_EQ(spawner.started.size(), 5u);
  EXPECT_NE(std::find(spawner.started.begin(), spawner.started.end(), "launcher 203.0.113.9"), spawner.started.end());
}

// Forged sources from everywhere: one per /24 network, so networks taking
// turns cannot tell them from a real scanner.
std::string spread_source(size_t i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; }

TEST_F(CommandScheduler, SourceThatKeepsOffendingWhileItsBlockWaitsStartsAheadOfAForgedStorm) {
  fill_blocks("192.0.2.");
  const Ipv4Address scanner = *Ipv4Address::parse("203.0.113.9");
  runner.run_in_background({"BlockIP", "203.0.113.9"}, CommandKind::block);  // the real scanner's first probe
  for (size_t i = 0; i < CommandRunner::kMaxQueuedBlocks; ++i) runner.run_in_background({"BlockIP", spread_source(i)}, CommandKind::block);
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);  // the scanner's start, the oldest, went

  // Its next probes, milliseconds apart: queued again, then ahead of everything.
  for (int probe = 0; probe < 3; ++probe) {
    now += 5ms;
    runner.note_offence(scanner);
  }
  runner.note_offence(*Ipv4Address::parse("198.51.100.1"));  // never blocked: nothing to do
  spawner.started.clear();
  spawner.end("192.0.2.0");
  runner.reap();
  EXPECT_EQ(spawner.started, Strings{"launcher 203.0.113.9"});
  runner.note_offence(scanner);  // started: nothing more to do
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);
}

TEST_F(CommandScheduler, DroppedStartOfASourceSeenAgainLaterIsQueuedAgainInTurnUntilAnUnblockDecidesIt) {
  fill_blocks("192.0.2.");
  for (size_t i = 0; i <= CommandRunner::kMaxQueuedBlocks; ++i) runner.run_in_background({"BlockIP", spread_source(i)}, CommandKind::block);
  const Ipv4Address first = *Ipv4Address::parse(spread_source(0));  // dropped
  now += CommandRunner::kPersistence;
  runner.note_offence(first);  // a forged address comes round again: back in the queue, last in turn
  now += CommandRunner::kPersistence;
  runner.note_offence(first);  // waiting already: counted, not queued twice
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);
  spawner.started.clear();
  spawner.end("192.0.2.0");
  runner.reap();
  EXPECT_EQ(spawner.started, Strings{"launcher " + spread_source(2)});  // 1 went for first's return

  const Ipv4Address second = *Ipv4Address::parse(spread_source(1));
  runner.run_in_background({"UnBlockIP", spread_source(1)}, CommandKind::unblock);  // its record expired
  runner.note_offence(second);
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);  // 127 blocks and the unblock; no block came back
}

TEST_F(CommandScheduler, PastItsLimitTheOldestDroppedStartIsForgotten) {
  fill_blocks("192.0.2.");
  const size_t count = CommandRunner::kMaxPendingBlocks + CommandRunner::kMaxQueuedBlocks + 10;
  for (size_t i = 0; i < count; ++i) runner.run_in_background({"BlockIP", spread_source(i)}, CommandKind::block);
  now += CommandRunner::kPersistence;
  runner.note_offence(*Ipv4Address::parse(spread_source(9)));  // among the ten oldest: forgotten
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);
  spawner.started.clear();
  const std::string newest_dropped = spread_source(count - CommandRunner::kMaxQueuedBlocks - 1);
  runner.note_offence(*Ipv4Address::parse(newest_dropped));  // still remembered: queued again, persistent
  runner.note_offence(*Ipv4Address::parse(newest_dropped));
  spawner.end("192.0.2.0");
  runner.reap();
  EXPECT_EQ(spawner.started, Strings{"launcher " + newest_dropped});
}

TEST_F(CommandScheduler, FullPersistentQueueDropsTheBlockWithFewestOffences) {
  fill_blocks("192.0.2.");
  const size_t count = CommandRunner::kMaxQueuedBlocks + 1;
  for (size_t i = 0; i < count; ++i) {
    runner.run_in_background({"BlockIP", spread_source(i)}, CommandKind::block);
    // Each offends again at once, source i (i + 1) times in all.
    for (size_t k = 0; k < i + 1; ++k) runner.note_offence(*Ipv4Address::parse(spread_source(i)));
  }
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks);
  spawner.started.clear();
  for (int i = 0; i < 2; ++i) {
    spawner.end("192.0.2." + std::to_string(i));
    runner.reap();
  }
  // Most offences first; source 0, with the fewest, was the one dropped.
  EXPECT_EQ(spawner.started, (Strings{"launcher " + spread_source(count - 1), "launcher " + spread_source(count - 2)}));
  runner.note_offence(*Ipv4Address::parse(spread_source(0)));  // and it comes back when it offends again
  EXPECT_EQ(runner.queued(), CommandRunner::kMaxQueuedBlocks - 1);
}

TEST_F(CommandScheduler, WaitingBlocksGoBeforeWaitingUnblocksButNeverBeforeAnUnblockOfTheirAddress) {
  fill_blocks("running");
  runner.run_in_background({"UnBlockIP", "192.0.2.1"}, CommandKind::unblock);
  runner.run_in_background({"UnBlockIP", "192.0.2.2"}, CommandKind::unblock);
  runner.run_in_background({"BlockIP", "192.0.2.3"}, CommandKind::block);
  runner.run_in_background({"BlockIP", "192.0.2.1"}, CommandKind::block);  // blocked again before its unblock ran
  spawner.started.clear();
  struct Step { const char* ends; Strings started; };
  const Step steps[] = {
      {"running0", {"launcher 192.0.2.3"}},
      {"running1", {"launcher 192.0.2.3", "launcher 192.0.2.1"}},
      {"running2", {"launcher 192.0.2.3", "launcher 192.0.2.1", "launcher 192.0.2.2"}},
      // The block of 192.0.2.1 waits while its unblock runs, with slots free.
      {"running3", {"launcher 192.0.2.3", "launcher 192.0.2.1", "launcher 192.0.2.2"}},
      {"192.0.2.1", {"launcher 192.0.2.3", "launcher 192.0.2.1", "launcher 192.0.2.2", "launcher 192.0.2.1"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string("ends ") + s.ends);
    spawner.end(s.ends);
    runner.reap();
    EXPECT_EQ(spawner.started, s.started);
  }
  EXPECT_FALSE(runner.has_queued());
}

TEST_F(CommandScheduler, LauncherIsHandedOnlyAFewStartsAheadSoALaterPersistentBlockStillGoesFirst) {
  // A busy launcher: starts handed to it are begun late, in the order handed.
  spawner.begins = false;
  for (size_t i = 0; i < 10; ++i) runner.run_in_background({"BlockIP", spread_source(i)}, CommandKind::block);
  EXPECT_EQ(spawner.started.size(), static_cast<size_t>(CommandRunner::kLauncherAhead));
  const Ipv4Address scanner = *Ipv4Address::parse("203.0.113.9");
  runner.run_in_background({"BlockIP", "203.0.113.9"}, CommandKind::block);
  runner.note_offence(scanner);
  spawner.next_events.push_back({CommandEvent::Kind::started, spawner.ids.at(spread_source(0)), 0});
  runner.reap();
  EXPECT_EQ(spawner.started.back(), "launcher 203.0.113.9");
  EXPECT_EQ(runner.running_blocks(), CommandRunner::kLauncherAhead + 1);
}

TEST_F(CommandScheduler, CommandPastItsDeadlineIsKilledOnceAndKeepsItsSlotUntilItEnds) {
  runner.run_in_background({"/sbin/gravlok/BlockIP", "192.0.2.20"}, CommandKind::block);
  now += 30s;
  EXPECT_TRUE(runner.try_run_in_background({"/sbin/gravlok/dns-skelk", "192.0.2.21"}));
  runner.reap();
  struct Step { std::chrono::seconds later; std::vector<CommandId> killed; size_t lines; };
  const Step steps[] = {
      {29s, {}, 0},
      {1s, {1}, 1},    // the block: 60 s since it started
      {29s, {1}, 1},
      {1s, {1, 2}, 2}, // the resolver
      {60s, {1, 2}, 2},
  };
  for (const auto& s : steps) {
    now += s.later;
    runner.reap();
    EXPECT_EQ(spawner.killed, s.killed);
    EXPECT_EQ(messages().size(), s.lines);
  }
  EXPECT_EQ(messages(), (Strings{"Killed /sbin/gravlok/BlockIP 192.0.2.20 after 60 seconds",
                                 "Killed /sbin/gravlok/dns-skelk 192.0.2.21 after 60 seconds"}));
  EXPECT_EQ(runner.running(), 2);
  spawner.end("192.0.2.20");
  spawner.end("192.0.2.21");
  runner.reap();
  EXPECT_EQ(runner.running(), 0);
}

TEST_F(CommandScheduler, LauncherEventsFreeSlots) {
  struct Case { const char* what; CommandEvent::Kind kind; bool lose; int running; Strings logged; };
  const Case cases[] = {
      {"started: still running", CommandEvent::Kind::started, false, 1, {}},
      {"failed: the slot is free and the reason logged", CommandEvent::Kind::failed, false, 0,
       {"Cannot start BlockIP: Exec format error"}},
      {"ended", CommandEvent::Kind::ended, false, 0, {}},
      {"the launcher lost", CommandEvent::Kind::started, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(log_path, "");
    journal.clear();
    runner.run_in_background({"BlockIP", c.what}, CommandKind::block);
    spawner.next_events.push_back({c.kind, spawner.ids.at(c.what), c.kind == CommandEvent::Kind::failed ? ENOEXEC : 0});
    spawner.lose = c.lose;
    runner.reap();
    EXPECT_EQ(runner.running(), c.running);
    EXPECT_EQ(messages(), c.logged);
    if (c.running > 0) {
      spawner.end(c.what);
      runner.reap();
    }
  }
}

TEST_F(CommandScheduler, WaitedCommandsTakeNoSlot) {
  runner.run_and_wait({"InitFW", "x"});
  EXPECT_EQ(spawner.started, Strings{"wait x"});
  EXPECT_EQ(runner.running(), 0);
}

}  // namespace
}  // namespace gvk
