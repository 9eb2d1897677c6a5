// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Starting processes: the mechanism, without policy. A command is a program
// and at most one argument; it is started without a shell, either here with
// posix_spawn() or by the launcher, a small process of the daemon's own that
// starts what it is sent so that the loop only sends a message. Every
// background command carries an id that the scheduler gave it; what happens
// to it (started, could not start, ended) comes back as events with that id.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/address.h"
#include "common/unique_fd.h"

namespace gvk {

struct Command {
  std::string program;
  std::string argument;  // empty: no argument
  // Started by the launcher below the daemon's priority (resolver runs, many
  // at once under a flood of new sources); a firewall command is not, so a
  // busy host delays no block.
  bool yields = false;
  // What a firewall command acts on; the argument is its text. None for a
  // command that names no block (a resolver run, InitFW).
  std::optional<BlockKey> key = std::nullopt;
  // Exit statuses (below 32) that are answers, not failures: a check that
  // says what it mended.
  uint32_t answer_statuses = 0;
  // Where its standard error goes (a descriptor its runner owns); -1: the daemon's.
  int error_fd = -1;
};

// A firewall program run for one key: the argument is made from the key, and
// the key travels with the command, never read back from its text.
inline Command key_command(const std::string& program, BlockKey key) {
  return {program, key.text().c_str(), false, key};
}

// How a command ended, as waitpid() says: 0 for exit status 0. A command
// that could not start at all has kNotStarted.
constexpr int kNotStarted = -1;
bool ended_well(int wait_status);
// Ended well, or with one of the command's answers.
bool ended_well(const Command& command, int wait_status);
// "exit status 1", "killed by signal 9", "could not start".
std::string describe_end(int wait_status);

// The command as the system writes it: "program argument", plus " &" when it
// runs in the background.
std::string command_text(const Command& command, bool background);

// Starts the program with its one argument, without a shell, in a process
// group of its own. A file the kernel refuses to execute as it is (no "#!"
// line) is run by /bin/sh, as system() would, still with the argument as one
// word. The pid, or -1 with errno set when it cannot start.
pid_t spawn_command(const Command& command);

// The two ways a background command can start.
enum class Route { direct, launcher };

using CommandId = uint32_t;

// What happened to a background command. A launcher start is told in two
// steps (started or failed, then ended); a direct start only ends.
struct CommandEvent {
  enum class Kind : uint8_t { started, failed, ended };
  Kind kind;
  CommandId id;
  int32_t value;  // started: the pid; failed: the errno; ended: the wait status
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Runs the command and waits for it: its wait status, or kNotStarted.
  virtual int run_and_wait(const Command& command) = 0;
  [[nodiscard]] virtual bool has_launcher() const = 0;
  // Starts the command in the background by that route; a launcher start
  // falls back to a direct one when the launcher is gone. The route it took,
  // or none (errno set) when it could not start here.
  virtual std::optional<Route> start(CommandId id, const Command& command, Route route) = 0;
  // SIGKILL to the command's process group, if it has not ended yet.
  virtual void kill_command(CommandId id) = 0;
  // Events since the last call, appended in the order they happened. The
  // caller says which routes have commands running, so a pass with none
  // running asks the kernel nothing. True when the launcher was lost since
  // the last call: what it had started is no longer anyone's to count.
  virtual bool collect_events(bool direct_running, bool launcher_running, std::vector<CommandEvent>& out) = 0;
  // Readable when the launcher has news, or -1.
  [[nodiscard]] virtual int notify_fd() const { return -1; }
};

// The production spawner: posix_spawn() here, and the launcher once started.
class ProcessSpawner : public Spawner {
 public:
  ProcessSpawner() = default;
  ~ProcessSpawner() override;
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Forks the launcher. It keeps no descriptor but its two channels, starts
  // commands 10 nice steps below its own, ignores SIGHUP and SIGUSR1, and
  // ends when the daemon does.
  bool start_launcher();

  int run_and_wait(const Command& command) override;
  [[nodiscard]] bool has_launcher() const override { return static_cast<bool>(requests_); }
  std::optional<Route> start(CommandId id, const Command& command, Route route) override;
  void kill_command(CommandId id) override;
  bool collect_events(bool direct_running, bool launcher_running, std::vector<CommandEvent>& out) override;
  [[nodiscard]] int notify_fd() const override { return events_.get(); }
  [[nodiscard]] pid_t launcher_pid() const { return launcher_; }

 private:
  bool send_to_launcher(char what, CommandId id, const Command* command);
  void lose_launcher();

  UniqueFd requests_;  // to the launcher: one message per start or kill
  UniqueFd events_;    // from the launcher: fixed-size CommandEvent records
  pid_t launcher_ = -1;
  bool lost_ = false;                               // lost since the last collect_events()
  std::unordered_map<pid_t, CommandId> direct_;     // started here and not yet reaped
};

}  // namespace gvk
