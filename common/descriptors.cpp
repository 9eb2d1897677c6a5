// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace gvk {

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Where close_range() is missing (kernels before 5.9), the process's own
// list of descriptors names every one that is open.
void close_listed_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    // No /proc: every number up to the limit is tried.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
    return;
  }
  std::vector<int> listed;  // gathered first: closing while reading would disturb the listing
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd >= 3 && fd <= INT_MAX && fd != ::dirfd(dir))
      listed.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  for (const int fd : listed) ::close(fd);
}

}  // namespace

bool open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_open(fd)) continue;
    // The lowest free number is taken, and every lower one is open: this one.
    // No close-on-exec: the daemon's commands inherit their standard descriptors.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) return false;
    if (opened != fd) {  // cannot happen while the lower ones are open; kept honest all the same
      ::close(opened);
      errno = EBADF;
      return false;
    }
  }
  return true;
}

void close_inherited_descriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  close_listed_descriptors();
}

bool settle_inherited_descriptors() {
  // Closed first: a descriptor above 2 is never mistaken for a standard one,
  // and /dev/null then takes exactly the numbers that are missing.
  close_inherited_descriptors();
  return open_standard_descriptors();
}

}  // namespace gvk
