// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Running the administrator's scripts and the resolver: the policy (budgets,
// queues, order, deadlines) over a Spawner, which only starts processes.
//
// Background commands come in three kinds. Blocks and unblocks share a
// budget of kBlockSlots that resolvers never touch, so a slow name server
// never delays a block; resolver starts come with every new source (a flood
// of them under forged addresses) and are refused while their own
// kResolverSlots are taken. Every background command goes to the launcher,
// so the loop never pays for a process start.
//
// While the block budget is taken, blocks wait ahead of unblocks: a block is
// the one command whose delay lets an attacker in. Waiting blocks are kept per
// /24 network and the networks take turns, so a flood of forged sources from
// some networks cannot hold back the block of a source in another one (a real
// scanner inside the storm). The block queue is short: when it is full, the
// oldest waiting start of the network with the most waiting is dropped; its
// address stays in the blacklist, and the next start-up applies it again.
//
// A block decided and not yet started is pending, waiting or dropped. A source
// that offends again while pending shows that its block is not in the
// firewall: a dropped start is queued again, and one whose source offends
// again within kPersistence of its last offence is persistent and starts ahead
// of every other, most offences first. Forged sources spread over the whole
// address space defeat networks taking turns, but each forged address is seen
// seldom; a real scanner's probes come milliseconds apart, so its block starts
// at the next free slot whatever the storm. Quiet sources cost nothing more.
// The launcher starts one process at a time, a few hundred a second on a
// small machine: it is handed only kLauncherAhead starts beyond those it has
// begun, so the order chosen here is the order processes begin, and a block
// decided now is not stuck behind dozens already handed over.
// Unblocks wait in a longer queue, whose oldest entry is dropped when full.
// Commands for the same address keep their order.
//
// Every background command has a deadline; a command that outlives it is
// killed with its process group, and the fact logged.
//
// Every command's end comes back with its wait status. A firewall command
// that failed or was killed is counted (failures()) and told in the activity
// log, at most one line a minute per program with the count since the last.
//
// The firewall's own check (and the reconciling step below) is exclusive: it
// starts only while no unblock waits or runs, and no unblock starts while it
// runs, so a check that puts stored blocks back never brings back a block
// lifted meanwhile. A full unblock queue drops nothing: its unblocks give way
// to one reconciling step (InitFW, which sets the firewall to the blacklist
// in one transaction) that covers them and every unblock decided until it
// starts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/activity_log.h"
#include "common/address.h"
#include "gravlok/spawner.h"

namespace gvk {

enum class CommandKind : uint8_t { block, unblock, resolver, exclusive };

// Firewall commands that ended badly (non-zero exit status, killed by a
// signal or by their deadline, or could not start), since the daemon started.
struct CommandFailures {
  uint64_t blocks = 0;
  uint64_t unblocks = 0;
  uint64_t exclusive = 0;  // the firewall check and reconciling steps
  uint64_t reconciles = 0;  // full unblock queues that became one reconciling step (not failures)
};

// What the runner tells its owner of each firewall command that ended.
struct CommandEnd {
  CommandKind kind;
  const Command& command;
  int wait_status;
  // A block that failed: the first line of what it wrote on standard error,
  // cut to kSaidBytes, each control character a "?"; else empty.
  std::string said = {};
};
constexpr size_t kSaidBytes = 120;

// The clock of deadlines and report intervals; tests hand in one they set.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point steady_clock_now() { return std::chrono::steady_clock::now(); }

class CommandRunner {
 public:
  // 64 processes at most, as before the budgets were split; three quarters
  // for the commands that protect the host.
  static constexpr int kBlockSlots = 48;
  static constexpr int kResolverSlots = 16;
  // At the few hundred process starts a second a small machine manages, a
  // full block queue is started within about half a second.
  static constexpr size_t kMaxQueuedBlocks = 128;
  // Enough to keep the launcher busy between two passes of the loop.
  static constexpr int kLauncherAhead = 4;
  // Unblocks come in waves (a storm's blocks expire together, or are lifted
  // early at the blacklist's cap); one dropped leaves its address in the set
  // for the five minutes the set's own timeout adds, so a short queue (under
  // 1 MiB) is enough.
  static constexpr size_t kMaxQueuedUnblocks = 8192;
  // Pending blocks remembered (under 1 MiB with their order). Beyond it the
  // oldest dropped start is forgotten: at 5,000 new forged sources a second
  // each is kept for 1.6 s, longer than kPersistence and far longer than a
  // scanner's next probe takes to find its own; a forged source seen again
  // later leaves its record to the check that follows the drops.
  static constexpr size_t kMaxPendingBlocks = 8192;
  static constexpr std::chrono::seconds kPersistence{1};
  static constexpr std::chrono::seconds kDeadline{60};
  static constexpr std::chrono::seconds kReportInterval{60};

