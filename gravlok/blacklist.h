#pragma once
// Blocking: a rule's verdict becomes a blacklist record and a BlockIP run; the
// once-a-second ageing lifts it through UnBlockIP 7200 passes later.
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
#include <vector>

#include "common/activity_log.h"
#include "common/address.h"
#include "common/host_cache.h"
#include "common/layout.h"
#include "gravlok/command_runner.h"
#include "gravlok/timed_address_file.h"

namespace gvk {

constexpr std::chrono::seconds kBlockTime{7200};
// About 14 s of BlockIP runs at the 13.7 ms each that a restart measured.
constexpr size_t kForegroundRenewals = 1000;
// Background renewals handed over per ageing pass, while slots are free: the
// rest of a full blacklist within the hour, at a small part of a core.
constexpr size_t kRenewalsPerPass = 16;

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
  FileTroubleReport(const ActivityLog& log, TimedAddressFile& file) : log_(log), file_(file) {}
  void at_start_up();
  void after_pass(int64_t pass);

 private:
  void report(bool on_stderr);
  const ActivityLog& log_;
  TimedAddressFile& file_;
  ReportPace pace_;
};

class Blacklist {
 public:
  Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache);

  // Start-up: InitFW, then every stored address blocked again in file order,
  // each command waited for (past kForegroundRenewals, in the background
  // after start-up). A blacklist that cannot be written is told on
  // standard error and in the activity log.
  void start_firewall();
  void block_source(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port);
  void age_blacklist();
  int is_blacklisted(Ipv4Address address);
  // The administrator's word, through the control channel: the same record
  // and commands as a rule's block or an expiry, logged as the administrator's.
  // False when there was nothing to do (already blocked, not blocked).
  bool block_by_administrator(Ipv4Address address);
  bool unblock_by_administrator(Ipv4Address address);
  std::vector<TimedAddress> records() { return file_.records(); }

  void set_recheck_interval(RecheckInterval interval) { file_.set_recheck_interval(interval); }

 private:
  void report_reads();
  void renew_in_background();

  const Layout& layout_;
  const ActivityLog& log_;
  CommandRunner& runner_;
  const HostCache& cache_;
  TimedAddressFile file_;
  FileTroubleReport trouble_;
  int64_t passes_ = 0;
  ReportPace full_pace_;
  int64_t lifted_early_ = 0;  // since the last report of a full blacklist
  ReportPace over_limit_pace_;
  std::vector<Ipv4Address> to_renew_;  // stored blocks not yet renewed, last first
  size_t renewed_in_background_ = 0;
};

}  // namespace gvk
