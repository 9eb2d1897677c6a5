// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

extern char** environ;

namespace gvk {

namespace {

// A request: one byte ('S' start, 'K' kill), the id, and for a start
// "program\0argument" (a program path, a NUL, a dotted quad).
constexpr size_t kHeaderSize = 1 + sizeof(CommandId);
constexpr size_t kMessageSize = 512;
constexpr char kStart = 'S';
constexpr char kStartYielding = 'Y';
constexpr char kKill = 'K';
constexpr int kCommandNice = 10;

static_assert(std::is_trivially_copyable_v<CommandEvent>);
// Each event is one write far below PIPE_BUF, so the pipe never splits one.
static_assert(sizeof(CommandEvent) == 12);

pid_t spawn_argv(const char* path, char* const argv[], int error_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own: a command past its deadline is killed with whatever
  // it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path, error_fd >= 0 ? &actions : nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

}  // namespace

std::string command_text(const Command& command, bool background) {
  std::string text = command.program;
  if (!command.argument.empty()) text += " " + command.argument;
  if (background) text += " &";
  return text;
}

bool ended_well(int wait_status) {
  return wait_status != kNotStarted && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

bool ended_well(const Command& command, int wait_status) {
  if (ended_well(wait_status)) return true;
  if (wait_status == kNotStarted || !WIFEXITED(wait_status)) return false;
  const int code = WEXITSTATUS(wait_status);
  return code < 32 && (command.answer_statuses & (1U << code)) != 0;
}

std::string describe_end(int wait_status) {
  if (wait_status == kNotStarted) return "could not start";
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

// No shell parses anything: the program gets its one argument as it is, so
// no text can change what runs. The child starts with default dispositions
// and an empty mask for the signals the daemon and the launcher handle.
pid_t spawn_command(const Command& command) {
  std::vector<char*> argv{const_cast<char*>(command.program.c_str())};
  if (!command.argument.empty()) argv.push_back(const_cast<char*>(command.argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = spawn_argv(command.program.c_str(), argv.data(), command.error_fd);
  if (pid > 0 || errno != ENOEXEC) return pid;
  // A script without "#!": the shell reads it as a file of commands, and the
  // argument is its $1, never part of a command line.
  static char shell[] = "/bin/sh";
  argv.insert(argv.begin(), shell);
  return spawn_argv(shell, argv.data(), command.error_fd);
}

namespace {

void report(int events, CommandEvent::Kind kind, CommandId id, int32_t value) {
  const CommandEvent event{kind, id, value};
  // The daemon reads these at every pass and has at most one start, one end
  // and one kill per slot in flight, so the pipe never fills.
  [[maybe_unused]] ssize_t ignored = write(events, &event, sizeof event);
}

// The launcher: starts what the daemon asks for, in order, kills what it is
// told to kill, and tells it what became of each command. It never looks at
// what it starts. It alone reaps its children, so a pid it kills is never
// one that the kernel has already given to another process.
[[noreturn]] void run_launcher(int requests, int events) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  const int ended = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
  std::unordered_map<pid_t, CommandId> running;
  errno = 0;
  const int own_nice = getpriority(PRIO_PROCESS, 0);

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
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        report(events, CommandEvent::Kind::ended, it->second, status);
        running.erase(it);
      }
    }
    if (fds[0].revents != 0) {
      char message[kMessageSize + 1];
      // A start may carry the descriptor its command's standard error goes to.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      iovec part{message, kMessageSize};
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(requests, &header, MSG_CMSG_CLOEXEC);
      if (n <= 0) _exit(0);  // the daemon has ended
      UniqueFd error_fd;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        error_fd.reset(fd);
      }
      if (static_cast<size_t>(n) < kHeaderSize) continue;
      message[n] = '\0';
      CommandId id;
      std::memcpy(&id, message + 1, sizeof id);
      const bool yields = message[0] == kStartYielding;
      if (message[0] == kKill) {
        for (const auto& [pid, running_id] : running)
          if (running_id == id) kill(-pid, SIGKILL);
        continue;
      }
      const char* body = message + kHeaderSize;
      const size_t body_length = static_cast<size_t>(n) - kHeaderSize;
      const size_t program_length = strnlen(body, body_length);
      Command command{std::string(body, program_length), ""};
      if (program_length + 1 < body_length) command.argument = body + program_length + 1;
      command.error_fd = error_fd.get();
      const pid_t pid = spawn_command(command);
      error_fd.reset();  // the command has its own copy
      if (pid > 0) {
        // Resolver runs yield to the daemon (the launcher itself does not, or
        // it would start them late): a burst of them under a flood of new
        // sources must not slow the judging of datagrams and signals. A
        // firewall command keeps the launcher's priority: a block that waits
        // for the CPU is a scanner answered for longer.
        if (yields) setpriority(PRIO_PROCESS, static_cast<id_t>(pid), own_nice + kCommandNice);
        running.emplace(pid, id);
        report(events, CommandEvent::Kind::started, id, pid);
      } else {
        report(events, CommandEvent::Kind::failed, id, errno);
      }
    }
  }
}

}  // namespace

ProcessSpawner::~ProcessSpawner() {
  requests_.reset();  // the launcher ends on end of file
  if (launcher_ > 0) waitpid(launcher_, nullptr, 0);
}

bool ProcessSpawner::start_launcher() {
  int requests[2], events[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, requests) != 0) return false;
  if (pipe2(events, O_CLOEXEC) != 0) {
    close(requests[0]);
    close(requests[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only its two channels: no raw socket, log or record file stays open here.
    const int keep_low = std::min(requests[1], events[1]), keep_high = std::max(requests[1], events[1]);
    if (keep_low > 3) close_range(3, static_cast<unsigned>(keep_low - 1), 0);
    if (keep_high > keep_low + 1) close_range(static_cast<unsigned>(keep_low + 1), static_cast<unsigned>(keep_high - 1), 0);
    close_range(static_cast<unsigned>(keep_high + 1), ~0U, 0);
    run_launcher(requests[1], events[1]);
  }
  close(requests[1]);
  close(events[1]);
  requests_.reset(requests[0]);
  events_.reset(events[0]);
  if (pid < 0) {
    requests_.reset();
    events_.reset();
    return false;
  }
  fcntl(events_.get(), F_SETFL, O_NONBLOCK);
  launcher_ = pid;
  return true;
}

int ProcessSpawner::run_and_wait(const Command& command) {
  const pid_t pid = spawn_command(command);
  if (pid <= 0) return kNotStarted;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kNotStarted;
  }
  return status;
}

std::optional<Route> ProcessSpawner::start(CommandId id, const Command& command, Route route) {
  if (route == Route::launcher && send_to_launcher(command.yields ? kStartYielding : kStart, id, &command))
    return Route::launcher;
  const pid_t pid = spawn_command(command);
  if (pid <= 0) return std::nullopt;
  direct_.emplace(pid, id);
  return Route::direct;
}

void ProcessSpawner::kill_command(CommandId id) {
  for (const auto& [pid, direct_id] : direct_) {
    // Not yet reaped, so the pid is still this command's.
    if (direct_id == id) {
      kill(-pid, SIGKILL);
      return;
    }
  }
  send_to_launcher(kKill, id, nullptr);
}

// False when the message did not reach the launcher: there is none, it is
// gone (then lost here), or the command does not fit in one message.
bool ProcessSpawner::send_to_launcher(char what, CommandId id, const Command* command) {
  char message[kMessageSize];
  message[0] = what;
  std::memcpy(message + 1, &id, sizeof id);
  size_t length = kHeaderSize;
  if (command != nullptr) {
    length += command->program.size() + 1 + command->argument.size();
    if (length > sizeof message) return false;
    std::memcpy(message + kHeaderSize, command->program.c_str(), command->program.size() + 1);
    std::memcpy(message + kHeaderSize + command->program.size() + 1, command->argument.data(),
                command->argument.size());
  }
  if (!requests_) return false;
  iovec part{message, length};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (command != nullptr && command->error_fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &command->error_fd, sizeof(int));
  }
  if (sendmsg(requests_.get(), &header, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) return true;
  lose_launcher();
  return false;
}

void ProcessSpawner::lose_launcher() {
  requests_.reset();
  events_.reset();
  if (launcher_ > 0) waitpid(launcher_, nullptr, WNOHANG);
  launcher_ = -1;
  lost_ = true;
}

bool ProcessSpawner::collect_events(bool direct_running, bool launcher_running, std::vector<CommandEvent>& out) {
  if (launcher_running && events_) {
    CommandEvent batch[64];
    ssize_t n;
    // Every write is one whole event, so a read of whole events gets whole events.
    while ((n = read(events_.get(), batch, sizeof batch)) > 0)
      out.insert(out.end(), batch, batch + static_cast<size_t>(n) / sizeof(CommandEvent));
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
      const auto it = direct_.find(pid);
      if (it == direct_.end()) continue;
      out.push_back({CommandEvent::Kind::ended, it->second, status});
      direct_.erase(it);
    }
  }
  return std::exchange(lost_, false);
}

}  // namespace gvk
