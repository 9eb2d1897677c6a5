// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/command_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/address.h"

namespace gvk {

namespace {

// A command given as text (a tool's, a test's) names its key by its argument.
std::optional<BlockKey> key_of(const Command& command) {
  // A key given with the command wins. Text is parsed as IPv4 only, so an IPv6 argument without a
  // key yields nullopt and its block is queued with no pending record.
  if (command.key) return command.key;
  if (const std::optional<Ipv4Address> address = Ipv4Address::parse(command.argument)) return BlockKey(*address);
  return std::nullopt;
}

// Commands without a key share one lane, that of the default BlockKey, and so take turns with the
// real networks as if they were one.
BlockKey lane_of(const std::optional<BlockKey>& key) { return key ? key->network() : BlockKey(); }

}  // namespace

// Resolver and exclusive commands run now or not at all: the result of the try is ignored here and
// nothing is queued. Blocks and unblocks are started, queued or left to a waiting reconciling
// step.
void CommandRunner::run_in_background(const Command& command, CommandKind kind) {
  if (kind == CommandKind::resolver) {
    try_run_in_background(command);
    return;
  }
  if (kind == CommandKind::exclusive) {
    try_run_exclusive(command);
    return;
  }
  // Unblocks decided before a waiting reconciling step starts are its work.
  if (reconcile_waiting_ && (kind == CommandKind::unblock || unblocks_by_address_.contains(command.argument)))
    return;
  const std::optional<BlockKey> key = key_of(command);
  if (!pending_blocks_.empty()) {
    const auto pending = key ? pending_blocks_.find(*key) : pending_blocks_.end();
    if (pending != pending_blocks_.end()) {
      // An unblock passes through with the record untouched: block_waits() then sends it to the
      // unblock queue. If the block of A waits and an unblock of A arrives, start_queued() runs
      // the block first and holds the unblock until that block has ended.
      if (pending->second.waiting) {
        if (kind == CommandKind::block) return;  // it waits already
      } else {
        // The record of a dropped start goes, so that a later offence cannot queue a block that
        // contradicts this command.
        pending_blocks_.erase(pending);  // this command now decides the address
      }
    }
  }
  // A command for an address with an unblock still running or waiting goes
  // behind it, so the firewall ends as the last command for it says.
  const bool after_unblock = unblocks_by_address_.contains(command.argument) || address_busy(command.argument);
  const bool slot_free = block_can_start();
  if (kind == CommandKind::block) {
    if (after_unblock) {
      // A block behind an unblock joins the unblock queue, under its own kind, because that queue
      // keeps arrival order; the lanes would let it overtake the unblock.
      enqueue_unblock(kind, command);
    } else if (slot_free && queued_blocks_ == 0) {
      // A free slot is not enough: with other blocks waiting, a direct start would jump their
      // turn.
      start(kind, command);
    } else {
      enqueue_block(command);
    }
    return;
  }
  // An unblock starts at once only if nothing is ahead of it: no queued block, no earlier unblock,
  // no exclusive command running, and no command for the same address waiting or running.
  if (slot_free && queued_blocks_ == 0 && unblocks_.empty() && exclusive_running_ == 0 && !after_unblock &&
      !block_waits(command)) {
    start(kind, command);
  } else {
    enqueue_unblock(kind, command);
  }
}

// Works only on addresses that have a pending record, meaning a block start that waits or was
// dropped. A dropped start is queued again here, and a second offence soon after the last moves
// the address from its network's lane to the persistent list.
void CommandRunner::note_offence(BlockKey key) {
  if (pending_blocks_.empty()) return;
  const auto found = pending_blocks_.find(key);
  if (found == pending_blocks_.end()) return;
  PendingBlock& pending = found->second;
  const auto now = clock_();
  // Taken before the update, to tell an address that becomes persistent now, and must change
  // queues, from one that already sits in the right queue.
  const bool was_persistent = pending.persistent;
  if (now - pending.last_offence < kPersistence) pending.persistent = true;
  pending.last_offence = now;
  // Stops at the maximum: wrapping to 0 would make the busiest source look like the quietest when
  // persistent blocks are ranked.
  if (pending.offences < UINT32_MAX) ++pending.offences;
  // A scanner's every probe comes here while its block waits: nothing more to do then.
  if (pending.waiting && (was_persistent || !pending.persistent)) return;
  // enqueue_persistent() does not look in the lanes, so the lane entry must go first or the same
  // block would be queued and counted twice.
  if (pending.waiting) remove_from_lane(key);  // just became persistent
  if (pending.persistent) {
    enqueue_persistent(key);
  } else {
    // The pending record already exists, so enqueue_block() only marks it waiting again and keeps
    // its offence count.
    enqueue_block(key_command(programs_[pending.program], key));
  }
}

// The unblock queue can also hold blocks placed behind an unblock, and these count as well. A
// waiting reconciling step counts because it stands for unblocks it has taken over.
bool CommandRunner::unblock_waits_or_runs() const {
  return !unblocks_.empty() || reconcile_waiting_ ||
         std::any_of(running_.begin(), running_.end(), [](const Running& r) { return r.kind == CommandKind::unblock; });
}

// Refuses while an unblock waits or runs or another exclusive command runs. Blocks do not prevent
// it: they may run beside it, if a slot is left.
bool CommandRunner::try_run_exclusive(const Command& command) {
  if (exclusive_running_ > 0 || unblock_waits_or_runs() || !block_can_start()) return false;
  start(CommandKind::exclusive, command);
  return true;
}

// False means the command was not accepted. True means it took a slot, not that it runs: the
// launcher may get it only at the next reap(), and starting may still fail.
bool CommandRunner::try_run_in_background(const Command& command) {
  if (!has_free_slot()) return false;
  start(CommandKind::resolver, command);
  return true;
}

void CommandRunner::start(CommandKind kind, const Command& command) {
  // The entry takes its slot before the spawner is asked, so the counts already include a resolver
  // whose handover is put off.
  running_.push_back({next_id_++, kind, Route::launcher, false, false, false, {}, command});
  running_.back().command.yields = kind == CommandKind::resolver;
  (kind == CommandKind::resolver ? resolvers_running_ : blocks_running_) += 1;
  if (kind == CommandKind::exclusive) ++exclusive_running_;
  if (kind == CommandKind::resolver && spawner_.has_launcher()) {
    // Handed over at the next reap(), at the start of the next pass: a block
    // decided for the same datagram goes to the launcher first.
    handover_pending_ = true;
    return;
  }
  hand_over(running_.back());
  // A failed handover ends the entry here, with kNotStarted, which gives its slot back at once.
  if (!running_.back().handed) finish(running_.end() - 1, kNotStarted);
}

// On failure the entry is left with handed false and stays in running_; the caller must finish it.
void CommandRunner::hand_over(Running& entry) {
  const std::optional<Route> took = spawner_.start(entry.id, entry.command, Route::launcher);
  if (!took) {
    // errno must be read right after the failed start, before another call can change it.
    report_cannot_start(entry.command.program, errno);
    return;
  }
  entry.route = *took;
  entry.handed = true;
  // A direct start has begun by now. One given to the launcher counts as waiting there until its
  // started event comes, and block_can_start() limits how many do.
  entry.begun = *took == Route::direct;
  // The deadline runs from the handover, so time spent waiting in the launcher counts towards it.
  entry.started = clock_();
  next_deadline_ = std::min(next_deadline_, entry.started + kDeadline);
}

// The counters are lowered by the entry's kind, so this must come before the erase. The erase
// invalidates iterators at and behind the entry; callers that loop keep an index.
void CommandRunner::end(std::vector<Running>::iterator entry) {
  (entry->kind == CommandKind::resolver ? resolvers_running_ : blocks_running_) -= 1;
  if (entry->kind == CommandKind::exclusive) --exclusive_running_;
  running_.erase(entry);
}

void CommandRunner::finish(std::vector<Running>::iterator entry, int wait_status) {
  if (entry->kind != CommandKind::resolver) {
    if (!ended_well(entry->command, wait_status)) count_failure(*entry, wait_status);
    if (on_end_) on_end_({entry->kind, entry->command, wait_status});
  }
  end(entry);
}

void CommandRunner::count_failure(const Running& entry, int wait_status) {
  switch (entry.kind) {
    case CommandKind::block: ++failures_.blocks; break;
    case CommandKind::unblock: ++failures_.unblocks; break;
    case CommandKind::exclusive: ++failures_.exclusive; break;
    case CommandKind::resolver: return;
  }
  // A command that could not start, or that the deadline killed, has its line already.
  if (wait_status == kNotStarted || entry.killed) return;
  // Failures are summed per program, and only the text of the last one is kept for the log line.
  FailureReport& report = failure_reports_[entry.command.program];
  ++report.untold;
  report.last = command_text(entry.command, false) + ": " + describe_end(wait_status);
  failures_untold_ = true;
}

// The first failure of a program is told at the next pass, later ones summed
// at most once a minute.
void CommandRunner::report_failures() {
  const auto now = clock_();
  bool untold = false;
  for (auto& [program, report] : failure_reports_) {
    if (report.untold == 0) continue;
    if (report.told && now - report.told_at < kReportInterval) {
      untold = true;
      continue;
    }
    if (log_ != nullptr)
      // In the journal: the activity log has never had a line for how a command ended.
      log_->log_journal_format("Failed: %llu run%s of %s (last: %s)", static_cast<unsigned long long>(report.untold),
                               report.untold == 1 ? "" : "s", program.c_str(), report.last.c_str());
    report.untold = 0;
    report.told = true;
    report.told_at = now;
  }
  failures_untold_ = untold;
}

// A started event only marks the entry as begun, which makes room for another handover to the
// launcher. The other kinds end it: for failed the value is an error number, otherwise the wait
// status.
void CommandRunner::take_event(const CommandEvent& event) {
  const auto entry = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.id == event.id; });
  if (entry == running_.end()) return;  // an event of a command already given up with a lost launcher
  if (event.kind == CommandEvent::Kind::started) {
    entry->begun = true;
    return;
  }
  if (event.kind == CommandEvent::Kind::failed) {
    report_cannot_start(entry->command.program, event.value);
    finish(entry, kNotStarted);
    return;
  }
  finish(entry, event.value);
}