  explicit CommandRunner(Spawner& spawner, SteadyClock clock = steady_clock_now)
      : spawner_(spawner), clock_(std::move(clock)) {}
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Where kills, drops and commands that cannot start are reported; none: not reported.
  void set_log(const ActivityLog* log) { log_ = log; }
  // Called when a block, unblock or exclusive command has ended.
  void set_on_end(std::function<void(const CommandEnd&)> on_end) { on_end_ = std::move(on_end); }
  // The command that sets the firewall to the blacklist in one step; none:
  // a full unblock queue drops its oldest entry.
  void set_reconcile_command(Command command) { reconcile_command_ = std::move(command); }

  // Runs the command and waits for it (start-up only): its wait status.
  int run_and_wait(const Command& command) { return spawner_.run_and_wait(command); }
  // A block or unblock: starts it, or queues it until a slot of its budget is free.
  // The kind is always said: an unblock queued as a block would crowd out blocks.
  void run_in_background(const Command& command, CommandKind kind);
  // The source offended again while blacklisted: counts the offence of its
  // pending block, and queues it again if its start was dropped.
  void note_offence(BlockKey key);
  // An exclusive command: starts it when a block slot is free, no unblock
  // waits or runs and no exclusive command runs or waits; false (and nothing
  // done) if not.
  bool try_run_exclusive(const Command& command);
  [[nodiscard]] const CommandFailures& failures() const { return failures_; }
  // A resolver: starts it if a resolver slot is free; false (and nothing done) if not.
  bool try_run_in_background(const Command& command);
  // A block could start now: a slot of the block budget is free and no block waits.
  [[nodiscard]] bool has_free_block_slot() const { return queued_blocks_ == 0 && block_can_start(); }
  // A resolver slot is free.
  [[nodiscard]] bool has_free_slot() const { return resolvers_running_ < kResolverSlots; }
  // Hands pending starts to the launcher, takes in what happened to running
  // commands, kills those past their deadline and starts queued commands.
  // Called at the start of every pass.
  void reap();
  // Block starts dropped from a full queue since the start: their records
  // wait for the next firewall check (or start-up) to reach the set.
  [[nodiscard]] uint64_t block_starts_dropped() const { return block_starts_dropped_; }
  [[nodiscard]] bool has_queued() const { return queued_blocks_ > 0 || !unblocks_.empty() || reconcile_waiting_; }
  [[nodiscard]] size_t queued() const { return queued_blocks_ + unblocks_.size() + (reconcile_waiting_ ? 1 : 0); }
  // Started and not yet seen to end, both ways, and those waiting for the launcher.
  [[nodiscard]] int running() const { return blocks_running_ + resolvers_running_; }
  [[nodiscard]] int running_blocks() const { return blocks_running_; }
  // Readable when a background command has ended (the loop waits on it too), or -1.
  [[nodiscard]] int notify_fd() const { return spawner_.notify_fd(); }

