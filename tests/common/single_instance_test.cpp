// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace gvk {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, SecondClaimIsRefusedAndLeavesTheFileAsItWas) {
  test::TempDir dir;
  const std::string pid_file = dir / "daemon.pid";
  {
    const InstanceLock first = InstanceLock::claim(pid_file);
    ASSERT_TRUE(first.held());
    ASSERT_TRUE(first.write_pid(123456));
    EXPECT_EQ(test::read_file(pid_file), "123456\n");
    ASSERT_TRUE(first.write_pid(77));  // a shorter number leaves no old tail
    EXPECT_EQ(test::read_file(pid_file), "77\n");

    const InstanceLock second = InstanceLock::claim(pid_file);
    EXPECT_EQ(second.state(), InstanceLock::State::held_by_another);
    EXPECT_EQ(second.recorded_pid(), 77);
    EXPECT_FALSE(second.write_pid(88));
    EXPECT_EQ(test::read_file(pid_file), "77\n");
  }
  EXPECT_TRUE(InstanceLock::claim(pid_file).held());  // the first one's end frees it
}

// A start that fails after its claim (no raw-socket rights) leaves no pid
// file, whether it made the file or found a dead daemon's; a live daemon's
// file is never touched by a refused start.
TEST(InstanceLock, FailedStartLeavesNoPidFileAndNeverTouchesALiveDaemons) {
  test::TempDir dir;
  const std::string pid_file = dir / "daemon.pid";
  struct Case { const char* what; bool file_before; };
  for (const Case c : {Case{"made by the claim", false}, Case{"left by a dead daemon", true}}) {
    SCOPED_TRACE(c.what);
    if (c.file_before) test::write_file(pid_file, "4242\n");
    InstanceLock failed = InstanceLock::claim(pid_file);
    ASSERT_TRUE(failed.held());
    failed.give_up();
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_FALSE(failed.held());
  }
  const InstanceLock live = InstanceLock::claim(pid_file);
  ASSERT_TRUE(live.write_pid(77));
  InstanceLock refused = InstanceLock::claim(pid_file);
  refused.give_up();
  EXPECT_EQ(test::read_file(pid_file), "77\n");
}

TEST(InstanceLock, WhatIsNoRegularFileIsNeitherFollowedNorUsed) {
  test::TempDir dir;
  const std::string target = dir / "someone-elses-file";
  test::write_file(target, "precious\n");
  fs::create_symlink(target, dir / "link.pid");
  ASSERT_EQ(mkfifo((dir / "fifo.pid").c_str(), 0600), 0);
  fs::create_directory(dir / "dir.pid");
  for (const char* name : {"link.pid", "fifo.pid", "dir.pid"}) {
    SCOPED_TRACE(name);
    const InstanceLock lock = InstanceLock::claim(dir / name);  // must not hang on the FIFO
    EXPECT_EQ(lock.state(), InstanceLock::State::failed);
    EXPECT_FALSE(lock.write_pid(1));
  }
  EXPECT_EQ(test::read_file(target), "precious\n");
}

// The daemon's whole start: lock, fork, pid file, word. The starting process
// has the word only once the file names the daemon, and the daemon keeps the
// lock after the starting process let go of its copy.
TEST(StartHandshake, PidFileNamesTheDaemonBeforeTheStarterGoesOn) {
  test::TempDir dir;
  const std::string pid_file = dir / "daemon.pid";
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  StartHandshake handshake;
  ASSERT_TRUE(handshake.open());
  pid_t daemon = 0;
  {
    const InstanceLock lock = InstanceLock::claim(pid_file);
    ASSERT_TRUE(lock.held());
    daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
      close(hold[1]);
      if (!lock.write_pid(getpid())) _exit(1);
      handshake.report_ready();
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
  }  // the starting process's descriptor of the locked file is closed here
  close(hold[0]);
  EXPECT_TRUE(handshake.wait_until_ready());
  EXPECT_EQ(test::read_file(pid_file), std::to_string(daemon) + "\n");
  const InstanceLock again = InstanceLock::claim(pid_file);
  EXPECT_EQ(again.state(), InstanceLock::State::held_by_another);
  EXPECT_EQ(again.recorded_pid(), daemon);

  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(InstanceLock::claim(pid_file).held());
}

TEST(StartHandshake, DaemonThatEndsWithoutItsWordIsAFailedStart) {
  StartHandshake handshake;
  ASSERT_TRUE(handshake.open());
  const pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) _exit(3);
  EXPECT_FALSE(handshake.wait_until_ready());
  int status = 0;
  EXPECT_EQ(waitpid(daemon, &status, 0), daemon);
}

}  // namespace
}  // namespace gvk
