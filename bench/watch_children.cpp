// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-watch-children: how many children of one process, with one
// program name, run at once. Samples /proc every --interval-ms (10) for
// --seconds (at most 600), or until the parent is gone, then prints
// "max=N samples=M late=L" (L: samples that came more than one interval late).
//
//   --parent PID  --name COMM  [--seconds S]  [--interval-ms MS]
#include <dirent.h>

#include <cctype>
#include <csignal>

#include "bench/bench_support.h"

namespace gvk::bench {
namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

// Parent and name of one process from /proc/PID/stat ("pid (comm) state ppid ...").
bool read_stat(const char* pid, std::string& comm, long& parent) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[512];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* open = std::strchr(buffer, '(');
  const char* close = std::strrchr(buffer, ')');  // a name may hold ')' itself
  if (open == nullptr || close == nullptr || close < open) return false;
  comm.assign(open + 1, close);
  char state = 0;
  return std::sscanf(close + 1, " %c %ld", &state, &parent) == 2;
}

// Reads a small /proc file whole; empty when it cannot be read.
std::string read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// The parent's own list of children (/proc/PID/task/PID/children) is read
// when the kernel has it: a sample then costs a few reads, not a walk over
// every process, so it keeps to the interval under load.
int count_listed_children(const std::string& children, const std::string& name) {
  int count = 0;
  std::string comm;
  long ppid = 0;
  size_t at = 0;
  while (at < children.size()) {
    const size_t end = children.find(' ', at);
    const std::string pid = children.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? children.size() : end + 1;
    if (!pid.empty() && read_stat(pid.c_str(), comm, ppid) && comm == name) ++count;
  }
  return count;
}

int count_children(long parent, const std::string& name) {
  const std::string list = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  if (::access(list.c_str(), R_OK) == 0) return count_listed_children(read_small_file(list), name);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int count = 0;
  std::string comm;
  long ppid = 0;
  while (const dirent* e = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    if (read_stat(e->d_name, comm, ppid) && ppid == parent && comm == name) ++count;
  }
  closedir(proc);
  return count;
}

int run(const Options& o) {
  const long parent = static_cast<long>(o.number("parent", 0));
  const std::string name = o.required("name");
  const double seconds = o.number("seconds", 10);
  const double interval_ms = o.number("interval-ms", 10);
  if (parent <= 0 || !(seconds > 0 && seconds <= 600) || !(interval_ms >= 1))
    throw std::invalid_argument("--parent PID --name COMM [--seconds (0,600]] [--interval-ms >=1]");
  alarm(static_cast<unsigned>(seconds) + 2);
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const std::string parent_dir = "/proc/" + std::to_string(parent);
  const auto interval_ns = static_cast<int64_t>(interval_ms * 1e6);
  const int64_t start = now_ns();
  const int64_t deadline = start + static_cast<int64_t>(seconds * 1e9);
  int most = 0;
  long samples = 0, late = 0;
  // Sample k is due at start + k intervals: a slow sample does not shift the rest.
  for (int64_t due = start; !stop_requested && due < deadline; due += interval_ns) {
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR && !stop_requested) {
    }
    if (now_ns() > due + interval_ns) ++late;
    if (::access(parent_dir.c_str(), F_OK) != 0) break;
    most = std::max(most, count_children(parent, name));
    ++samples;
  }
  std::printf("max=%d samples=%ld late=%ld\n", most, samples, late);
  return 0;
}

}  // namespace
}  // namespace gvk::bench

int main(int argc, char** argv) {
  return gvk::bench::run_tool("watch-children", argc, argv,
                              [](const gvk::bench::Options& options) { return gvk::bench::run(options); });
}
