#include "gravlok/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace gvk {

namespace {

constexpr size_t kMessageSize = 512;  // a program path, a NUL, a dotted quad

}  // namespace

std::string command_text(const Command& command, bool background) {
  std::string text = command.program;
  if (!command.argument.empty()) text += " " + command.argument;
  if (background) text += " &";
  return text;
}

// No shell: the program gets its one argument as it is, so no text can change
// what runs. The child starts with default dispositions and an empty mask for
// the signals the daemon and the launcher handle.
pid_t spawn_command(const Command& command) {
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

namespace {

void report_done(int done) {
  const char byte = 'd';
  // The daemon reads these as they come; a full pipe means it is far behind,
  // and a lost byte only keeps one slot taken.
  [[maybe_unused]] ssize_t ignored = write(done, &byte, 1);
}

// The launcher: starts what the daemon asks for, in order, and tells it when
// each command has ended. It never looks at what it starts.
[[noreturn]] void run_launcher(int requests, int done) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  const int ended = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);

  for (;;) {
    pollfd fds[2] = {{requests, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (read(ended, &info, sizeof info) > 0) {
      }
      int status = 0;
      while (waitpid(-1, &status, WNOHANG) > 0) report_done(done);
    }
    if (fds[0].revents != 0) {
      char message[kMessageSize];
      const ssize_t n = recv(requests, message, sizeof message - 1, 0);
      if (n <= 0) _exit(0);  // the daemon has ended
      message[n] = '\0';
      const size_t program_length = strnlen(message, static_cast<size_t>(n));
      Command command{std::string(message, program_length), ""};
      if (program_length + 1 < static_cast<size_t>(n)) command.argument = message + program_length + 1;
      if (spawn_command(command) <= 0) report_done(done);
    }
  }
}

}  // namespace

ProcessSpawner::~ProcessSpawner() {
  requests_.reset();  // the launcher ends on end of file
  if (launcher_ > 0) waitpid(launcher_, nullptr, 0);
}

bool ProcessSpawner::start_launcher() {
  int requests[2], done[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, requests) != 0) return false;
  if (pipe2(done, O_CLOEXEC) != 0) {
    close(requests[0]);
    close(requests[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only its two channels: no raw socket, log or record file stays open here.
    const int keep_low = std::min(requests[1], done[1]), keep_high = std::max(requests[1], done[1]);
    if (keep_low > 3) close_range(3, static_cast<unsigned>(keep_low - 1), 0);
    if (keep_high > keep_low + 1) close_range(static_cast<unsigned>(keep_low + 1), static_cast<unsigned>(keep_high - 1), 0);
    close_range(static_cast<unsigned>(keep_high + 1), ~0U, 0);
    run_launcher(requests[1], done[1]);
  }
  close(requests[1]);
  close(done[1]);
  requests_.reset(requests[0]);
  done_.reset(done[0]);
  if (pid < 0) {
    requests_.reset();
    done_.reset();
    return false;
  }
  fcntl(done_.get(), F_SETFL, O_NONBLOCK);
  launcher_ = pid;
  return true;
}

void ProcessSpawner::run_and_wait(const Command& command) {
  const pid_t pid = spawn_command(command);
  if (pid <= 0) return;  // a script that cannot start changes nothing; its status is never used
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<Route> ProcessSpawner::start(const Command& command, Route route) {
  if (route == Route::launcher && send_to_launcher(command)) return Route::launcher;
  if (spawn_command(command) > 0) return Route::direct;
  return std::nullopt;
}

// False when the command did not reach the launcher: there is none, it is
// gone (then lost here), or the command does not fit in one message.
bool ProcessSpawner::send_to_launcher(const Command& command) {
  char message[kMessageSize];
  const size_t length = command.program.size() + 1 + command.argument.size();
  if (!requests_ || length > sizeof message) return false;
  std::memcpy(message, command.program.c_str(), command.program.size() + 1);
  std::memcpy(message + command.program.size() + 1, command.argument.data(), command.argument.size());
  if (send(requests_.get(), message, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) return true;
  lose_launcher();
  return false;
}

void ProcessSpawner::lose_launcher() {
  requests_.reset();
  done_.reset();
  if (launcher_ > 0) waitpid(launcher_, nullptr, WNOHANG);
  launcher_ = -1;
  lost_ = true;
}

Spawner::Ended ProcessSpawner::collect_ended(bool direct_running, bool launcher_running) {
  Ended ended;
  if (launcher_running && done_) {
    char bytes[64];
    ssize_t n;
    while ((n = read(done_.get(), bytes, sizeof bytes)) > 0) ended.launcher += static_cast<int>(n);
    if (n == 0) lose_launcher();
  }
  if (direct_running) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == launcher_) {
        launcher_ = -1;
        lose_launcher();
        continue;
      }
      ++ended.direct;
    }
  }
  ended.launcher_lost = std::exchange(lost_, false);
  return ended;
}

}  // namespace gvk