// Run once per pass. The order matters: ends are collected before the queues are looked at, so a
// slot freed now is filled in the same pass, and drops and failures are reported last, with this
// pass included.
void CommandRunner::reap() {
  if (handover_pending_) {
    handover_pending_ = false;
    for (Running& entry : running_)
      if (!entry.handed) hand_over(entry);
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->handed) {
        ++it;
        continue;
      }
      // finish() erases the entry and invalidates the iterator, so the position is kept as an
      // index. If entry 1 of 0, 1, 2 goes, index 1 then holds the former entry 2, which is looked
      // at next.
      const auto at = it - running_.begin();
      finish(it, kNotStarted);
      it = running_.begin() + at;
    }
  }
  if (!running_.empty()) {
    const bool direct = std::any_of(running_.begin(), running_.end(), [](const Running& r) { return r.route == Route::direct; });
    const bool launcher = std::any_of(running_.begin(), running_.end(), [](const Running& r) { return r.route == Route::launcher; });
    events_.clear();
    const bool lost = spawner_.collect_events(direct, launcher, events_);
    // Events that did arrive are taken before a lost launcher is dealt with, so commands known to
    // have ended keep their real status.
    for (const CommandEvent& event : events_) take_event(event);
    if (lost) {
      // What the lost launcher had started is no longer anyone's to count:
      // its end is unknown, never a success.
      for (auto it = running_.begin(); it != running_.end();) {
        if (it->handed && it->route == Route::launcher) {
          const auto at = it - running_.begin();
          finish(it, kNotStarted);
          it = running_.begin() + at;
        } else {
          ++it;
        }
      }
    }
    enforce_deadlines();
  }
  if (has_queued()) start_queued();
  if (dropped_blocks_ + dropped_unblocks_ + absorbed_ > 0) report_drops();
  if (failures_untold_) report_failures();
}

