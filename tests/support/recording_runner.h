#pragma once
// A command runner that records the command texts instead of running them.
#include <string>
#include <vector>

#include "gravlok/command_runner.h"

namespace gvk::test {

class RecordingRunner final : public CommandRunner {
 public:
  void run_and_wait(const Command& command) override { commands.push_back(command_text(command, false)); }
  void run_in_background(const Command& command) override { commands.push_back(command_text(command, true)); }
  bool try_run_in_background(const Command& command) override {
    if (slots_free == 0) return false;
    commands.push_back(command_text(command, true));
    return true;
  }

  [[nodiscard]] bool has_free_slot() const override { return slots_free > 0; }

  std::vector<std::string> commands;
  int slots_free = kMaxBackground;  // a test sets 0 to see a full runner refuse
};

}  // namespace gvk::test
