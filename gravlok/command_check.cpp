// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/command_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gvk {

const char* command_file_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // Root passes access(X_OK) on any file with one execute bit, and so would
  // exec it; without any, exec fails even for root.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || ::access(path.c_str(), X_OK) != 0)
    return "not executable";
  return nullptr;
}

bool commands_can_run(const Layout& layout, const ActivityLog& log, std::FILE* err) {
  bool all = true;
  for (const std::string* path : {&layout.init_fw, &layout.block_ip, &layout.unblock_ip, &layout.resolver_program}) {
    const char* problem = command_file_problem(*path);
    if (problem == nullptr) continue;
    all = false;  // every problem is told, not only the first
    std::fprintf(err, "gravlok: cannot run %s: %s\n", path->c_str(), problem);
    log.log_activity_format("Cannot run %s: %s", path->c_str(), problem);
  }
  return all;
}

}  // namespace gvk