void CommandRunner::enforce_deadlines() {
  if (running_.empty()) return;
  const auto now = clock_();
  if (now < next_deadline_) return;
  next_deadline_ = std::chrono::steady_clock::time_point::max();
  for (Running& entry : running_) {
    if (!entry.handed || entry.killed) continue;
    if (now - entry.started < kDeadline) {
      next_deadline_ = std::min(next_deadline_, entry.started + kDeadline);
      continue;
    }
    // It keeps its slot until it is seen to end, which a killed group soon does.
    spawner_.kill_command(entry.id);
    entry.killed = true;
    if (log_ != nullptr)
      log_->log_journal_format("Killed %s after %lld seconds", command_text(entry.command, false).c_str(),
                               static_cast<long long>(kDeadline.count()));
  }
}

// Two limits apply: the slots shared by blocks, unblocks and exclusive commands, and the number of
// commands given to the launcher but not yet begun. Resolvers count towards the second once handed
// over.
bool CommandRunner::block_can_start() const {
  if (blocks_running_ >= kBlockSlots) return false;
  const auto waiting = std::count_if(running_.begin(), running_.end(), [](const Running& r) {
    return r.handed && r.route == Route::launcher && !r.begun;
  });
  return waiting < kLauncherAhead;
}

// Order of preference: blocks, then a waiting reconciling step, then unblocks. Each start takes
// something off a queue, so the loop ends even if commands fail to start and free their slot at
// once.
void CommandRunner::start_queued() {
  while (block_can_start()) {
    if (queued_blocks_ > 0) {
      start(CommandKind::block, command_of(take_next_block()));
      continue;
    }
    if (exclusive_running_ > 0) return;  // no unblock starts while the firewall is checked
    if (reconcile_waiting_) {
      // Only once every unblock before it has ended: it sets the firewall as
      // the blacklist stands when it starts.
      if (std::any_of(running_.begin(), running_.end(), [](const Running& r) { return r.kind == CommandKind::unblock; }))
        return;
      reconcile_waiting_ = false;
      start(CommandKind::exclusive, *reconcile_command_);
      continue;
    }
    // Only the front is considered. If its address is busy, the unblocks behind it wait too, which
    // keeps commands for one address in order.
    if (unblocks_.empty() || address_busy(unblocks_.front().argument)) return;
    const Queued next = std::move(unblocks_.front());
    unblocks_.pop_front();
    // The count must leave the map at 0, since other methods ask only whether the address is in
    // it. Two queued commands for one address go 2, 1, then erased.
    if (const auto it = unblocks_by_address_.find(next.argument); it != unblocks_by_address_.end() && --it->second == 0)
      unblocks_by_address_.erase(it);
    start(next.kind, command_of(next));
  }
}

