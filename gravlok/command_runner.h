#pragma once
// Running the administrator's scripts and the resolver: the policy (budgets,
// queue, order) over a Spawner, which only starts processes.
//
// Background commands are of two kinds, each with its line in kPolicies:
// blocks and unblocks are rare and must not wait behind anything, so they
// start in-process at once, or wait in order in the queue while every slot is
// taken; resolver starts come with every new source (a flood of them under
// forged addresses), so they go to the launcher and are refused while every
// slot is taken. Both kinds share kMaxBackground slots.
#include <deque>
#include <vector>

#include "gravlok/spawner.h"

namespace gvk {

enum class CommandKind { block, resolver };

class CommandRunner {
 public:
  static constexpr int kMaxBackground = 64;

  explicit CommandRunner(Spawner& spawner) : spawner_(spawner) {}
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs the command and waits for it (start-up only).
  void run_and_wait(const Command& command) { spawner_.run_and_wait(command); }
  // A block or unblock: starts it, or queues it in order until a slot is free.
  void run_in_background(const Command& command) { submit(CommandKind::block, command); }
  // A resolver: starts it if a slot is free; false (and nothing done) if not.
  bool try_run_in_background(const Command& command) { return submit(CommandKind::resolver, command); }
  [[nodiscard]] bool has_free_slot() const { return running() < kMaxBackground; }
  // Hands pending starts to the launcher, counts what ended and starts queued
  // commands. Called at the start of every pass.
  void reap();
  [[nodiscard]] bool has_queued() const { return !queued_.empty(); }
  // Started and not yet seen to end, both ways, and those waiting for the launcher.
  [[nodiscard]] int running() const {
    return running_direct_ + running_launcher_ + static_cast<int>(to_launcher_.size());
  }
  // Readable when a background command has ended (the loop waits on it too), or -1.
  [[nodiscard]] int notify_fd() const { return spawner_.notify_fd(); }

 private:
  struct Policy {
    Route route;
    bool queue_when_full;  // else refused
  };
  static constexpr Policy policy_of(CommandKind kind) {
    return kind == CommandKind::block ? Policy{Route::direct, true} : Policy{Route::launcher, false};
  }

  bool submit(CommandKind kind, const Command& command);
  void start(const Command& command, Route route);
  void start_now(const Command& command, Route route);
  void hand_over();

  Spawner& spawner_;
  int running_direct_ = 0;
  int running_launcher_ = 0;
  std::deque<Command> queued_;          // blocks waiting for a slot, in order
  std::vector<Command> to_launcher_;    // counted as running, sent at the next reap()
};

// The production runner: the policy over processes of this machine.
class SpawnRunner final : private ProcessSpawner, public CommandRunner {
 public:
  SpawnRunner() : CommandRunner(static_cast<ProcessSpawner&>(*this)) {}
  using ProcessSpawner::launcher_pid;
  using ProcessSpawner::start_launcher;
  using CommandRunner::notify_fd;
  using CommandRunner::run_and_wait;
};

}  // namespace gvk
