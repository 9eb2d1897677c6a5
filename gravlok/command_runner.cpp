#include "gravlok/command_runner.h"

namespace gvk {

bool CommandRunner::submit(CommandKind kind, const Command& command) {
  const Policy policy = policy_of(kind);
  if (!has_free_slot()) {
    if (!policy.queue_when_full) return false;
    queued_.push_back(command);
    return true;
  }
  start(command, policy.route);
  return true;
}

void CommandRunner::start(const Command& command, Route route) {
  if (route == Route::launcher && spawner_.has_launcher()) {
    // Handed over at the next reap(), at the start of the next pass: a block
    // decided for the same datagram starts first, undisturbed by this start.
    to_launcher_.push_back(command);
    return;
  }
  start_now(command, Route::direct);
}

void CommandRunner::start_now(const Command& command, Route route) {
  const std::optional<Route> took = spawner_.start(command, route);
  if (took == Route::direct) ++running_direct_;
  if (took == Route::launcher) ++running_launcher_;
}

void CommandRunner::hand_over() {
  std::vector<Command> pending;
  pending.swap(to_launcher_);
  for (const Command& command : pending) start_now(command, Route::launcher);
}

void CommandRunner::reap() {
  if (!to_launcher_.empty()) hand_over();
  const Spawner::Ended ended = spawner_.collect_ended(running_direct_ > 0, running_launcher_ > 0);
  running_direct_ -= ended.direct;
  running_launcher_ -= ended.launcher;
  if (ended.launcher_lost) running_launcher_ = 0;
  while (has_free_slot() && !queued_.empty()) {
    start(queued_.front(), Route::direct);
    queued_.pop_front();
  }
}

}  // namespace gvk
