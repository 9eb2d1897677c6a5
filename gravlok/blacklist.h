// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Blocking: a rule's verdict becomes a blacklist record and a BlockIP run; the
// once-a-second ageing lifts it through UnBlockIP 7200 seconds later, counted
// on a clock that goes on while the daemon is stopped, so a record never
// outlives the firewall's own timeout of its entry.
//
// Every change of a block (made, renewed, lifted, expired) is a BlockEvent,
// and on_event() alone turns it into log lines and firewall commands; a
// listener may follow the same events. Above a rate that no single scan
// reaches, the "Blocked" and "Unblocked" lines of a minute are summed into one
// line with counts; the first ones each minute stay single lines.
//
// Once a minute the firewall's check (CheckFW, when installed) runs in the
// background, ordered with the unblocks so that it never brings back a lifted
// block; its exit status says whether gravlok's table had to be made again.
//
// The blacklist holds at most TimedAddressFile::kMaxRecords blocks. At that
// limit a new block still happens: it takes the slot of the block with the
// least time left, which is lifted early (UnBlockIP), so a real scanner in a
// storm of forged sources is blocked like any other and the file stays small
// enough to restore at the next start.
//
// Start-up renews at most kForegroundRenewals stored blocks in the foreground,
// one after another; a longer blacklist has the rest renewed in the
// background once the daemon watches, a few each second, so a restart after a
// storm of forged sources watches within seconds, not minutes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/activity_log.h"
#include "common/address.h"
#include "common/host_cache.h"
#include "common/host_cache6.h"
#include "common/layout.h"
#include "gravlok/block.h"
#include "gravlok/clock.h"
#include "gravlok/command_runner.h"
#include "gravlok/timed_address_file.h"

namespace gvk {

constexpr std::chrono::seconds kBlockTime{7200};
// About 14 s of BlockIP runs at the 13.7 ms each that a restart measured.
constexpr size_t kForegroundRenewals = 1000;
// Background renewals handed over per ageing pass, while slots are free: the
// rest of a full blacklist within the hour, at a small part of a core.
constexpr size_t kRenewalsPerPass = 16;
// "Blocked" and "Unblocked" lines written singly each minute, each kind: more
// than a few scanners at once ever cause; beyond, a storm of forged sources,
// they are summed.
constexpr int64_t kSingleLinesPerMinute = 100;
// What CheckFW's exit status says.
constexpr int kCheckAllInPlace = 0;
constexpr int kCheckEntriesRestored = 10;
constexpr int kCheckTableRebuilt = 11;

// Reports of a lasting condition: the first at once, then at most one a minute,
// counted in ageing passes (one a second).
class ReportPace {
 public:
  static constexpr int64_t kPassesBetween = 60;
  bool due(int64_t pass) {
    if (reported_ && pass - last_ < kPassesBetween) return false;
    reported_ = true;
    last_ = pass;
    return true;
  }

 private:
  bool reported_ = false;
  int64_t last_ = 0;
};

// Tells the administrator, at most once a minute, that a record file cannot be
// written (or read), in the activity log; at start-up also on standard error.
class FileTroubleReport {
 public:
  FileTroubleReport(const ActivityLog& log, const RecordFileState& file) : log_(log), file_(file) {}
  void at_start_up();
  void after_pass(int64_t pass);

 private:
  void report(bool on_stderr);
  const ActivityLog& log_;
  const RecordFileState& file_;
  ReportPace pace_;
};

// What the firewall's checks found, for the control channel's status.
struct FirewallCheck {
  uint64_t runs = 0;
  uint64_t restored = 0;  // runs that put missing entries back
  uint64_t rebuilt = 0;   // runs that found gravlok's table missing or incomplete
  uint64_t failed = 0;
  // When the table was last found missing, on the wall clock; none: never.
  std::optional<std::time_t> table_missing_at;
};

class Blacklist {
 public:
  Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache,
            ElapsedClock elapsed = boot_clock_seconds, Clock wall = system_clock_now);

