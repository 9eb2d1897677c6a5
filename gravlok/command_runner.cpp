#include "gravlok/command_runner.h"
// STUB
namespace gvk {
std::string command_text(const Command& command, bool background) {
  std::string text = command.program;
  if (!command.argument.empty()) text += " " + command.argument;
  if (background) text += " &";
  return text;
}
void SpawnRunner::run_and_wait(const Command&) {}
void SpawnRunner::run_in_background(const Command&) {}
bool SpawnRunner::try_run_in_background(const Command&) { return false; }
void SpawnRunner::reap() {}
pid_t SpawnRunner::spawn(const Command&) { return -1; }
}  // namespace gvk
