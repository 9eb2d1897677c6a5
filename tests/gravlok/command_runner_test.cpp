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
