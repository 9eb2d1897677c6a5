#include "gravlok/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace gvk {
namespace {

class SpawnRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >>" + out + "\n");
    chmod(script.c_str(), 0700);
  }
  std::set<std::string> lines() {
    std::set<std::string> set;
    std::istringstream in(test::read_file(out));
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
  }
  void reap_all() {
    while (runner.running() > 0 || runner.has_queued()) {
      siginfo_t info{};
      waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);  // blocks until a child has ended
      runner.reap();
    }
  }

  test::TempDir dir;
  std::string script = dir / "record";
  std::string out = dir / "out";
  SpawnRunner runner;
};

TEST_F(SpawnRunnerTest, ArgumentReachesTheProgramAsOneWordWithoutAShell) {
  runner.run_and_wait({script, "1.2.3.4; touch " + (dir / "pwned")});
  runner.run_and_wait({script, ""});
  EXPECT_EQ(lines(), (std::set<std::string>{"1|1.2.3.4; touch " + (dir / "pwned"), "0|"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST_F(SpawnRunnerTest, BoundsBackgroundCommandsAndQueuesTheRest) {
  std::set<std::string> want;
  for (int i = 0; i < CommandRunner::kMaxBackground + 6; ++i) {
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

TEST_F(SpawnRunnerTest, MissingProgramTakesNoSlot) {
  runner.run_in_background({dir / "absent", "1.2.3.4"});
  EXPECT_EQ(runner.running(), 0);
  runner.run_and_wait({dir / "absent", ""});  // returns, waits for nothing
}

}  // namespace
}  // namespace gvk
