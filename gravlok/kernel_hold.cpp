// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/kernel_hold.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

extern char** environ;

namespace gvk {

KernelHold::KernelHold(std::string program)
    : program_(std::move(program)),
      loader_([this](const PortPolicy& policy) { return run_hold_program(program_, policy); }) {}

bool KernelHold::follow(const PortPolicy& policy, ActivityLog& log) {
  const bool first = first_;
  first_ = false;
  if (!policy.kernel_hold && !in_place_ && (!first || access(program_.c_str(), X_OK) != 0)) {
    state_ = State::off;
    return true;
  }
  const std::string why = loader_(policy);
  if (why.empty()) {
    in_place_ = policy.kernel_hold;
    state_ = policy.kernel_hold ? State::on : State::off;
    failure_.clear();
    return true;
  }
  // Whatever the program left, a hold may be in place; the next reload tries again.
  in_place_ = true;
  state_ = State::failed;
  failure_ = why;
  log.log_activity_format("Cannot load the kernel hold: %s; datagrams are judged by gravlok alone", why.c_str());
  return false;
}

std::string run_hold_program(const std::string& program, const PortPolicy& policy) {
  const UniqueFd text(memfd_create("gravlok-port-policy", MFD_CLOEXEC));
  if (!text) return std::string("cannot hand over the policy: ") + std::strerror(errno);
  const std::string serialized = policy.serialize();
  for (size_t done = 0; done < serialized.size();) {
    const ssize_t n = write(text.get(), serialized.data() + done, serialized.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("cannot hand over the policy: ") + std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  if (lseek(text.get(), 0, SEEK_SET) != 0) return std::string("cannot hand over the policy: ") + std::strerror(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, text.get(), STDIN_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return program + ": " + std::strerror(error);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return program + ": " + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return program + " exited with status " + std::to_string(WEXITSTATUS(status));
  return program + " ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace gvk
