// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace gvk {

namespace {
constexpr mode_t kPidFileMode = 0644;
constexpr char kReady = 'R';
}  // namespace

InstanceLock InstanceLock::claim(const std::string& pid_path) {
  // Opening does not change a file: a refused start leaves the running
  // daemon's pid file as it is. O_NONBLOCK keeps a FIFO put there from
  // hanging the start; the regular-file check then refuses it.
  UniqueFd fd(::open(pid_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     kPidFileMode));
  if (!fd) return {UniqueFd(), State::failed, errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {UniqueFd(), State::failed, errno};
  if (!S_ISREG(st.st_mode)) return {UniqueFd(), State::failed, EINVAL};
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return {std::move(fd), State::held_by_another, error};
    return {UniqueFd(), State::failed, error};
  }
  return {std::move(fd), State::held, 0, pid_path};
}

void InstanceLock::give_up() {
  if (!held()) return;
  struct stat held_file {}, at_path {};
  if (::fstat(fd_.get(), &held_file) == 0 && ::lstat(path_.c_str(), &at_path) == 0 &&
      held_file.st_dev == at_path.st_dev && held_file.st_ino == at_path.st_ino)
    ::unlink(path_.c_str());
  fd_.reset();
  state_ = State::failed;
}

pid_t InstanceLock::recorded_pid() const {
  if (!fd_) return 0;
  char text[32] = {};
  const ssize_t n = ::pread(fd_.get(), text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && pid < (1L << 30) ? static_cast<pid_t>(pid) : 0;
}

bool InstanceLock::write_pid(pid_t pid) const {
  if (!held()) return false;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%i\n", static_cast<int>(pid));
  // Cut first, then one write: a reader sees no file, or a whole line, or
  // (for a moment) an empty file, never a longer old number's tail.
  return ::ftruncate(fd_.get(), 0) == 0 && ::pwrite(fd_.get(), text, static_cast<size_t>(n), 0) == n;
}

bool StartHandshake::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end_.reset(ends[0]);
  write_end_.reset(ends[1]);
  return true;
}

void StartHandshake::report_ready() {
  read_end_.reset();
  if (!write_end_) return;
  const char word = kReady;
  ssize_t n;
  do n = ::write(write_end_.get(), &word, 1);
  while (n < 0 && errno == EINTR);
  // If the starting process is gone already, nobody waits for the word.
  write_end_.reset();
}

bool StartHandshake::wait_until_ready() {
  write_end_.reset();  // so that the daemon's end, once closed, reads as the end of the pipe
  if (!read_end_) return false;
  char word = 0;
  ssize_t n;
  do n = ::read(read_end_.get(), &word, 1);
  while (n < 0 && errno == EINTR);
  read_end_.reset();
  return n == 1 && word == kReady;
}

}  // namespace gvk
