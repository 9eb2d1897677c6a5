// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/blacklist.h"

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/address.h"
#include "gravlok/metrics.h"

namespace gvk {

namespace {

const char* plural(size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

void FileTroubleReport::at_start_up() {
  if (file_.access() == FileAccess::read_write) return;
  pace_.due(0);
  report(true);
}

void FileTroubleReport::after_pass(int64_t pass) {
  if (file_.access() == FileAccess::read_write || !pace_.due(pass)) return;
  report(false);
}

void FileTroubleReport::report(bool on_stderr) {
  char message[kLineSize];
  std::snprintf(message, sizeof message, "Cannot %s %s: %s; records are kept in memory (%zu not stored)",
                file_.access() == FileAccess::read_only ? "write" : "use", file_.path().c_str(),
                file_.access_problem(), file_.unstored());
  if (on_stderr) std::fprintf(stderr, "gravlok: %s\n", message);
  log_.log_activity(message);
}

Blacklist::Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache,
                     ElapsedClock elapsed, Clock wall)
    : layout_(layout),
      log_(log),
      runner_(runner),
      cache_(cache),
      elapsed_(std::move(elapsed)),
      wall_(std::move(wall)),
      file_(layout.blacklist),
      trouble_(log, file_),
      file6_(layout.blacklist6),
      trouble6_(log, file6_) {
  line_minute_ = elapsed_();
  runner_.set_reconcile_command({layout_.init_fw, ""});
  runner_.set_on_end([this](const CommandEnd& end) { on_command_end(end); });
}

namespace {

constexpr const char* kNoBlocks = "--no-blocks";

}  // namespace

void Blacklist::start_firewall() {
  // Before InitFW, which may put the stored blocks back itself.
  drop_spared(false);
  started_ = true;
  const int status = runner_.run_and_wait({layout_.init_fw, watch_only_ ? kNoBlocks : ""});
  count_command(layout_.init_fw, ended_well(status));
  log_.log_activity("Firewall Defaults Initializing...");
  // How a firewall command ended is told in the journal (and counted for
  // status): the activity log has never had a line for it.
  if (!ended_well(status)) log_.log_journal_format("Failed: %s: %s", layout_.init_fw.c_str(), describe_end(status).c_str());
  const std::vector<TimedAddressFile::RecordAddress> addresses = file_.addresses();
  trouble_.at_start_up();
  if (watch_only_) {
    // An administrator who switched to watching to undo a wrong block finds
    // nothing applied; the records wait for blocking to be switched on.
    trouble6_.at_start_up();
    log_.log_activity_format("Watch only (WO on): %zu stored entries kept, applied when blocking is on",
                             addresses.size() + file6_.addresses().size());
    report_reads();
    return;
  }
  log_.log_activity_format("Blocking %i stored entries", static_cast<int>(addresses.size()));
  size_t renewed = 0;
  const std::chrono::seconds now = elapsed_();
  renewing_in_foreground_ = true;
  for (const TimedAddressFile::RecordAddress& address : addresses) {
    // A damaged record never reaches a command; its text is not logged
    // either, since it may hold anything.
    if (!address) continue;
    if (renewed == kForegroundRenewals) {
      to_renew_.push_back(*address);
      continue;
    }
    on_event({BlockChange::renewed, {*address, now, Origin::start_up()}});
    ++renewed;
  }
  const std::vector<TimedAddressFile6::RecordAddress> keys6 = file6_.addresses();
  trouble6_.at_start_up();
  if (!keys6.empty()) log_.log_activity_format("Blocking %i stored IPv6 entries", static_cast<int>(keys6.size()));
  for (const TimedAddressFile6::RecordAddress& key : keys6) {
    if (!key) continue;
    if (renewed == kForegroundRenewals) {
      to_renew_.push_back(*key);
      continue;
    }
    on_event({BlockChange::renewed, {*key, now, Origin::start_up()}});
    ++renewed;
  }
  renewing_in_foreground_ = false;
  if (!to_renew_.empty()) {
    log_.log_activity_format("Renewing %zu more stored entries in the background", to_renew_.size());
    std::reverse(to_renew_.begin(), to_renew_.end());  // taken from the back, in file order
  }
  report_reads();
}

size_t Blacklist::drop_spared(bool applied) {
  if (!spared_) return 0;
  std::vector<std::pair<BlockKey, std::string>> dropped;
  for (const TimedAddressFile::RecordAddress& address : file_.addresses())
    if (address)
      if (std::string why = spared_(*address); !why.empty()) dropped.emplace_back(*address, std::move(why));
  for (const TimedAddressFile6::RecordAddress& key : file6_.addresses())
    if (key)
      if (std::string why = spared_(*key); !why.empty()) dropped.emplace_back(*key, std::move(why));
  for (const auto& [key, why] : dropped) {
    const bool removed = key.is_ipv6() ? file6_.remove(key) > 0 : file_.remove(*key.ipv4()) > 0;
    if (!removed) continue;
    log_.log_activity_format("Dropped stored block %s: it covers %s, never blocked", key.text().c_str(), why.c_str());
    if (!applied) continue;
    const std::string& program = block_program(key, false);
    if (!program.empty()) runner_.run_in_background(key_command(program, key), CommandKind::unblock);
  }
  return dropped.size();
}

void Blacklist::renew_in_background() {
  if (to_renew_.empty()) return;
  // Renewals are firewall commands: they wait for the block budget, never
  // for the resolvers', and never crowd out a block that waits.
  for (size_t handed = 0; handed < kRenewalsPerPass && !to_renew_.empty() && runner_.has_free_block_slot(); ++handed) {
    const BlockKey address = to_renew_.back();
    to_renew_.pop_back();
    // A block lifted meanwhile (expired, or given up at the limit) stays lifted.
    if (!holds(address)) continue;
    on_event({BlockChange::renewed, {address, elapsed_(), origin_of(address)}});
    ++renewed_in_background_;
  }
  if (to_renew_.empty())
    log_.log_activity_format("Renewed %zu stored entries in the background", renewed_in_background_);
}

// One line for all the damaged records a read met, never one each.
void Blacklist::report_reads() {
  report_reads_of(file_, "", over_limit_pace_);
  report_reads_of(file6_, " IPv6", over_limit6_pace_);
}

template <class File>
void Blacklist::report_reads_of(File& file, const char* name, ReportPace& pace) {
  const typename File::ReadNotes notes = file.take_read_notes();
  if (notes.over_limit && pace.due(passes_))
    log_.log_activity_format("Blacklist%s holds more than %zu records: only the first %zu are kept", name,
                             file.max_records(), file.max_records());
  if (notes.damaged > 0)
    log_.log_activity_format("Skipped %zu damaged%s blacklist record%s", notes.damaged, name, plural(notes.damaged));
}

bool Blacklist::holds(BlockKey key) {
  if (key.is_ipv6()) return file6_.contains(key) == 1;
  const std::optional<Ipv4Address> address = key.ipv4();
  return address && file_.contains(*address) == 1;
}

const std::string& Blacklist::block_program(BlockKey key, bool block) {
  if (!key.is_ipv6()) return block ? layout_.block_ip : layout_.unblock_ip;
  const std::string& program = block ? layout_.block_ip6 : layout_.unblock_ip6;
  if (access(program.c_str(), X_OK) == 0) return program;
  // A host without the IPv6 commands still blocks IPv4 sources; the records
  // stay, and are applied by a start with the commands in place.
  if (!ipv6_missing_told_) {
    ipv6_missing_told_ = true;
    log_.log_activity_format("Cannot run %s: IPv6 sources are recorded but not blocked; IPv4 blocking goes on",
                             program.c_str());
  }
  return no_program_;
}

namespace {

// What the journal gets with a block's lines besides their text.
JournalFields journal_fields(const BlockEvent& event, const KeyText& text) {
  JournalFields fields;
  const Origin& origin = event.block.origin;
  const bool block = event.change == BlockChange::made || event.change == BlockChange::renewed;
  fields.event = block ? "block" : "unblock";
  fields.source = text.c_str();
  fields.priority = LOG_INFO;
  // A lifted block's origin is gone with its record.
  if (block) fields.origin = origin_label(origin);
  if (!block && event.by_administrator) fields.origin = "administrator";
  if (block && origin.kind == Origin::Kind::rule) fields.rule = rule_label(origin);
  if (event.offence != nullptr) fields.port = event.offence->destination_port;
  else if (block && origin.kind == Origin::Kind::rule && origin.port > 0) fields.port = origin.port;
  return fields;
}

}  // namespace

void Blacklist::on_event(const BlockEvent& event, bool start_command) {
  const BlockKey key = event.block.key;
  const KeyText text = key.text();
  const ActivityLog::EventScope journal_scope(log_, journal_fields(event, text));
  const bool block = event.change == BlockChange::made || event.change == BlockChange::renewed;
  const std::string& program = block_program(key, block);
  switch (event.change) {
    case BlockChange::made:
      set_origin(key, event.block.origin);
      if (watch_only_ && start_command && !program.empty()) applied_while_watching_.insert(key);
      if (!program.empty() && start_command) runner_.run_in_background(key_command(program, key), CommandKind::block);
      log_blocked_line(event, text);
      break;
    case BlockChange::renewed:
      if (program.empty()) break;
      if (renewing_in_foreground_) {
        const int status = runner_.run_and_wait(key_command(program, key));
        note_command_word(key, program, true, status);
        count_command(program, ended_well(status));
        log_.log_activity_format("Blocked %s", text.c_str());
        if (!ended_well(status)) {
          log_.log_journal_format("Failed: %s %s: %s", program.c_str(), text.c_str(), describe_end(status).c_str());
          note_failed_block(key, program, status, std::string());
        }
      } else {
        runner_.run_in_background(key_command(program, key), CommandKind::block);
      }
      break;
    case BlockChange::lifted:
    case BlockChange::expired:
      failed_.erase(key);
      applied_while_watching_.erase(key);
      if (!program.empty()) runner_.run_in_background(key_command(program, key), CommandKind::unblock);
      if (event.by_administrator)
        log_.log_activity_format("Unblocked %s by the administrator", text.c_str());
      else if (event.change == BlockChange::expired && single_line(false))
        log_.log_activity_format("Unblocked %s", text.c_str());
      break;
  }
  if (listener_) listener_(event);
}

void Blacklist::log_blocked_line(const BlockEvent& event, const KeyText& text) {
  if (event.by_administrator) {
    log_.log_activity_format("Blocked %s by the administrator", text.c_str());
    return;
  }
  if (event.offence == nullptr || !single_line(true)) return;
  char name[kHostNameSize];
  const std::optional<Ipv4Address> address = event.block.key.ipv4();
  name[0] = '\0';
  if (address) cache_.cache_lookup_name(name, *address);
  if (event.offence->ipv6 && cache6_ != nullptr)
    cache6_->cache_lookup_name(name, std::span<const uint8_t, 16>(event.offence->source6.bytes(), Ipv6Address::kBytes));
  if (event.offence->ipv6)
    log_.log_activity_format("Blocked %s(%i) -> %s(%i)", text.c_str(), event.offence->source_port,
                             event.offence->destination6.text().c_str(), event.offence->destination_port);
  else
    log_.log_activity_format("Blocked %s(%i) -> %s(%i)", text.c_str(), event.offence->source_port,
                             event.offence->destination.text().c_str(), event.offence->destination_port);
  if (name[0] != '\0') log_.log_activity_format("        -> %s", name);
}

bool Blacklist::single_line(bool blocked) {
  int64_t& written = blocked ? blocked_lines_ : unblocked_lines_;
  if (written < kSingleLinesPerMinute) {
    ++written;
    return true;
  }
  ++(blocked ? blocked_summed_ : unblocked_summed_);
  return false;
}

void Blacklist::report_summed_lines(bool minute_over) {
  if (!minute_over) return;
  if (blocked_summed_ + unblocked_summed_ > 0)
    log_.log_activity_format("Blocked %lld more and unblocked %lld more sources in the last minute",
                             static_cast<long long>(blocked_summed_), static_cast<long long>(unblocked_summed_));
  blocked_lines_ = unblocked_lines_ = blocked_summed_ = unblocked_summed_ = 0;
}

Block Blacklist::block_of(BlockKey key, std::chrono::seconds time_left) const {
  return {key, elapsed_() + time_left, origin_of(key)};
}

void Blacklist::block_source(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port,
                             Origin origin) {
  if (is_blacklisted(source)) {
    // Its datagrams pass the firewall: its block may never have started.
    runner_.note_offence(source);
    return;
  }
  // The record is in the file (or, when the file cannot take it, in memory)
  // before the command starts, so every later packet of the source finds it.
  std::optional<TimedAddressFile::RecordAddress> lifted;
  file_.append_or_replace(source, kBlockTime, lifted);
  if (lifted) {
    ++lifted_early_;
    if (*lifted) on_event({BlockChange::lifted, block_of(**lifted, std::chrono::seconds(0))});
  }
  const Offence offence{source_port, destination, destination_port, false, {}, {}};
  on_event({BlockChange::made, {source, elapsed_() + kBlockTime, origin}, false, &offence});
}

void Blacklist::age_blacklist() {
  ++passes_;
  // Block starts dropped in a storm leave their records out of the set: once
  // the queue has drained, one check puts them all back in one transaction,
  // rather than at the next minute.
  if (runner_.block_starts_dropped() != drops_checked_ && !runner_.has_queued()) {
    drops_checked_ = runner_.block_starts_dropped();
    check_due_ = true;
  }
  try_firewall_check();
  const std::chrono::seconds now = elapsed_();
  // The first pass counts one second, as every pass did when passes were
  // counted; a clock that went back (never, for the boot clock) ages nothing.
  const int64_t elapsed = aged_yet_ ? std::max<int64_t>(0, (now - last_aged_).count()) : 1;
  aged_yet_ = true;
  last_aged_ = std::max(last_aged_, now);
  report_summed_lines(now - line_minute_ >= std::chrono::minutes(1));
  if (now - line_minute_ >= std::chrono::minutes(1)) line_minute_ = now;
  size_t damaged_removed = 0;
  if (elapsed > 0) {
    file_.age(
        [&](TimedAddressFile::RecordAddress expired) {
          // A damaged record goes like any other, but no UnBlockIP runs for it.
          if (!expired) {
            ++damaged_removed;
            return;
          }
          on_event({BlockChange::expired, block_of(*expired, std::chrono::seconds(0))});
        },
        static_cast<int32_t>(std::min<int64_t>(elapsed, INT32_MAX)));
  }
  size_t damaged6_removed = 0;
  if (elapsed > 0) {
    file6_.age(
        [&](TimedAddressFile6::RecordAddress expired) {
          if (!expired) {
            ++damaged6_removed;
            return;
          }
          on_event({BlockChange::expired, block_of(*expired, std::chrono::seconds(0))});
        },
        static_cast<int32_t>(std::min<int64_t>(elapsed, INT32_MAX)));
  }
  if (damaged_removed > 0)
    log_.log_activity_format("Removed %zu damaged blacklist record%s", damaged_removed, plural(damaged_removed));
  if (damaged6_removed > 0)
    log_.log_activity_format("Removed %zu damaged IPv6 blacklist record%s", damaged6_removed, plural(damaged6_removed));
  report_reads();
  renew_in_background();
  if (!watch_only_) retry_failed_blocks();
  trouble_.after_pass(passes_);
  trouble6_.after_pass(passes_);
  if (lifted_early_ > 0 && full_pace_.due(passes_)) {
    log_.log_activity_format("Blacklist full (%zu records): %lli block%s with the least time left lifted early",
                             file_.max_records(), static_cast<long long>(lifted_early_),
                             plural(static_cast<size_t>(lifted_early_)));
    lifted_early_ = 0;
  }
}

void Blacklist::check_firewall() {
  // The check puts stored records in the set: not while only watching.
  if (watch_only_) return;
  check_due_ = true;
  try_firewall_check();
}

void Blacklist::set_watch_only(bool on) {
  if (on == watch_only_) return;
  watch_only_ = on;
  runner_.set_reconcile_command({layout_.init_fw, on ? kNoBlocks : ""});
  if (!started_) return;
  if (on) {
    check_due_ = false;
    to_renew_.clear();
    failed_.clear();
    applied_while_watching_.clear();
    empty_set_due_ = true;
    try_firewall_check();
    log_.log_activity_format("Watch only (WO on): %zu stored entries kept, applied when blocking is on",
                             file_.records().size() + file6_.records().size());
    return;
  }
  empty_set_due_ = false;
  applied_while_watching_.clear();
  const size_t stored = file_.records().size() + file6_.records().size();
  log_.log_activity_format("Blocking on: %zu stored entries applied", stored);
  if (can_check_firewall()) {
    check_firewall();  // one transaction for all of them
    return;
  }
  for (const TimedAddressFile::RecordAddress& address : file_.addresses())
    if (address) to_renew_.push_back(*address);
  for (const TimedAddressFile6::RecordAddress& key : file6_.addresses())
    if (key) to_renew_.push_back(*key);
  std::reverse(to_renew_.begin(), to_renew_.end());
  renewed_in_background_ = 0;
}

bool Blacklist::can_check_firewall() const { return access(layout_.check_fw.c_str(), X_OK) == 0; }

void Blacklist::try_firewall_check() {
  if (empty_set_due_ && runner_.try_run_exclusive({layout_.init_fw, kNoBlocks})) empty_set_due_ = false;
  if (reconcile_due_ && runner_.try_run_exclusive({layout_.init_fw, watch_only_ ? kNoBlocks : ""}))
    reconcile_due_ = false;
  if (!check_due_) return;
  // Not installed: nothing to check, and nothing to say.
  Command check{layout_.check_fw, ""};
  check.answer_statuses = 1U << kCheckEntriesRestored | 1U << kCheckTableRebuilt | 1U << kCheckHoldRestored;
  if (!can_check_firewall() || runner_.try_run_exclusive(check)) check_due_ = false;
}

void Blacklist::note_command_word(BlockKey key, const std::string& program, bool block, int wait_status) {
  // An unblock of a key no longer held ends what there is to tell of it.
  if (!block && !holds(key)) {
    command_words_.erase(key);
    return;
  }
  const bool well = ended_well(wait_status);
  CommandWord& word = command_words_[key];
  if (block) word.in_filter = well;
  if (well) return;
  word.failed_at = wall_();
  const size_t slash = program.rfind('/');
  word.failed_program = slash == std::string::npos ? program : program.substr(slash + 1);
  word.failure = describe_end(wait_status);
}

void Blacklist::count_command(const std::string& program, bool well) {
  const size_t slash = program.rfind('/');
  ProgramCounts& counts = program_counts_[slash == std::string::npos ? program : program.substr(slash + 1)];
  ++counts.ended;
  if (!well) ++counts.failed;
}

void Blacklist::note_failed_block(BlockKey key, const std::string& program, int wait_status, std::string said) {
  if (!holds(key)) return;
  FailedBlock& failed = failed_[key];
  failed.program = program.substr(program.rfind('/') + 1);
  failed.wait_status = wait_status;
  failed.said = std::move(said);
  ++failed.attempts;
  const int64_t doubling = std::min<uint32_t>(failed.attempts - 1, 6);
  failed.next_try = elapsed_() + std::min(std::chrono::seconds(int64_t{1} << doubling), FailedBlock::kRetryMaxWait);
}

void Blacklist::note_block_end(BlockKey key, const CommandEnd& end) {
  if (ended_well(end.command, end.wait_status)) {
    failed_.erase(key);
    return;
  }
  note_failed_block(key, end.command.program, end.wait_status, end.said);
}

// A few each pass, while block slots are free: a BlockIP that fails for
// every block (the packet filter gone) must not become a storm of processes.
void Blacklist::retry_failed_blocks() {
  if (failed_.empty()) return;
  const std::chrono::seconds now = elapsed_();
  size_t handed = 0;
  for (auto it = failed_.begin(); it != failed_.end();) {
    if (!holds(it->first)) {
      it = failed_.erase(it);
      continue;
    }
    FailedBlock& failed = it->second;
    if (failed.next_try <= now && handed < kRenewalsPerPass && runner_.has_free_block_slot()) {
      const std::string& program = block_program(it->first, true);
      if (!program.empty()) {
        runner_.run_in_background(key_command(program, it->first), CommandKind::block);
        ++handed;
      }
      // Tried again after the same wait if no end is heard of (a dropped start).
      const int64_t doubling = std::min<uint32_t>(failed.attempts, 6);
      failed.next_try = now + std::min(std::chrono::seconds(int64_t{1} << doubling), FailedBlock::kRetryMaxWait);
    }
    ++it;
  }
}

std::string Blacklist::failure_text(BlockKey key) const {
  const auto found = failed_.find(key);
  if (found == failed_.end()) return {};
  const FailedBlock& f = found->second;
  std::string text = "not in the packet filter: " + f.program + " " + describe_end(f.wait_status);
  if (!f.said.empty()) text += ": " + f.said;
  const int64_t wait = std::max<int64_t>(0, (f.next_try - elapsed_()).count());
  text += "; tried " + std::to_string(f.attempts) + (f.attempts == 1 ? " time" : " times") + ", again in " +
          std::to_string(wait) + "s";
  return text;
}

std::optional<std::pair<BlockKey, std::string>> Blacklist::a_failed_block() const {
  if (failed_.empty()) return std::nullopt;
  return std::pair(failed_.begin()->first, failure_text(failed_.begin()->first));
}

size_t Blacklist::unblock_all_by_administrator() {
  // Passes of the longest time a record can hold, until none is left
  // (damaged ones too): a pass skips the records it moves into freed slots,
  // so each takes about half of what is left, one write of each file.
  std::vector<BlockKey> keys;
  for (int pass = 0; pass < 64 && (file_.size() > 0 || file6_.size() > 0); ++pass) {
    const int32_t elapsed = INT32_MAX;
    file_.age(
        [&](TimedAddressFile::RecordAddress address) {
          if (address) keys.push_back(*address);
        },
        elapsed);
    file6_.age(
        [&](TimedAddressFile6::RecordAddress key) {
          if (key) keys.push_back(*key);
        },
        elapsed);
  }
  failed_.clear();
  applied_while_watching_.clear();
  to_renew_.clear();
  // One run sets the set to the blacklist: every entry of it goes at once.
  reconcile_due_ = true;
  try_firewall_check();
  log_.log_activity_format("Unblocked all %zu blocks by the administrator", keys.size());
  if (listener_)
    for (const BlockKey key : keys) listener_({BlockChange::lifted, block_of(key, std::chrono::seconds(0)), true});
  return keys.size();
}

void Blacklist::on_command_end(const CommandEnd& end) {
  count_command(end.command.program, ended_well(end.command, end.wait_status));
  if (end.command.key && (end.kind == CommandKind::block || end.kind == CommandKind::unblock))
    note_command_word(*end.command.key, end.command.program, end.kind == CommandKind::block, end.wait_status);
  if (end.kind == CommandKind::block && end.command.key) {
    note_block_end(*end.command.key, end);
    return;
  }
  if (end.kind != CommandKind::exclusive || end.command.program != layout_.check_fw) return;
  ++check_.runs;
  const int status = end.wait_status;
  const int code = status != kNotStarted && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Whatever it found, every stored block is in the set now.
  if (code == kCheckAllInPlace || code == kCheckEntriesRestored || code == kCheckTableRebuilt ||
      code == kCheckHoldRestored)
    failed_.clear();
  if (code == kCheckAllInPlace) return;
  if (code == kCheckEntriesRestored) {
    ++check_.restored;
    if (missing_pace_.due(passes_)) log_.log_activity("Firewall check: missing blocks put back");
    return;
  }
  if (code == kCheckTableRebuilt) {
    ++check_.rebuilt;
    check_.table_missing_at = wall_();
    if (missing_pace_.due(passes_)) log_.log_activity("Firewall check: gravlok's table was missing; made again with every stored block");
    return;
  }
  if (code == kCheckHoldRestored) {
    // Only with a hold loaded ("KH on"): none is checked otherwise.
    ++check_.hold_restored;
    check_.hold_missing_at = wall_();
    if (hold_missing_pace_.due(passes_))
      log_.log_activity("Firewall check: the kernel hold's table was missing; loaded again from its kept policy");
    return;
  }
  ++check_.failed;  // told with the count by the runner's report of failed commands
}

bool Blacklist::block_by_administrator(Ipv4Address address) {
  if (is_blacklisted(address)) return false;
  // At the limit the administrator's block takes a slot as a rule's does.
  std::optional<TimedAddressFile::RecordAddress> lifted;
  file_.append_or_replace(address, kBlockTime, lifted);
  if (lifted) {
    ++lifted_early_;
    if (*lifted) on_event({BlockChange::lifted, block_of(**lifted, std::chrono::seconds(0))});
  }
  on_event({BlockChange::made, {address, elapsed_() + kBlockTime, Origin::administrator()}, true});
  return true;
}

bool Blacklist::unblock_by_administrator(Ipv4Address address) {
  // Without its record the address is judged afresh by its next datagram.
  // UnBlockIP runs either way: the firewall may hold an entry the blacklist
  // no longer does.
  const bool held = file_.remove(address) > 0;
  if (held) {
    on_event({BlockChange::lifted, block_of(address, std::chrono::seconds(0)), true});
  } else {
    runner_.run_in_background(key_command(layout_.unblock_ip, address), CommandKind::unblock);
  }
  return held;
}

bool Blacklist::block_remote(BlockKey key, std::chrono::seconds seconds, bool start_by_check) {
  // The fleet refuses these on their own lists; this is the last word, whatever a member sends.
  if (spared_ && !spared_(key).empty()) return false;
  if (key.is_ipv6()) return block_remote_in(file6_, key, key, seconds, start_by_check);
  return key.ipv4() && block_remote_in(file_, *key.ipv4(), key, seconds, start_by_check);
}

template <class File, class Key>
bool Blacklist::block_remote_in(File& file, Key in_file, BlockKey key, std::chrono::seconds seconds,
                                bool start_by_check) {
  if (file.contains(in_file) == 1) return false;
  std::optional<typename File::RecordAddress> lifted;
  file.append_or_replace(in_file, seconds, lifted);
  if (lifted) {
    ++lifted_early_;
    if (*lifted) on_event({BlockChange::lifted, block_of(**lifted, std::chrono::seconds(0))});
  }
  on_event({BlockChange::made, {key, elapsed_() + seconds, Origin{Origin::Kind::remote, Origin::Rule::none, 0}}},
           !start_by_check);
  return true;
}

bool Blacklist::lift_early(BlockKey key) {
  const bool removed = key.is_ipv6() ? file6_.remove(key) > 0 : key.ipv4() && file_.remove(*key.ipv4()) > 0;
  if (!removed) return false;
  on_event({BlockChange::lifted, block_of(key, std::chrono::seconds(0))});
  return true;
}

std::vector<Block> Blacklist::blocks() {
  std::vector<Block> out;
  const std::chrono::seconds now = elapsed_();
  for (const TimedAddress& record : file_.records()) {
    const std::optional<Ipv4Address> address = Ipv4Address::from_field(record.address);
    if (!address) continue;
    out.push_back({*address, now + std::chrono::seconds(record.seconds_left), origin_of(*address)});
  }
  for (const TimedAddress6& record : file6_.records()) {
    const std::optional<BlockKey> key = Ipv6Records::key_of(record);
    if (!key) continue;
    out.push_back({*key, now + std::chrono::seconds(record.seconds_left), origin_of(*key)});
  }
  return out;
}

std::optional<BlockKey> Blacklist::blocked_network_of(const Ipv6Address& address) {
  return file6_.network_holding(address);
}

void Blacklist::block_source6(BlockKey key, int source_port, const Ipv6Address& destination, int destination_port,
                              Origin origin, const Ipv6Address& source) {
  if (const std::optional<BlockKey> held = blocked_network_of(key.ipv6_network())) {
    runner_.note_offence(*held);
    return;
  }
  std::optional<TimedAddressFile6::RecordAddress> lifted;
  file6_.append_or_replace(key, kBlockTime, lifted);
  if (lifted) {
    ++lifted_early_;
    if (*lifted) on_event({BlockChange::lifted, block_of(**lifted, std::chrono::seconds(0))});
  }
  const Offence offence{source_port, Ipv4Address(), destination_port, true, destination, source};
  on_event({BlockChange::made, {key, elapsed_() + kBlockTime, origin}, false, &offence});
}

bool Blacklist::block_by_administrator(BlockKey key) {
  if (!key.is_ipv6()) return key.ipv4() && block_by_administrator(*key.ipv4());
  if (file6_.contains(key) == 1) return false;
  std::optional<TimedAddressFile6::RecordAddress> lifted;
  file6_.append_or_replace(key, kBlockTime, lifted);
  if (lifted) {
    ++lifted_early_;
    if (*lifted) on_event({BlockChange::lifted, block_of(**lifted, std::chrono::seconds(0))});
  }
  on_event({BlockChange::made, {key, elapsed_() + kBlockTime, Origin::administrator()}, true});
  return true;
}

bool Blacklist::unblock_by_administrator(BlockKey key) {
  if (!key.is_ipv6()) return key.ipv4() && unblock_by_administrator(*key.ipv4());
  const bool held = file6_.remove(key) > 0;
  if (held) {
    on_event({BlockChange::lifted, block_of(key, std::chrono::seconds(0)), true});
  } else if (const std::string& program = block_program(key, false); !program.empty()) {
    runner_.run_in_background(key_command(program, key), CommandKind::unblock);
  }
  return held;
}

namespace {

// An origin in the 32 bits of the blacklist index's tag: 0 is start-up's,
// the origin of a record no block of this run made.
uint32_t packed(const Origin& o) {
  return static_cast<uint32_t>(o.kind) | static_cast<uint32_t>(o.rule) << 4 |
         static_cast<uint32_t>(o.port & 0xffff) << 8;
}

Origin unpacked(uint32_t tag) {
  return {static_cast<Origin::Kind>(tag & 0xf), static_cast<Origin::Rule>(tag >> 4 & 0xf),
          static_cast<int>(tag >> 8 & 0xffff)};
}

}  // namespace

void Blacklist::set_origin(BlockKey key, const Origin& origin) {
  const std::time_t now = wall_();
  const auto began = static_cast<uint32_t>(std::clamp<std::time_t>(now, 1, UINT32_MAX));
  if (key.is_ipv6()) {
    file6_.set_tag(key, packed(origin));
    file6_.set_began(key, began);
  } else if (const std::optional<Ipv4Address> address = key.ipv4()) {
    file_.set_tag(*address, packed(origin));
    file_.set_began(*address, began);
  }
}

std::optional<std::time_t> Blacklist::began_of(BlockKey key) const {
  uint32_t began = 0;
  if (key.is_ipv6()) {
    began = file6_.began(key);
  } else if (const std::optional<Ipv4Address> address = key.ipv4()) {
    began = file_.began(*address);
  }
  if (began == 0) return std::nullopt;
  return static_cast<std::time_t>(began);
}

Origin Blacklist::origin_of(BlockKey key) const {
  if (key.is_ipv6()) return unpacked(file6_.tag(key));
  const std::optional<Ipv4Address> address = key.ipv4();
  return address ? unpacked(file_.tag(*address)) : Origin::start_up();
}

int Blacklist::is_blacklisted(Ipv4Address address) { return file_.contains(address); }

}  // namespace gvk
