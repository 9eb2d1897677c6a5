#include "gravlok/command_runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace gvk {
namespace {

// Each test runs twice: commands started in-process, and through the launcher.
class SpawnRunnerTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::write_file(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >>" + out + "\n");
    chmod(script.c_str(), 0700);
    if (GetParam()) {
      ASSERT_TRUE(runner.start_launcher());
    }
  }
  std::set<std::string> lines() {
    std::set<std::string> set;
    std::istringstream in(test::read_file(out));
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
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
  SpawnRunner runner;
};

TEST_P(SpawnRunnerTest, ArgumentReachesTheProgramAsOneWordWithoutAShell) {
  // The resolver's way (through the launcher when there is one) and the blocks' way.
  EXPECT_TRUE(runner.try_run_in_background({script, "1.2.3.4; touch " + (dir / "pwned")}));
  runner.run_in_background({script, ""});
  reap_all();
  EXPECT_EQ(lines(), (std::set<std::string>{"1|1.2.3.4; touch " + (dir / "pwned"), "0|"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST_P(SpawnRunnerTest, BoundsBackgroundCommandsAndQueuesTheRest) {
  std::set<std::string> want;
  for (int i = 0; i < CommandRunner::kMaxBackground / 2; ++i) {  // half through the launcher, if any
    EXPECT_TRUE(runner.try_run_in_background({script, "r" + std::to_string(i)}));
    want.insert("1|r" + std::to_string(i));
  }
  for (int i = 0; i < CommandRunner::kMaxBackground / 2 + 6; ++i) {
    runner.run_in_background({script, std::to_string(i)});
    want.insert("1|" + std::to_string(i));
  }
  EXPECT_EQ(runner.running(), CommandRunner::kMaxBackground);
  EXPECT_TRUE(runner.has_queued());
  EXPECT_FALSE(runner.has_free_slot());
  EXPECT_FALSE(runner.try_run_in_background({script, "refused"}));
  reap_all();
  EXPECT_EQ(lines(), want);
  EXPECT_TRUE(runner.has_free_slot());
}

TEST_P(SpawnRunnerTest, MissingProgramFreesItsSlot) {
  runner.run_in_background({dir / "absent", "1.2.3.4"});
  runner.try_run_in_background({dir / "absent", "1.2.3.5"});
  reap_all();
  EXPECT_EQ(runner.running(), 0);
  runner.run_and_wait({dir / "absent", ""});  // returns, waits for nothing
}

TEST_P(SpawnRunnerTest, WaitsForAForegroundCommand) {
  runner.run_and_wait({script, "10.0.0.1"});
  EXPECT_EQ(lines(), std::set<std::string>{"1|10.0.0.1"});
}

INSTANTIATE_TEST_SUITE_P(InProcessAndLauncher, SpawnRunnerTest, testing::Bool());

TEST(SpawnRunnerLauncher, CommandsStillRunWhenTheLauncherIsGone) {
  test::TempDir dir;
  const std::string script = dir / "record", out = dir / "out";
  test::write_file(script, "#!/bin/sh\necho \"$1\" >>" + out + "\n");
  chmod(script.c_str(), 0700);
  SpawnRunner runner;
  ASSERT_TRUE(runner.start_launcher());
  kill(runner.launcher_pid(), SIGKILL);
  waitpid(runner.launcher_pid(), nullptr, 0);
  runner.try_run_in_background({script, "192.0.2.1"});  // the lost launcher is noticed here
  runner.try_run_in_background({script, "192.0.2.2"});
  while (runner.running() > 0) {
    siginfo_t info{};
    waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    runner.reap();
  }
  EXPECT_EQ(test::read_file(out).size(), std::string("192.0.2.1\n192.0.2.2\n").size());
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

// The policy alone, over a spawner that only records how each command started.
class FakeSpawner final : public Spawner {
 public:
  void run_and_wait(const Command& command) override { started.push_back("wait " + command.argument); }
  [[nodiscard]] bool has_launcher() const override { return launcher; }
  std::optional<Route> start(const Command& command, Route route) override {
    const Route took = route == Route::launcher && launcher ? Route::launcher : Route::direct;
    started.push_back((took == Route::launcher ? "launcher " : "direct ") + command.argument);
    return took;
  }
  Ended collect_ended(bool, bool) override { return std::exchange(next_ended, Ended{}); }

  bool launcher = true;
  std::vector<std::string> started;
  Ended next_ended;
};

using Strings = std::vector<std::string>;

TEST(CommandScheduler, BlocksStartAtOnceResolversGoToTheLauncherAtTheNextPass) {
  FakeSpawner spawner;
  CommandRunner runner(spawner);
  EXPECT_TRUE(runner.try_run_in_background({"resolver", "r"}));
  runner.run_in_background({"block", "b"});
  EXPECT_EQ(spawner.started, Strings{"direct b"});
  EXPECT_EQ(runner.running(), 2);  // the resolver waiting for the launcher holds its slot
  runner.reap();
  EXPECT_EQ(spawner.started, (Strings{"direct b", "launcher r"}));

  spawner.launcher = false;  // without a launcher, a resolver starts here at once
  EXPECT_TRUE(runner.try_run_in_background({"resolver", "r2"}));
  EXPECT_EQ(spawner.started.back(), "direct r2");
}

TEST(CommandScheduler, SharedSlotsQueueBlocksInOrderAndRefuseResolvers) {
  FakeSpawner spawner;
  CommandRunner runner(spawner);
  for (int i = 0; i < CommandRunner::kMaxBackground / 2; ++i) runner.try_run_in_background({"resolver", "r"});
  runner.reap();
  for (int i = 0; i < CommandRunner::kMaxBackground / 2; ++i) runner.run_in_background({"block", "b"});
  ASSERT_FALSE(runner.has_free_slot());
  spawner.started.clear();
  EXPECT_FALSE(runner.try_run_in_background({"resolver", "refused"}));
  for (const char* name : {"q1", "q2", "q3"}) runner.run_in_background({"block", name});
  EXPECT_TRUE(spawner.started.empty());
  EXPECT_TRUE(runner.has_queued());

  struct Step { const char* what; Spawner::Ended ended; Strings started; int running; bool queued; };
  const Step steps[] = {
      {"one launcher command ends", {.direct = 0, .launcher = 1, .launcher_lost = false}, {"direct q1"}, 64, true},
      {"two direct commands end", {.direct = 2, .launcher = 0, .launcher_lost = false}, {"direct q1", "direct q2",
       "direct q3"}, 64, false},
      {"the launcher is lost", {.direct = 0, .launcher = 0, .launcher_lost = true}, {"direct q1", "direct q2",
       "direct q3"}, 33, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    spawner.next_ended = s.ended;
    runner.reap();
    EXPECT_EQ(spawner.started, s.started);
    EXPECT_EQ(runner.running(), s.running);
    EXPECT_EQ(runner.has_queued(), s.queued);
  }
  EXPECT_TRUE(runner.try_run_in_background({"resolver", "again"}));
}

TEST(CommandScheduler, WaitedCommandsTakeNoSlot) {
  FakeSpawner spawner;
  CommandRunner runner(spawner);
  runner.run_and_wait({"InitFW", "x"});
  EXPECT_EQ(spawner.started, Strings{"wait x"});
  EXPECT_EQ(runner.running(), 0);
}

}  // namespace
}  // namespace gvk
