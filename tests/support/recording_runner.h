#pragma once
// The real command policy over a spawner that records the command texts
// instead of starting processes. A background command ends by the next
// reap() unless the test holds commands, which then keep their slots until
// end_commands().
#include <string>
#include <utility>
#include <vector>

#include "gravlok/command_runner.h"

namespace gvk::test {

class RecordingSpawner : public Spawner {
 public:
  void run_and_wait(const Command& command) override { commands.push_back(command_text(command, false)); }
  [[nodiscard]] bool has_launcher() const override { return false; }
  std::optional<Route> start(const Command& command, Route) override {
    commands.push_back(command_text(command, true));
    ++running;
    return Route::direct;
  }
  Ended collect_ended(bool, bool) override {
    const int ending = hold ? std::exchange(to_end, 0) : running;
    running -= ending;
    return {.direct = ending, .launcher = 0, .launcher_lost = false};
  }

  std::vector<std::string> commands;
  bool hold = false;
  int running = 0;
  int to_end = 0;
};

class RecordingRunner final : private RecordingSpawner, public CommandRunner {
 public:
  RecordingRunner() : CommandRunner(static_cast<RecordingSpawner&>(*this)) {}

  // Started commands keep their slots from now on, until end_commands().
  void hold_commands() { hold = true; }
  // Ends n held commands; their slots are free after the next reap().
  void end_commands(int n) { to_end += n; }

  using RecordingSpawner::commands;
  using CommandRunner::notify_fd;
  using CommandRunner::run_and_wait;
};

}  // namespace gvk::test