void CommandRunner::enqueue_block(const Command& command) {
  // queued_blocks_ counts the lanes and the persistent list together; the difference is what waits
  // in the lanes, which have this limit to themselves.
  if (queued_blocks_ - persistent_.size() >= kMaxQueuedBlocks) {
    // The oldest waiting start of the most crowded network goes (the first
    // such network in turn order on a tie): its address stays recorded as blocked.
    auto crowded = block_lanes_.end();
    for (const BlockKey& network : lane_order_) {
      const auto lane = block_lanes_.find(network);
      // With lanes of 1, 3 and 3 in turn order, the strict comparison keeps the second, the first
      // of the two largest.
      if (crowded == block_lanes_.end() || lane->second.size() > crowded->second.size()) crowded = lane;
    }
    // Must precede the pop, which destroys the key. The record stays, marked as not waiting, so
    // another offence can queue the block again.
    drop_pending(crowded->second.front().key);
    crowded->second.pop_front();
    if (crowded->second.empty()) {
      // A network is in lane_order_ exactly while its lane holds something; take_next_block()
      // relies on it and takes the front of the lane unchecked.
      lane_order_.erase(std::find(lane_order_.begin(), lane_order_.end(), crowded->first));
      block_lanes_.erase(crowded);
    }
    --queued_blocks_;
    ++dropped_blocks_;
    // report_drops() zeroes dropped_blocks_ but leaves this count alone.
    ++block_starts_dropped_;
  }
  const std::optional<BlockKey> key = key_of(command);
  const BlockKey network = lane_of(key);
  // Looked up only after the drop above, which may have erased this very lane.
  std::deque<Queued>& lane = block_lanes_[network];
  if (lane.empty()) lane_order_.push_back(network);
  lane.push_back(queued_of(CommandKind::block, command));
  ++queued_blocks_;
  if (!key) return;
  const auto now = clock_();
  // A first entry starts with one offence, made now. An existing record is kept as it is, so its
  // offences survive a drop and a new start in the queue.
  const auto [pending, added] = pending_blocks_.try_emplace(*key, PendingBlock{lane.back().program, true, false, 1, now});
  pending->second.waiting = true;
  if (!added) return;
  pending_order_.push_back(*key);
  bound_pending();
}

