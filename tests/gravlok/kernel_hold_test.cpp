// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/kernel_hold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

PortPolicy policy(bool hold) {
  PortPolicy p;
  p.kernel_hold = hold;
  p.blocked_dst_ports.set(23);
  return p;
}

struct Fixture {
  explicit Fixture(bool program_there) {
    log.set_path((dir / "activity").c_str());
    if (program_there) {
      test::write_file(program, "#!/bin/sh\n");
      chmod(program.c_str(), 0755);
    }
    hold.set_loader([this](const PortPolicy& p) {
      runs.push_back(p.kernel_hold ? "on" : "off");
      return failure;
    });
  }
  test::TempDir dir;
  std::string program = dir / "HoldFW";
  ActivityLog log;
  KernelHold hold{program};
  std::vector<std::string> runs;
  std::string failure;
};

// Off, the program runs only when a hold may be in the kernel: so a host
// whose administrator switched it off sees nothing of it, and one that
// switched it off since sees it go.
TEST(KernelHold, RunsTheProgramOnlyWhenTheKernelsStateMayChange) {
  struct Case {
    const char* what;
    bool program_there;
    std::vector<bool> holds;  // "KH" of each read, in order
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"off from the start, no program", false, {false, false}, {}},
      {"off from the start: a hold left by an earlier run goes", true, {false, false}, {"off"}},
      {"on, reloaded, then off", true, {true, true, false, false}, {"on", "on", "off"}},
      {"off, then on", true, {false, true}, {"off", "on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.program_there);
    for (const bool on : c.holds) {
      EXPECT_TRUE(f.hold.follow(policy(on), f.log));
      EXPECT_EQ(f.hold.state(), on ? KernelHold::State::on : KernelHold::State::off);
    }
    EXPECT_EQ(f.runs, c.runs);
  }
}

TEST(KernelHold, AFailureIsToldAndTriedAgainAtTheNextRead) {
  Fixture f(true);
  f.failure = "HoldFW exited with status 1";
  EXPECT_FALSE(f.hold.follow(policy(true), f.log));
  EXPECT_EQ(f.hold.state(), KernelHold::State::failed);
  EXPECT_EQ(test::log_messages(f.dir / "activity"),
            std::vector<std::string>{
                "Cannot load the kernel hold: HoldFW exited with status 1; datagrams are judged by gravlok alone"});
  f.failure.clear();
  // Off now, but the failed run may have left a hold: it is taken away.
  EXPECT_TRUE(f.hold.follow(policy(false), f.log));
  EXPECT_EQ(f.runs, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(f.hold.state(), KernelHold::State::off);
}

// The real start: the program reads the policy's text on its standard input,
// and its exit status decides.
TEST(KernelHoldProgram, HandsThePolicyOnStandardInputAndReadsTheExitStatus) {
  test::TempDir dir;
  const std::string received = dir / "received";
  struct Case {
    const char* what;
    std::string script;
    std::string want;  // "" for success; the text is checked then
  };
  const std::string program = dir / "HoldFW";
  const Case cases[] = {
      {"done", "#!/bin/sh\ncat >" + received + "\n", ""},
      {"refused", "#!/bin/sh\ncat >/dev/null\nexit 1\n", program + " exited with status 1"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", program + " ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(program, c.script);
    chmod(program.c_str(), 0755);
    EXPECT_EQ(run_hold_program(program, policy(true)), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(test::read_file(received), policy(true).serialize());
    }
  }
  EXPECT_EQ(run_hold_program(dir / "missing", policy(true)), dir / "missing" + ": No such file or directory");
}

}  // namespace
}  // namespace gvk