 private:
  struct Running {
    CommandId id;
    CommandKind kind;
    Route route;
    bool handed;  // sent to the launcher or started; else waits for the next reap()
    bool killed;
    bool begun;   // its process exists (the launcher said so, or started here)
    std::chrono::steady_clock::time_point started;
    Command command;
    UniqueFd error;  // a block's standard error, read when it fails
  };
  // Queued commands name their program by its place in programs_: a full
  // unblock queue then costs tens of bytes per entry, not a path each.
  struct Queued {
    CommandKind kind;
    uint8_t program;
    std::string argument;
    std::optional<BlockKey> key;
  };

  void start(CommandKind kind, const Command& command);
  void hand_over(Running& entry);
  void take_event(const CommandEvent& event);
  void end(std::vector<Running>::iterator entry);
  void finish(std::vector<Running>::iterator entry, int wait_status);
  void count_failure(const Running& entry, int wait_status);
  void report_failures();
  [[nodiscard]] bool unblock_waits_or_runs() const;
  void absorb_unblocks();
  void enforce_deadlines();
  [[nodiscard]] bool block_can_start() const;
  void start_queued();
  void enqueue_block(const Command& command);
  Queued take_next_block();
  [[nodiscard]] bool block_waits(const Command& command) const;
  void enqueue_unblock(CommandKind kind, const Command& command);
  [[nodiscard]] bool address_busy(const std::string& argument) const;
  [[nodiscard]] Command command_of(const Queued& queued) const;
  Queued queued_of(CommandKind kind, const Command& command);
  void enqueue_persistent(BlockKey key);
  void drop_pending(const std::optional<BlockKey>& key);
  void bound_pending();
  void remove_from_lane(BlockKey key);
  void report_cannot_start(const std::string& program, int error);
  void report_drops();

  Spawner& spawner_;
  SteadyClock clock_;
  const ActivityLog* log_ = nullptr;
  CommandId next_id_ = 1;
  std::vector<Running> running_;  // at most kBlockSlots + kResolverSlots
  int blocks_running_ = 0, resolvers_running_ = 0;
  bool handover_pending_ = false;
  std::chrono::steady_clock::time_point next_deadline_ = std::chrono::steady_clock::time_point::max();
  // Waiting blocks by their key's network (a command without a key: the
  // default key's), in order within each; lane_order_ holds each network
  // with blocks once.
  std::unordered_map<BlockKey, std::deque<Queued>> block_lanes_;
  std::deque<BlockKey> lane_order_;
  size_t queued_blocks_ = 0;
  std::deque<Queued> unblocks_;  // unblocks, and blocks that must follow one of the same address
  std::unordered_map<std::string, int> unblocks_by_address_;
  std::vector<std::string> programs_;
  std::vector<CommandEvent> events_;
  uint64_t dropped_blocks_ = 0, dropped_unblocks_ = 0, absorbed_ = 0;
  uint64_t block_starts_dropped_ = 0;  // since the start, never reset
  struct PendingBlock {
    uint8_t program;
    bool waiting;  // in a lane or in persistent_; else dropped
    bool persistent;
    uint32_t offences;
    std::chrono::steady_clock::time_point last_offence;
  };
  std::unordered_map<BlockKey, PendingBlock> pending_blocks_;
  std::deque<BlockKey> pending_order_;  // as they came; may hold keys no longer pending
  std::vector<BlockKey> persistent_;  // waiting persistent blocks, at most kMaxQueuedBlocks
  std::chrono::steady_clock::time_point last_drop_report_{};
  bool drop_reported_ = false;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> start_failure_reported_;
  std::function<void(const CommandEnd&)> on_end_;
  CommandFailures failures_;
  // Failures per program not yet told, the last of them, and when the program's last line was written.
  struct FailureReport {
    uint64_t untold = 0;
    std::string last;
    bool told = false;
    std::chrono::steady_clock::time_point told_at{};
  };
  std::unordered_map<std::string, FailureReport> failure_reports_;
  bool failures_untold_ = false;
  int exclusive_running_ = 0;
  std::optional<Command> reconcile_command_;
  bool reconcile_waiting_ = false;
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
