// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/command_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_file.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

namespace fs = std::filesystem;

struct CommandCase {
  const char* name;
  const char* problem;  // nullptr: can run
};

// Each name is a file that the test below creates under that name, except "missing", which must
// stay absent.
constexpr CommandCase kCommandCases[] = {
    {"script", nullptr},
    {"link-to-script", nullptr},
    {"missing", "No such file or directory"},
    {"link-to-missing", "No such file or directory"},
    {"no-execute-bit", "not executable"},
    {"directory", "not a regular file"},
    {"fifo", "not a regular file"},
};

TEST(CommandFileProblem, OnlyAnExecutableRegularFileCanRun) {
  test::TempDir dir;
  test::write_file(dir / "script", "#!/bin/sh\n");
  fs::permissions(dir / "script", fs::perms(0755));
  fs::create_symlink(dir / "script", dir / "link-to-script");
  // A symbolic link may point at nothing. The check follows it and reports the target's error,
  // just as for the missing file itself.
  fs::create_symlink(dir / "missing", dir / "link-to-missing");
  test::write_file(dir / "no-execute-bit", "#!/bin/sh\n");
  fs::permissions(dir / "no-execute-bit", fs::perms(0644));
  fs::create_directory(dir / "directory");
  // The mode asks for execute permission, so the refusal has to come from the file type.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0755), 0);
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    const char* problem = command_file_problem(dir / c.name);
    // Null is turned into a word first, because a std::string cannot be built from a null pointer
    // and comparing the pointers would not compare the text.
    EXPECT_EQ(problem == nullptr ? std::string("(none)") : std::string(problem),
              c.problem == nullptr ? std::string("(none)") : std::string(c.problem));
  }
}

TEST(CommandsCanRun, EveryProblemIsToldOnStandardErrorAndInTheLog) {
  test::TempDir dir;
  const Layout layout = test::make_layout(dir);
  // With all four programs in place and executable, the first check below has nothing to complain
  // about.
  for (const std::string* path : {&layout.init_fw, &layout.block_ip, &layout.unblock_ip, &layout.resolver_program}) {
    test::write_file(*path, "#!/bin/sh\n");
    fs::permissions(*path, fs::perms(0755));
  }
  ActivityLog log;
  log.set_path(layout.activity_log.c_str());
  const std::string err_path = dir / "stderr";
  {
    // The inner block closes the stream before the file is read back; until then the text could
    // still sit in the stdio buffer.
    const UniqueFile err(std::fopen(err_path.c_str(), "we"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(commands_can_run(layout, log, err.get()));
    // Two programs are spoiled in different ways, so a check that stopped at the first problem
    // would miss the second.
    fs::remove(layout.unblock_ip);
    fs::permissions(layout.block_ip, fs::perms(0644));
    EXPECT_FALSE(commands_can_run(layout, log, err.get()));
  }
  // Comparing the whole file also proves that the successful check wrote nothing. The block
  // program is reported before the unblock program, whatever order they were spoiled in.
  EXPECT_EQ(test::read_file(err_path), "gravlok: cannot run " + layout.block_ip + ": not executable\n" +
                                           "gravlok: cannot run " + layout.unblock_ip +
                                           ": No such file or directory\n");
  // The log carries the same problems in the same order, without the program name in front.
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (std::vector<std::string>{"Cannot run " + layout.block_ip + ": not executable",
                                      "Cannot run " + layout.unblock_ip + ": No such file or directory"}));
}

}  // namespace
}  // namespace gvk
