#pragma once
// Starting processes: the mechanism, without policy. A command is a program
// and at most one argument; it is started without a shell, either here with
// posix_spawn() or by the launcher, a small process of the daemon's own that
// starts what it is sent so that the loop only sends a message.
#include <sys/types.h>

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace gvk {

struct Command {
  std::string program;
  std::string argument;  // empty: no argument
};

// The command as the system writes it: "program argument", plus " &" when it
// runs in the background.
std::string command_text(const Command& command, bool background);

// Starts the program with its one argument, without a shell; -1 if it cannot start.
pid_t spawn_command(const Command& command);

// The two ways a background command can start.
enum class Route { direct, launcher };

class Spawner {
 public:
  // Commands seen to end since the last collect_ended(), by route. When the
  // launcher is lost, what it had started is no longer anyone's to count.
  struct Ended {
    int direct = 0;
    int launcher = 0;
    bool launcher_lost = false;
  };

  virtual ~Spawner() = default;
  // Runs the command and waits for it.
  virtual void run_and_wait(const Command& command) = 0;
  [[nodiscard]] virtual bool has_launcher() const = 0;
  // Starts the command in the background by that route; a launcher start
  // falls back to a direct one when the launcher is gone. The route it took,
  // or none when it could not start.
  virtual std::optional<Route> start(const Command& command, Route route) = 0;
  // The caller says which routes have commands running, so a pass with none
  // running asks the kernel nothing.
  virtual Ended collect_ended(bool direct_running, bool launcher_running) = 0;
  // Readable when a command started by the launcher has ended, or -1.
  [[nodiscard]] virtual int notify_fd() const { return -1; }
};

// The production spawner: posix_spawn() here, and the launcher once started.
class ProcessSpawner : public Spawner {
 public:
  ProcessSpawner() = default;
  ~ProcessSpawner() override;
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Forks the launcher. It keeps no descriptor but its two channels, ignores
  // SIGHUP and SIGUSR1, and ends when the daemon does.
  bool start_launcher();

  void run_and_wait(const Command& command) override;
  [[nodiscard]] bool has_launcher() const override { return static_cast<bool>(requests_); }
  std::optional<Route> start(const Command& command, Route route) override;
  Ended collect_ended(bool direct_running, bool launcher_running) override;
  [[nodiscard]] int notify_fd() const override { return done_.get(); }
  [[nodiscard]] pid_t launcher_pid() const { return launcher_; }

 private:
  bool send_to_launcher(const Command& command);
  void lose_launcher();

  UniqueFd requests_;  // to the launcher: "program\0argument" per message
  UniqueFd done_;      // from the launcher: one byte per ended command
  pid_t launcher_ = -1;
  bool lost_ = false;  // the launcher was lost since the last collect_ended()
};

}  // namespace gvk
