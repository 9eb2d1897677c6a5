// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gvk {
namespace {

bool names_dev_null(int fd) {
  struct stat held {}, null {};
  return ::fstat(fd, &held) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(held.st_mode) &&
         held.st_rdev == null.st_rdev;
}

// Runs the settling in a child that starts with the given standard
// descriptors closed and two inherited ones (a file at 7, a pipe end far up).
// The child's exit status carries one bit per fault found.
int settle_in_child(const std::vector<int>& closed, const std::string& file) {
  const pid_t pid = fork();
  if (pid != 0) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
    return WEXITSTATUS(status);
  }
  // Child: nothing but system calls from here on.
  struct stat kept_before[3] {};
  for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &kept_before[fd]);
  const int inherited = ::open(file.c_str(), O_RDWR);  // no close-on-exec, as a careless parent leaves it
  if (inherited < 0 || ::dup2(inherited, 7) != 7) _exit(254);
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], 900) != 900) _exit(254);
  for (const int fd : closed) ::close(fd);

  int faults = 0;
  if (!settle_inherited_descriptors()) faults |= 1;
  for (int fd = 0; fd <= 2; ++fd) {
    bool was_closed = false;
    for (const int c : closed) was_closed = was_closed || c == fd;
    struct stat now {};
    if (::fstat(fd, &now) != 0) faults |= 2;
    else if (was_closed && !names_dev_null(fd)) faults |= 4;
    else if (!was_closed && (now.st_ino != kept_before[fd].st_ino || now.st_dev != kept_before[fd].st_dev))
      faults |= 8;  // an open standard descriptor is left where it leads
    if (::fcntl(fd, F_GETFD) != 0) faults |= 16;  // standard descriptors pass on to commands
  }
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) faults |= 32;
  _exit(faults);
}

TEST(SettleInheritedDescriptors, StandardOnesOpenAndNothingElseInherited) {
  test::TempDir dir;
  const std::string file = dir / "inherited";
  test::write_file(file, "x");
  const std::vector<std::vector<int>> cases = {{}, {0, 1, 2}, {1}, {0, 2}, {2}};
  for (const auto& closed : cases) {
    std::string trace = "closed:";
    for (const int fd : closed) trace += " " + std::to_string(fd);
    SCOPED_TRACE(trace);
    EXPECT_EQ(settle_in_child(closed, file), 0);
  }
}

}  // namespace
}  // namespace gvk
