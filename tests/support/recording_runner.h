#pragma once
// The real command policy over a spawner that records the command texts
// instead of starting processes. A background command ends by the next
// reap() unless the test holds commands, which then keep their slots until
// end_commands().
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gravlok/command_runner.h"

namespace gvk::test {

class RecordingSpawner : public Spawner {
 public:
  void run_and_wait(const Command& command) override { commands.push_back(command_text(command, false)); }
  [[nodiscard]] bool has_launcher() const override { return false; }
  std::optional<Route> start(CommandId id, const Command& command, Route) override {
    commands.push_back(command_text(command, true));
    running.push_back(id);
    return Route::direct;
  }
  void kill_command(CommandId id) override { killed.push_back(id); }
  bool collect_events(bool, bool, std::vector<CommandEvent>& out) override {
    const size_t ending = hold ? std::min(std::exchange(to_end, 0), running.size()) : running.size();
    for (size_t i = 0; i < ending; ++i) out.push_back({CommandEvent::Kind::ended, running[i], 0});
    running.erase(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(ending));
    return false;
  }

  std::vector<std::string> commands;
  std::vector<CommandId> running, killed;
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
  using CommandRunner::notify_fd;
  using CommandRunner::run_and_wait;
};

}  // namespace gvk::test