  // Start-up: InitFW, then every stored address blocked again in file order,
  // each command waited for (past kForegroundRenewals, in the background
  // after start-up). A blacklist that cannot be written is told on
  // standard error and in the activity log.
  void start_firewall();
  void block_source(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port,
                    Origin origin = Origin::of_rule(Origin::Rule::none, 0));
  // One ageing pass: every record loses the seconds elapsed since the last.
  void age_blacklist();
  // Once a minute: the firewall's check, in the background, when it is
  // installed and no unblock waits or runs.
  void check_firewall();
  // A check that could not start when due (an unblock waited or ran, or no
  // block slot was free) is tried again at every ageing pass until it starts.
  void try_firewall_check();
  int is_blacklisted(Ipv4Address address);
  // IPv6: the block of a network (the unit the rules chose for the source).
  // A source inside a blocked network is blacklisted: no second block.
  void block_source6(BlockKey key, int source_port, const Ipv6Address& destination, int destination_port,
                     Origin origin = Origin::of_rule(Origin::Rule::none, 0), const Ipv6Address& source = {});
  // The blocked network that holds the address, if any: a look-up per
  // prefix length in use, not a scan.
  std::optional<BlockKey> blocked_network_of(const Ipv6Address& address);
  int is_blacklisted(const Ipv6Address& address) { return blocked_network_of(address) ? 1 : 0; }
  // The administrator's word, through the control channel: the same record
  // and commands as a rule's block or an expiry, logged as the administrator's.
  // A block of a source already blacklisted does nothing (no BlockIP runs
  // again) and gives false; at the blacklist's limit it takes a slot as a
  // rule's block does. An unblock always runs UnBlockIP, so an entry that
  // the firewall kept past its record goes too; false when no record held it.
  bool block_by_administrator(Ipv4Address address);
  bool unblock_by_administrator(Ipv4Address address);
  // A block another member of the fleet reported, for the seconds it has
  // left: an ordinary record, made as a rule's (no log line: the fleet
  // writes its own). False, and nothing done, when the key is held.
  // With start_by_check, no BlockIP runs for it: the record waits for the
  // firewall check that check_firewall() asks for (a catch-up of thousands,
  // put in the set by one CheckFW transaction rather than a process each).
  bool block_remote(BlockKey key, std::chrono::seconds seconds, bool start_by_check = false);
  // Whether a firewall check can put records in the set (CheckFW is installed).
  [[nodiscard]] bool can_check_firewall() const;
  // Ends a block early without the administrator's word (the fleet lifted
  // it); false when no record held it.
  bool lift_early(BlockKey key);
  // Now on the clock that block ends are counted on.
  [[nodiscard]] std::chrono::seconds elapsed_now() const { return elapsed_(); }
  // The same for an IPv6 key (an IPv4 key goes to the IPv4 ones).
  bool block_by_administrator(BlockKey key);
  bool unblock_by_administrator(BlockKey key);
  std::vector<TimedAddress> records() { return file_.records(); }
  std::vector<TimedAddress6> records6() { return file6_.records(); }
  // Every block with its end on the elapsed clock and its origin, in file order.
  std::vector<Block> blocks();
  // Where the block of the key came from ("start-up" for one read from the file).
  [[nodiscard]] Origin origin_of(BlockKey key) const;
  [[nodiscard]] std::string origin_text_of(BlockKey key) const { return origin_text(origin_of(key)); }
  // Firewall commands that failed, and what the checks found.
  [[nodiscard]] const CommandFailures& command_failures() const { return runner_.failures(); }
  [[nodiscard]] const FirewallCheck& firewall_check() const { return check_; }
  // Follows every event after the blacklist's own handling (a publisher).
  void set_listener(std::function<void(const BlockEvent&)> listener) { listener_ = std::move(listener); }

  // What must never be blocked: why a key covers some of it, empty when it
  // covers nothing. A stored record that does is never applied.
  using SparedCheck = std::function<std::string(const BlockKey&)>;
  void set_spared(SparedCheck check) { spared_ = std::move(check); }
  // Drops every stored record that covers what must never be blocked, each
  // with one line naming it; lifted with UnBlockIP when it may be applied
  // already (after start-up). The number dropped.
  size_t drop_spared(bool applied);

  // The names of IPv6 senders, for the line under a "Blocked" line.
  void set_cache6(const HostCache6* cache6) { cache6_ = cache6; }

  void set_recheck_interval(RecheckInterval interval) {
    file_.set_recheck_interval(interval);
    file6_.set_recheck_interval(interval);
  }

 private:
  void report_reads();
  template <class File, class Key>
  bool block_remote_in(File& file, Key in_file, BlockKey key, std::chrono::seconds seconds, bool start_by_check);
  template <class File>
  void report_reads_of(File& file, const char* name, ReportPace& pace);
  // Whether the record of a key (either family) is still held.
  bool holds(BlockKey key);
  // The program that blocks (or unblocks) the key; empty when an IPv6 one
  // cannot run (told once: IPv4 blocking goes on).
  const std::string& block_program(BlockKey key, bool block);
  void renew_in_background();
  // Without start_command, a made block's record waits for the firewall check.
  void on_event(const BlockEvent& event, bool start_command = true);
  void log_blocked_line(const BlockEvent& event, const KeyText& text);
  // True when a "Blocked" (or "Unblocked") line may be written singly now; else it is counted.
  bool single_line(bool blocked);
  void report_summed_lines(bool minute_over);
  void on_command_end(const CommandEnd& end);
  [[nodiscard]] Block block_of(BlockKey key, std::chrono::seconds time_left) const;
  // Where a block of this run came from, kept in the file's index with its
  // key; a record without one is start-up's.
  void set_origin(BlockKey key, const Origin& origin);

  const Layout& layout_;
  const ActivityLog& log_;
  CommandRunner& runner_;
  const HostCache& cache_;
  ElapsedClock elapsed_;
  Clock wall_;
  TimedAddressFile file_;
  FileTroubleReport trouble_;
  TimedAddressFile6 file6_;  // the IPv6 blocks, by network
  FileTroubleReport trouble6_;
  ReportPace over_limit6_pace_;
  bool ipv6_missing_told_ = false;
  const HostCache6* cache6_ = nullptr;
  const std::string no_program_;
  int64_t passes_ = 0;
  ReportPace full_pace_;
  int64_t lifted_early_ = 0;  // since the last report of a full blacklist
  ReportPace over_limit_pace_;
  std::vector<BlockKey> to_renew_;  // stored blocks not yet renewed, last first
  size_t renewed_in_background_ = 0;
  bool renewing_in_foreground_ = false;
  bool aged_yet_ = false;
  std::chrono::seconds last_aged_{0};
  std::function<void(const BlockEvent&)> listener_;
  SparedCheck spared_;
  // The lines of the current minute, on the elapsed clock.
  std::chrono::seconds line_minute_{0};
  int64_t blocked_lines_ = 0, unblocked_lines_ = 0;
  int64_t blocked_summed_ = 0, unblocked_summed_ = 0;
  FirewallCheck check_;
  bool check_due_ = false;
  uint64_t drops_checked_ = 0;  // dropped block starts a check has been asked for
  ReportPace missing_pace_;
  ReportPace check_failed_pace_;
};

}  // namespace gvk