void CommandRunner::bound_pending() {
  // The oldest dropped start goes; waiting ones are kept (at most 256 wait).
  const size_t in_order = pending_order_.size();
  // The loop makes at most one round of the order. Waiting keys move to the back, and without this
  // bound a list of nothing but waiting keys would turn for ever.
  for (size_t looked = 0; pending_blocks_.size() > kMaxPendingBlocks && looked < in_order; ++looked) {
    const BlockKey oldest = pending_order_.front();
    pending_order_.pop_front();
    const auto pending = pending_blocks_.find(oldest);
    if (pending == pending_blocks_.end()) continue;  // started or decided since
    if (pending->second.waiting) {
      pending_order_.push_back(oldest);
      continue;
    }
    pending_blocks_.erase(pending);
  }
  // Keys that left by other ways pile up here; past twice the limit the
  // order is made again from what is pending (its order lost, once in a while).
  if (pending_order_.size() > 2 * kMaxPendingBlocks) {
    pending_order_.clear();
    for (const auto& [key, pending] : pending_blocks_) pending_order_.push_back(key);
  }
}

// The key must have a pending record and be in no lane, as at() throws without the record and a
// lane entry would be a second start.
void CommandRunner::enqueue_persistent(BlockKey key) {
  if (persistent_.size() >= kMaxQueuedBlocks) {
    // The one with the fewest offences goes; it is queued again if its source keeps on.
    const auto fewest = std::min_element(persistent_.begin(), persistent_.end(), [&](const BlockKey& a, const BlockKey& b) {
      return pending_blocks_.at(a).offences < pending_blocks_.at(b).offences;
    });
    // The dropped address remains marked persistent, so its next offence brings it straight back
    // here and not to a lane.
    pending_blocks_.at(*fewest).waiting = false;
    persistent_.erase(fewest);
    --queued_blocks_;
    ++dropped_blocks_;
    ++block_starts_dropped_;
  }
  pending_blocks_.at(key).waiting = true;
  persistent_.push_back(key);
  ++queued_blocks_;
}

// Takes out the queue entry only. The pending record still says waiting, and the caller must queue
// the key again.
void CommandRunner::remove_from_lane(BlockKey key) {
  const BlockKey network = key.network();
  const auto lane = block_lanes_.find(network);
  if (lane == block_lanes_.end()) return;
  const auto entry = std::find_if(lane->second.begin(), lane->second.end(), [&](const Queued& q) { return q.key == key; });
  if (entry == lane->second.end()) return;
  lane->second.erase(entry);
  --queued_blocks_;
  if (lane->second.empty()) {
    lane_order_.erase(std::find(lane_order_.begin(), lane_order_.end(), network));
    block_lanes_.erase(lane);
  }
}

// Needs queued_blocks_ above 0. The persistent list is emptied first, most offences first; after
// that the networks take turns, one block each.
CommandRunner::Queued CommandRunner::take_next_block() {
  if (!persistent_.empty()) {
    // On a tie the first in the list wins: with 5, 9 and 9 offences the second entry is taken.
    const auto most = std::max_element(persistent_.begin(), persistent_.end(), [&](const BlockKey& a, const BlockKey& b) {
      return pending_blocks_.at(a).offences < pending_blocks_.at(b).offences;
    });
    // A copy, because the erase would leave the iterator pointing at another key or at nothing.
    const BlockKey key = *most;
    persistent_.erase(most);
    --queued_blocks_;
    const auto pending = pending_blocks_.find(key);
    // Built before the record is erased, since the program to run is stored only there.
    Queued next{CommandKind::block, pending->second.program, key.text().c_str(), key};
    pending_blocks_.erase(pending);
    return next;
  }
  // With a1, a2, a3 waiting in one network and b1 in another, the starts go a1, b1, a2, a3, so a
  // crowded network cannot hold up a small one.
  const BlockKey network = lane_order_.front();
  lane_order_.pop_front();
  const auto lane = block_lanes_.find(network);
  Queued next = std::move(lane->second.front());
  lane->second.pop_front();
  if (lane->second.empty()) {
    block_lanes_.erase(lane);
  } else {
    lane_order_.push_back(network);  // its next block waits for the other networks' turns
  }
  --queued_blocks_;
  if (next.key) pending_blocks_.erase(*next.key);
  return next;
}

// The pending record decides if there is one. Without it, as for a command with no key, the lane
// is searched for the same argument text.
bool CommandRunner::block_waits(const Command& command) const {
  const std::optional<BlockKey> key = key_of(command);
  if (key) {
    const auto pending = pending_blocks_.find(*key);
    if (pending != pending_blocks_.end()) return pending->second.waiting;
  }
  const auto lane = block_lanes_.find(lane_of(key));
  return lane != block_lanes_.end() && std::any_of(lane->second.begin(), lane->second.end(), [&](const Queued& q) {
           return q.argument == command.argument;
         });
}

