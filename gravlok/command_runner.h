#pragma once
// Running the administrator's scripts and the resolver. A command is a program
// and at most one argument (always a checked dotted quad); it is started
// without a shell. Background commands are bounded: at most kMaxBackground run
// at once.
#include <sys/types.h>

#include <deque>
#include <string>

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
};

// Production runner: posix_spawn() of the program, reaped with waitpid().
class SpawnRunner final : public CommandRunner {
 public:
  void run_and_wait(const Command& command) override;
  void run_in_background(const Command& command) override;
  bool try_run_in_background(const Command& command) override;
  [[nodiscard]] bool has_free_slot() const override { return running_ < kMaxBackground; }
  void reap() override;
  [[nodiscard]] bool has_queued() const override { return !queued_.empty(); }
  [[nodiscard]] int running() const { return running_; }

 private:
  pid_t spawn(const Command& command);
  int running_ = 0;
  std::deque<Command> queued_;
};

}  // namespace gvk
