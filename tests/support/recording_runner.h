// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The real command policy over a spawner that records the command texts
// instead of starting processes. A background command ends by the next
// reap() unless the test holds commands, which then keep their slots until
// end_commands(). A program ends with exit status 0 unless the test set
// another for it in exit_status (a wait status, as waitpid() gives it).
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gravlok/command_runner.h"

namespace gvk::test {

class RecordingSpawner : public Spawner {
 public:
  int run_and_wait(const Command& command) override {
    commands.push_back(command_text(command, false));
    return status_of(command.program);
  }
  [[nodiscard]] bool has_launcher() const override { return false; }
  std::optional<Route> start(CommandId id, const Command& command, Route) override {
    commands.push_back(command_text(command, true));
    const auto said = error_text.find(command.program);
    if (said != error_text.end() && command.error_fd >= 0)
      [[maybe_unused]] const ssize_t n = write(command.error_fd, said->second.data(), said->second.size());
    running.push_back(id);
    programs.push_back(command.program);
    return Route::direct;
  }
  void kill_command(CommandId id) override { killed.push_back(id); }
  bool collect_events(bool, bool, std::vector<CommandEvent>& out) override {
    const size_t ending = hold ? std::min(std::exchange(to_end, 0), running.size()) : running.size();
    for (size_t i = 0; i < ending; ++i) out.push_back({CommandEvent::Kind::ended, running[i], status_of(programs[i])});
    running.erase(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(ending));
    programs.erase(programs.begin(), programs.begin() + static_cast<std::ptrdiff_t>(ending));
    return false;
  }

  [[nodiscard]] int status_of(const std::string& program) const {
    const auto it = exit_status.find(program);
    return it == exit_status.end() ? 0 : it->second;
  }

  std::vector<std::string> commands;
  std::map<std::string, int> exit_status;
  std::map<std::string, std::string> error_text;  // what a program writes on its standard error
  std::vector<CommandId> running, killed;
  std::vector<std::string> programs;  // of running, in the same order
  bool hold = false;
  size_t to_end = 0;
};

class RecordingRunner final : private RecordingSpawner, public CommandRunner {
 public:
  RecordingRunner() : CommandRunner(static_cast<RecordingSpawner&>(*this)) {}

  // Started commands keep their slots from now on, until end_commands().
  void hold_commands() { hold = true; }
  // Ends the n oldest held commands; their slots are free after the next reap().
  void end_commands(size_t n) { to_end += n; }

  using RecordingSpawner::commands;
  using RecordingSpawner::exit_status;
  using RecordingSpawner::error_text;
  using CommandRunner::notify_fd;
  using CommandRunner::run_and_wait;
};

}  // namespace gvk::test
