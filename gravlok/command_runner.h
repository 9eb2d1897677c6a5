#pragma once
// Running the administrator's scripts and the resolver. A command is a program
// and at most one argument (always a checked dotted quad); it is started
// without a shell. Background commands are bounded: at most kMaxBackground run
// at once.
#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace gvk {

struct Command {
  std::string program;
  std::string argument;  // empty: no argument
};

// The command as the system writes it: "program argument", plus " &" when it
// runs in the background.
std::string command_text(const Command& command, bool background);

class CommandRunner {
 public:
  static constexpr int kMaxBackground = 64;
  virtual ~CommandRunner() = default;
  // Runs the command and waits for it (start-up only).
  virtual void run_and_wait(const Command& command) = 0;
  // Starts it in the background, or queues it in order until a slot is free.
  virtual void run_in_background(const Command& command) = 0;
  // Starts it in the background if a slot is free; false (and nothing done) if not.
  virtual bool try_run_in_background(const Command& command) = 0;
  [[nodiscard]] virtual bool has_free_slot() const { return true; }
  // Reaps finished background commands and starts queued ones. Called every pass.
  virtual void reap() {}
  // True while commands wait for a slot.
  [[nodiscard]] virtual bool has_queued() const { return false; }
  // A descriptor that becomes readable when a background command has ended
  // (the loop waits on it too), or -1.
  [[nodiscard]] virtual int notify_fd() const { return -1; }
};

// Production runner. Once the daemon has detached, resolver starts (one per
// new source, so a flood of them under forged addresses) go to a small
// launcher process of the daemon's own, so the loop never waits for them: a
// spawn holds the caller for about half a millisecond, long enough to
// overflow a socket queue under a flood. Blocks and unblocks are rare and
// must not wait behind anything: they start in-process with posix_spawn(), as
// everything does before the launcher exists or should it be gone.
class SpawnRunner final : public CommandRunner {
 public:
  SpawnRunner() = default;
  ~SpawnRunner() override;
  SpawnRunner(const SpawnRunner&) = delete;
  SpawnRunner& operator=(const SpawnRunner&) = delete;

  // Forks the launcher. It keeps no descriptor but its two channels, ignores
  // SIGHUP and SIGUSR1, and ends when the daemon does.
  bool start_launcher();

  void run_and_wait(const Command& command) override;
  void run_in_background(const Command& command) override;
  bool try_run_in_background(const Command& command) override;
  [[nodiscard]] bool has_free_slot() const override { return running_ < kMaxBackground; }
  void reap() override;
  [[nodiscard]] bool has_queued() const override { return !queued_.empty(); }
  // Readable when a command started by the launcher has ended.
  [[nodiscard]] int notify_fd() const override { return done_.get(); }
  [[nodiscard]] int running() const { return running_; }
  [[nodiscard]] pid_t launcher_pid() const { return launcher_; }

 private:
  enum class Route { direct, launcher };
  void start(const Command& command, Route route);
  void lose_launcher();
  void hand_over();

  UniqueFd requests_;  // to the launcher: "program\0argument" per message
  UniqueFd done_;      // from the launcher: one byte per ended command
  pid_t launcher_ = -1;
  int running_ = 0;         // started and not yet seen to end, both ways
  int running_direct_ = 0;  // of those, started in-process
  std::deque<Command> queued_;
  std::vector<Command> to_launcher_;  // counted as running, sent at the next reap()
};

// Starts the program with its one argument, without a shell; -1 if it cannot start.
pid_t spawn_command(const Command& command);

}  // namespace gvk
