// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/blacklist.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/address.h"

namespace gvk {

namespace {

const char* plural(size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

// Quiet while the file can be read and written. The answer of due(0) is not used: the start-up
// line goes out whatever the pace says, on stderr as well as in the log.
void FileTroubleReport::at_start_up() {
  if (file_.access() == FileAccess::read_write) return;
  pace_.due(0);
  report(true);
}

// The pace is asked only once the file is known to be in trouble, because || stops at the first
// true test; a pass with a usable file leaves the pace alone.
void FileTroubleReport::after_pass(int64_t pass) {
  if (file_.access() == FileAccess::read_write || !pace_.due(pass)) return;
  report(false);
}

// Both callers have ruled out read_write, so read_only gives "write" and what is left gives "use".
// A line longer than kLineSize is cut by snprintf, still terminated.
void FileTroubleReport::report(bool on_stderr) {
  char message[kLineSize];
  std::snprintf(message, sizeof message, "Cannot %s %s: %s; records are kept in memory (%zu not stored)",
                file_.access() == FileAccess::read_only ? "write" : "use", file_.path().c_str(),
                file_.access_problem(), file_.unstored());
  if (on_stderr) std::fprintf(stderr, "gravlok: %s\n", message);
  log_.log_activity(message);
}

// The end-of-command callback captures this, so the object must stay at its address for as long as
// the runner may call back. Ended commands reach on_command_end by this route.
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
  // Reads the member, not the parameter of nearly the same name, which has been moved from. The
  // first minute of counted log lines starts here.
  line_minute_ = elapsed_();
  runner_.set_reconcile_command({layout_.init_fw, ""});
  runner_.set_on_end([this](const CommandEnd& end) { on_command_end(end); });
}

void Blacklist::start_firewall() {
  // Before InitFW, which may put the stored blocks back itself.
  drop_spared(false);
  const int status = runner_.run_and_wait({layout_.init_fw, ""});
  log_.log_activity("Firewall Defaults Initializing...");
  // How a firewall command ended is told in the journal (and counted for
  // status): the activity log has never had a line for it.
  if (!ended_well(status)) log_.log_journal_format("Failed: %s: %s", layout_.init_fw.c_str(), describe_end(status).c_str());
  const std::vector<TimedAddressFile::RecordAddress> addresses = file_.addresses();
  trouble_.at_start_up();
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

// Called from each ageing pass and hands over at most kRenewalsPerPass entries. An entry skipped
// because its block is gone still uses one of those turns. The closing line is written once, since
// later calls return at the empty list.
void Blacklist::renew_in_background() {
  if (to_renew_.empty()) return;
  // Renewals are firewall commands: they wait for the block budget, never
  // for the resolvers', and never crowd out a block that waits.
  for (size_t handed = 0; handed < kRenewalsPerPass && !to_renew_.empty() && runner_.has_free_block_slot(); ++handed) {
    // A copy, since pop_back destroys the element that back() refers to.
    const BlockKey address = to_renew_.back();
    to_renew_.pop_back();
    // A block lifted meanwhile (expired, or given up at the limit) stays lifted.
    if (!holds(address)) continue;
    // The origin is looked up rather than taken as start-up: the address may have been lifted and
    // blocked anew by a rule while it waited here.
    on_event({BlockChange::renewed, {address, elapsed_(), origin_of(address)}});
    ++renewed_in_background_;
  }
  if (to_renew_.empty())
    log_.log_activity_format("Renewed %zu stored entries in the background", renewed_in_background_);
}

// One line for all the damaged records a read met, never one each.
void Blacklist::report_reads() {
  // Each family has its own pace, so a report on one file does not hold back the other's.
  report_reads_of(file_, "", over_limit_pace_);
  report_reads_of(file6_, " IPv6", over_limit6_pace_);
}

// The name is put straight after a word, so it brings its own leading space: " IPv6" gives
// "Blacklist IPv6 holds" and "damaged IPv6 blacklist", while "" leaves the IPv4 text without a
// double space.
template <class File>
void Blacklist::report_reads_of(File& file, const char* name, ReportPace& pace) {
  const typename File::ReadNotes notes = file.take_read_notes();
  if (notes.over_limit && pace.due(passes_))
    log_.log_activity_format("Blacklist%s holds more than %zu records: only the first %zu are kept", name,
                             file.max_records(), file.max_records());
  if (notes.damaged > 0)
    log_.log_activity_format("Skipped %zu damaged%s blacklist record%s", notes.damaged, name, plural(notes.damaged));
}

// Any answer of contains other than 1 counts as not held, as does a key that gives no IPv4
// address.
bool Blacklist::holds(BlockKey key) {
  if (key.is_ipv6()) return file6_.contains(key) == 1;
  const std::optional<Ipv4Address> address = key.ipv4();
  return address && file_.contains(*address) == 1;
}

// Chooses the command for a key; callers take an empty path to mean that no command is to be
// started. The reference is to a member, so it stays valid after the call. Only the IPv6 programs
// are tested first, and at every call, so one installed while gravlok runs is used from the next
// event on.
const std::string& Blacklist::block_program(BlockKey key, bool block) {
  if (!key.is_ipv6()) return block ? layout_.block_ip : layout_.unblock_ip;
  const std::string& program = block ? layout_.block_ip6 : layout_.unblock_ip6;
  if (access(program.c_str(), X_OK) == 0) return program;
  // A host without the IPv6 commands still blocks IPv4 sources; the records
  // stay, and are applied by a start with the commands in place.
  if (!ipv6_missing_told_) {
    // One flag serves blocking and unblocking, so the line names whichever program was found
    // missing first and is not repeated for the other.
    ipv6_missing_told_ = true;
    log_.log_activity_format("Cannot run %s: IPv6 sources are recorded but not blocked; IPv4 blocking goes on",
                             program.c_str());
  }
  return no_program_;
}

void Blacklist::on_event(const BlockEvent& event, bool start_command) {
  const BlockKey key = event.block.key;
  const KeyText text = key.text();
  const bool block = event.change == BlockChange::made || event.change == BlockChange::renewed;
  const std::string& program = block_program(key, block);
  switch (event.change) {
    case BlockChange::made:
      set_origin(key, event.block.origin);
      if (!program.empty() && start_command) runner_.run_in_background(key_command(program, key), CommandKind::block);
      log_blocked_line(event, text);
      break;
    case BlockChange::renewed:
      if (program.empty()) break;
      if (renewing_in_foreground_) {
        const int status = runner_.run_and_wait(key_command(program, key));
        log_.log_activity_format("Blocked %s", text.c_str());
        if (!ended_well(status))
          log_.log_journal_format("Failed: %s %s: %s", program.c_str(), text.c_str(), describe_end(status).c_str());
      } else {
        runner_.run_in_background(key_command(program, key), CommandKind::block);
      }
      break;
    case BlockChange::lifted:
    case BlockChange::expired:
      if (!program.empty()) runner_.run_in_background(key_command(program, key), CommandKind::unblock);
      if (event.by_administrator)
        log_.log_activity_format("Unblocked %s by the administrator", text.c_str());
      else if (event.change == BlockChange::expired && single_line(false))
        log_.log_activity_format("Unblocked %s", text.c_str());
      break;
  }
  if (listener_) listener_(event);
}

// The administrator's blocks are logged without a limit. A block without an offence, such as one
// from block_remote, is turned away before single_line and so takes nothing from the minute's
// allowance.
void Blacklist::log_blocked_line(const BlockEvent& event, const KeyText& text) {
  if (event.by_administrator) {
    log_.log_activity_format("Blocked %s by the administrator", text.c_str());
    return;
  }
  if (event.offence == nullptr || !single_line(true)) return;
  char name[kHostNameSize];
  const std::optional<Ipv4Address> address = event.block.key.ipv4();
  // Neither look-up need run, for instance with an IPv6 offence and no IPv6 cache, so the name
  // must start out as an empty string.
  name[0] = '\0';
  if (address) cache_.cache_lookup_name(name, *address);
  // Looked up by the packet's source and not by the key, since the key may be a whole network
  // while the cache is asked for single addresses.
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

// Grants one log line, or counts it for the summary. With a limit of 5, the seventh block in a
// minute finds 5 written and makes the summed count 2. Blocked and unblocked lines have separate
// allowances.
bool Blacklist::single_line(bool blocked) {
  int64_t& written = blocked ? blocked_lines_ : unblocked_lines_;
  if (written < kSingleLinesPerMinute) {
    ++written;
    return true;
  }
  ++(blocked ? blocked_summed_ : unblocked_summed_);
  return false;
}

// The counts are cleared at the end of the minute even when nothing was held back, or the lines
// already written would use up the next minute's allowance.
void Blacklist::report_summed_lines(bool minute_over) {
  if (!minute_over) return;
  if (blocked_summed_ + unblocked_summed_ > 0)
    log_.log_activity_format("Blocked %lld more and unblocked %lld more sources in the last minute",
                             static_cast<long long>(blocked_summed_), static_cast<long long>(unblocked_summed_));
  blocked_lines_ = unblocked_lines_ = blocked_summed_ = unblocked_summed_ = 0;
}

// The end is a reading of the elapsed clock, not a time of day; a time left of zero means the
// block ends now.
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
  // The result has two levels: the outer optional is set when a record was displaced, the inner
  // when its address could be read. A displaced damaged record is thus counted but gives no event
  // and no command.
  file_.append_or_replace(source, kBlockTime, lifted);
  if (lifted) {
    ++lifted_early_;
    if (*lifted) on_event({BlockChange::lifted, block_of(**lifted, std::chrono::seconds(0))});
  }
  const Offence offence{source_port, destination, destination_port, false, {}, {}};
  // Follows the lifted event, so the displaced block's removal is handed to the runner before the
  // new block.
  on_event({BlockChange::made, {source, elapsed_() + kBlockTime, origin}, false, &offence});
}

// The periodic pass. Records age by the seconds that really went by, so a late pass catches up:
// last aged at 100 and now at 103 takes off 3. Firewall checks, background renewals and summary
// lines are driven from here too.
void Blacklist::age_blacklist() {
  ++passes_;
  // Block starts dropped in a storm leave their records out of the set: once
  // the queue has drained, one check puts them all back in one transaction,
  // rather than at the next minute.
  if (runner_.block_starts_dropped() != drops_checked_ && !runner_.has_queued()) {
    // Remembering the count makes each rise ask for one check; without it, every later pass with
    // an empty queue would ask again.
    drops_checked_ = runner_.block_starts_dropped();
    check_due_ = true;
  }
  try_firewall_check();
  const std::chrono::seconds now = elapsed_();
  // The first pass counts one second, as every pass did when passes were
  // counted; a clock that went back (never, for the boot clock) ages nothing.
  const int64_t elapsed = aged_yet_ ? std::max<int64_t>(0, (now - last_aged_).count()) : 1;
  aged_yet_ = true;
  // Kept at the highest reading, so that time is not counted twice. Readings of 100, 90 and 105
  // age the records by 0 and then 5, where storing the 90 would give 15.
  last_aged_ = std::max(last_aged_, now);
  // Must come before line_minute_ moves, as both tests measure from the old start. The new minute
  // starts at this pass, not exactly 60 seconds after the last.
  report_summed_lines(now - line_minute_ >= std::chrono::minutes(1));
  if (now - line_minute_ >= std::chrono::minutes(1)) line_minute_ = now;
  size_t damaged_removed = 0;
  if (elapsed > 0) {
    // The count of seconds is 64 bits wide and is capped at INT32_MAX before the cast, so a very
    // long gap cannot turn negative.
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
  // After ageing, so that an entry which expired in this very pass fails holds() and no block
  // command follows its unblock.
  renew_in_background();
  trouble_.after_pass(passes_);
  trouble6_.after_pass(passes_);
  // The count keeps growing until the pace allows a line, so no early lift is lost from the total;
  // it is cleared only once told.
  if (lifted_early_ > 0 && full_pace_.due(passes_)) {
    log_.log_activity_format("Blacklist full (%zu records): %lli block%s with the least time left lifted early",
                             file_.max_records(), static_cast<long long>(lifted_early_),
                             plural(static_cast<size_t>(lifted_early_)));
    lifted_early_ = 0;
  }
}

// Leaves the request standing if the runner cannot take the check now; age_blacklist tries again
// at each pass. Requests made meanwhile merge into one check.
void Blacklist::check_firewall() {
  check_due_ = true;
  try_firewall_check();
}

bool Blacklist::can_check_firewall() const { return access(layout_.check_fw.c_str(), X_OK) == 0; }

void Blacklist::try_firewall_check() {
  if (!check_due_) return;
  // Not installed: nothing to check, and nothing to say.
  Command check{layout_.check_fw, ""};
  check.answer_statuses = 1U << kCheckEntriesRestored | 1U << kCheckTableRebuilt;
  if (!can_check_firewall() || runner_.try_run_exclusive(check)) check_due_ = false;
}

// Takes the outcome of the firewall check and ignores other commands. kNotStarted is ruled out
// before the wait macros are applied. A check that was not started or was ended by a signal gives
// -1, which no exit status (0 to 255) can equal, and so ends up as failed.
void Blacklist::on_command_end(const CommandEnd& end) {
  if (end.kind != CommandKind::exclusive || end.command.program != layout_.check_fw) return;
  ++check_.runs;
  const int status = end.wait_status;
  const int code = status != kNotStarted && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kCheckAllInPlace) return;
  if (code == kCheckEntriesRestored) {
    // The counters move at every such outcome, while the two log lines share one pace: a line for
    // restored entries can hold back one for a rebuilt table.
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
  ++check_.failed;  // told with the count by the runner's report of failed commands
}

// False means the address was blocked already; its time left and origin stay as they were.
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
    // This path logs the lift and tells the listener. With no record held, the command is started
    // directly and neither happens.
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

// Ends are worked out from one clock reading, so they are comparable with each other. Damaged
// records are left out, so the list may be shorter than the files.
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
  // Asks for any held network that contains the key's address, so a source inside a blocked /64
  // gets no second record. The runner is told the held key, as that is the one a block was started
  // for.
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
  // The IPv4 destination is a mere placeholder; the true flag sends log_blocked_line to the IPv6
  // fields. The single source address goes along for the name look-up.
  const Offence offence{source_port, Ipv4Address(), destination_port, true, destination, source};
  on_event({BlockChange::made, {key, elapsed_() + kBlockTime, origin}, false, &offence});
}

bool Blacklist::block_by_administrator(BlockKey key) {
  // An IPv4 key goes on to the overload for addresses; one that yields no address is answered with
  // false.
  if (!key.is_ipv6()) return key.ipv4() && block_by_administrator(*key.ipv4());
  // Asks for the key itself, where block_source6 asks for any network holding it.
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
  // The result says whether a record was removed, not whether a command ran: without a record the
  // unblock command is still started if its program is there.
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
  if (key.is_ipv6()) {
    file6_.set_tag(key, packed(origin));
  } else if (const std::optional<Ipv4Address> address = key.ipv4()) {
    file_.set_tag(*address, packed(origin));
  }
}

Origin Blacklist::origin_of(BlockKey key) const {
  if (key.is_ipv6()) return unpacked(file6_.tag(key));
  const std::optional<Ipv4Address> address = key.ipv4();
  return address ? unpacked(file_.tag(*address)) : Origin::start_up();
}

int Blacklist::is_blacklisted(Ipv4Address address) { return file_.contains(address); }

}  // namespace gvk
