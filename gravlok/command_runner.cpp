#include "gravlok/command_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <vector>

extern char** environ;

namespace gvk {

std::string command_text(const Command& command, bool background) {
  std::string text = command.program;
  if (!command.argument.empty()) text += " " + command.argument;
  if (background) text += " &";
  return text;
}

// No shell: the program gets its one argument as it is, so no text can change
// what runs. The child starts with default dispositions and an empty mask for
// the signals the daemon handles.
pid_t SpawnRunner::spawn(const Command& command) {
  std::vector<char*> argv{const_cast<char*>(command.program.c_str())};
  if (!command.argument.empty()) argv.push_back(const_cast<char*>(command.argument.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, command.program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void SpawnRunner::run_and_wait(const Command& command) {
  const pid_t pid = spawn(command);
  if (pid <= 0) return;  // a script that cannot start changes nothing; its status is never used
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void SpawnRunner::run_in_background(const Command& command) {
  if (running_ >= kMaxBackground) {
    queued_.push_back(command);
    return;
  }
  if (spawn(command) > 0) ++running_;
}

bool SpawnRunner::try_run_in_background(const Command& command) {
  if (running_ >= kMaxBackground) return false;
  if (spawn(command) > 0) ++running_;
  return true;
}

void SpawnRunner::reap() {
  int status = 0;
  while (running_ > 0 && waitpid(-1, &status, WNOHANG) > 0) --running_;
  while (running_ < kMaxBackground && !queued_.empty()) {
    if (spawn(queued_.front()) > 0) ++running_;
    queued_.pop_front();
  }
}

}  // namespace gvk
