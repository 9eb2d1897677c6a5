// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// One daemon of a kind at a time, and a pid file that names it before the
// starting process ends.
//
// The lock is an exclusive flock on the pid file itself, taken without waiting
// before the daemon touches anything else. It belongs to the open file, so it
// passes through fork() to the daemon and lasts until the daemon ends (the
// descriptor is close-on-exec: commands the daemon starts do not hold it).
// The starting process then waits for the daemon's word, over a pipe, that the
// pid file is written; a daemon that ends before giving it shows as a failed
// start.
#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace gvk {

class InstanceLock {
 public:
  enum class State { held, held_by_another, failed };

  // Opens (creating it when missing, never through a link) and locks the pid
  // file. A file that another process holds locked is left untouched.
  static InstanceLock claim(const std::string& pid_path);

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool held() const { return state_ == State::held; }
  // The reason for failed, from errno at the failure.
  [[nodiscard]] int error() const { return error_; }
  // The process id the file names now (for the refusal's message); 0 when
  // it names none.
  [[nodiscard]] pid_t recorded_pid() const;
  // Replaces the file's content with "%i\n" of pid. Only while held.
  bool write_pid(pid_t pid) const;
  // A start that failed after the claim: removes the pid file (while held,
  // and only while the path still names the locked file), so no file that
  // names no daemon is left. Never touches a file another process holds.
  void give_up();

 private:
  InstanceLock(UniqueFd fd, State state, int error, std::string path = {})
      : fd_(std::move(fd)), state_(state), error_(error), path_(std::move(path)) {}
  UniqueFd fd_;
  State state_;
  int error_;
  std::string path_;
};

// The word from the daemon to the process that started it.
class StartHandshake {
 public:
  // Makes the pipe; false (errno set) when it cannot.
  bool open();
  // In the daemon, once its pid file is written: tells the starting process.
  void report_ready();
  // In the starting process: true once the daemon reported ready; false when
  // it ended (or closed its end) without a word.
  bool wait_until_ready();

 private:
  UniqueFd read_end_, write_end_;
};

}  // namespace gvk
