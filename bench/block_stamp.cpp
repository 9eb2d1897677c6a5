// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-block-stamp: installed as BlockIP for the block-latency
// measurement. Takes the time first thing, runs the real script (BlockIP.real
// beside it) with the address, takes the time again when the script is done
// (the address is in the packet filter's set by then), and appends one line
// "ADDRESS START_NS DONE_NS" (CLOCK_REALTIME) to block-times.log in the
// program directory. Exits with the script's status.
#include <spawn.h>
#include <sys/wait.h>

#include <cinttypes>

#include "bench/bench_support.h"
#include "common/layout.h"

extern char** environ;

int main(int argc, char** argv) {
  const int64_t started = gvk::bench::now_ns(CLOCK_REALTIME);
  if (argc != 2) return 2;
  const gvk::Layout layout;
  const std::string script = layout.block_ip + ".real";
  char* const script_argv[] = {const_cast<char*>(script.c_str()), argv[1], nullptr};
  pid_t child = -1;
  int status = 127 << 8;
  if (posix_spawn(&child, script.c_str(), nullptr, nullptr, script_argv, environ) == 0)
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  const int64_t done = gvk::bench::now_ns(CLOCK_REALTIME);

  char line[128];
  const int n = std::snprintf(line, sizeof line, "%s %" PRId64 " %" PRId64 "\n", argv[1], started, done);
  const std::string log = layout.program_dir + "/block-times.log";
  gvk::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // One write of a short line to an O_APPEND file: lines of concurrent runs never mix.
  if (fd && n > 0) [[maybe_unused]] ssize_t ignored = ::write(fd.get(), line, static_cast<size_t>(n));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
