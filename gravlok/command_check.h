// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The programs the daemon runs, checked before it detaches: a missing or
// non-executable BlockIP would otherwise fail silently at every block, long
// after anyone could see why.
#include <cstdio>
#include <string>

#include "common/activity_log.h"
#include "common/layout.h"

namespace gvk {

// Why the file at path cannot be run as a command (a missing file, something
// other than a regular file, no execute permission); nullptr when it can.
// Links are followed: what counts is the file that would be run.
const char* command_file_problem(const std::string& path);

// InitFW, BlockIP, UnBlockIP and the resolver program: each problem is told on
// err as "gravlok: cannot run PATH: REASON" and logged as "Cannot run PATH:
// REASON". True when all four can be run.
bool commands_can_run(const Layout& layout, const ActivityLog& log, std::FILE* err);

}  // namespace gvk