// Unblocks are never dropped when a reconciling step can stand for them.
void CommandRunner::absorb_unblocks() {
  // The queue may include blocks placed behind unblocks; they are absorbed with the rest, as the
  // step sets the firewall from the blacklist.
  absorbed_ += unblocks_.size();
  unblocks_.clear();
  unblocks_by_address_.clear();
  reconcile_waiting_ = true;
  ++failures_.reconciles;
}

// When full, the queue is handed over whole to the reconciling step if one is configured, and this
// command with it. Otherwise the oldest entry is dropped to make room.
void CommandRunner::enqueue_unblock(CommandKind kind, const Command& command) {
  if (unblocks_.size() >= kMaxQueuedUnblocks && reconcile_command_) {
    absorb_unblocks();
    return;
  }
  if (unblocks_.size() >= kMaxQueuedUnblocks) {
    const Queued& oldest = unblocks_.front();
    if (const auto it = unblocks_by_address_.find(oldest.argument); it != unblocks_by_address_.end() && --it->second == 0)
      unblocks_by_address_.erase(it);
    // The dropped entry may be a block that waited behind an unblock, so it is counted by its own
    // kind.
    ++(oldest.kind == CommandKind::block ? dropped_blocks_ : dropped_unblocks_);
    if (oldest.kind == CommandKind::block) ++block_starts_dropped_;
    unblocks_.pop_front();
  }
  ++unblocks_by_address_[command.argument];
  unblocks_.push_back(queued_of(kind, command));
}

// Compares argument text, as unblocks_by_address_ does, so one address must be written the same
// way in each command. Resolvers are left out: one that looks up an address does not hold up its
// block.
bool CommandRunner::address_busy(const std::string& argument) const {
  return std::any_of(running_.begin(), running_.end(), [&](const Running& r) {
    return r.kind != CommandKind::resolver && r.command.argument == argument;
  });
}

// Stores the program as an index into programs_, added at first use, to keep queued entries small.
// The index has 8 bits, which holds for up to 256 different programs, and entries in programs_
// must keep their places.
CommandRunner::Queued CommandRunner::queued_of(CommandKind kind, const Command& command) {
  auto it = std::find(programs_.begin(), programs_.end(), command.program);
  if (it == programs_.end()) it = programs_.insert(programs_.end(), command.program);
  return {kind, static_cast<uint8_t>(it - programs_.begin()), command.argument, key_of(command)};
}

Command CommandRunner::command_of(const Queued& queued) const {
  return {programs_[queued.program], queued.argument, false, queued.key};
}

void CommandRunner::drop_pending(const std::optional<BlockKey>& key) {
  if (!key) return;
  if (const auto pending = pending_blocks_.find(*key); pending != pending_blocks_.end()) pending->second.waiting = false;
}

void CommandRunner::report_cannot_start(const std::string& program, int error) {
  if (log_ == nullptr) return;
  const auto now = clock_();
  const auto [last, first] = start_failure_reported_.try_emplace(program, now);
  if (!first) {
    if (now - last->second < kReportInterval) return;
    last->second = now;
  }
  log_->log_journal_format("Cannot start %s: %s", program.c_str(), std::strerror(error));
}

void CommandRunner::report_drops() {
  const auto now = clock_();
  // Counts held back here are kept, and since their sum is above 0, reap() calls again in each
  // pass until the interval is over.
  if (drop_reported_ && now - last_drop_report_ < kReportInterval) return;
  drop_reported_ = true;
  last_drop_report_ = now;
  if (log_ != nullptr && dropped_blocks_ + dropped_unblocks_ > 0)
    log_->log_activity_format("Command queue full: dropped the start of %llu blocks and %llu unblocks, oldest first",
                              static_cast<unsigned long long>(dropped_blocks_),
                              static_cast<unsigned long long>(dropped_unblocks_));
  if (log_ != nullptr && absorbed_ > 0)
    log_->log_activity_format("Unblock queue full: %llu waiting commands left to one setting of the firewall from the blacklist",
                              static_cast<unsigned long long>(absorbed_));
  // Cleared even without a log, or reap() would go on calling for the same drops.
  dropped_blocks_ = dropped_unblocks_ = absorbed_ = 0;
}

}  // namespace gvk
