// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The kernel's hold follows the configuration: after every read of it, the
// port policy goes to the firewall program (HoldFW) on its standard input,
// without a shell, and the daemon waits for its word. The daemon never
// changes the packet filter itself. When the program fails, the daemon
// judges every datagram as before; only the kernel's head start is lost.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/activity_log.h"
#include "gravlok/hold_probe.h"
#include "gravlok/port_policy.h"

namespace gvk {

// What "HoldFW --report" tells: the kernel's count of holds and drops, and
// each source held within the last few minutes with how long ago.
struct HoldReport {
  // Ages are below the seen set's timeout (150 s): 32 bits, so that a
  // report of the most sources the kernel holds stays small.
  struct Seen {
    Ipv4Address address;
    uint32_t age_ms = 0;
  };
  struct Seen6 {
    Ipv6Address address;
    uint32_t age_ms = 0;
  };
  uint64_t holds = 0;  // both families
  uint64_t drops = 0;
  std::vector<Seen> seen;
  std::vector<Seen6> seen6;
};
std::optional<HoldReport> parse_hold_report(std::string_view text);

// The account of the kernel's holds: each source held is counted once, when
// its hold is old enough for the daemon's block to have followed, and counts
// as confirmed when the daemon blocked it (an IPv6 source: when it lies in a
// blocked network, as the daemon blocks its /64 or the unit it is told).
class HoldAccount {
 public:
  // The daemon's block follows within milliseconds, and within seconds when a
  // storm fills the block queue.
  static constexpr uint64_t kSettleAfterMs = 10'000;

  struct Settled {
    uint64_t held = 0;
    uint64_t unconfirmed = 0;
    std::optional<Ipv4Address> first_unconfirmed;
    std::optional<Ipv6Address> first_unconfirmed6;  // told when no IPv4 source is
    uint64_t unseen = 0;  // not blocked, and never seen by the daemon (a filter ahead of it dropped them)
    bool younger_left = false;  // holds too young to settle: the next report settles them
  };
  using Blocked6 = std::function<bool(const Ipv6Address&)>;
  // seen: whether the daemon saw a datagram of an IPv4 source (none: it saw all).
  using Seen = std::function<bool(Ipv4Address)>;
  Settled settle(const HoldReport& report, const std::function<bool(Ipv4Address)>& blocked,
                 const Blocked6& blocked6 = {}, const Seen& seen = {});

  uint64_t held = 0, confirmed = 0;            // since the start
  uint64_t unseen = 0;                         // since the start: held, and never seen by the daemon
  uint64_t hour_held = 0, hour_confirmed = 0;  // since the last hourly summary

 private:
  // Those of the last report settled already, sorted: 4 (16) bytes a source,
  // where a hash set took some 40 for each of up to 65,536 held sources.
  std::vector<Ipv4Address> settled_;
  std::vector<Ipv6Address> settled6_;
};

class KernelHold {
 public:
  // Runs the program with the policy's text on its standard input; empty
  // when it ended with status 0, else why not.
  using Loader = std::function<std::string(const PortPolicy& policy)>;

  enum class State { off, on, failed };

  // Starts "HoldFW --report" in the background; false when it cannot now.
  using Reporter = std::function<bool()>;

  // report_path: where "HoldFW --report" leaves its answer (none: no account).
  explicit KernelHold(std::string program, std::string report_path = {});
  void set_loader(Loader loader) { loader_ = std::move(loader); }
  void set_reporter(Reporter reporter) { reporter_ = std::move(reporter); }

  // Puts the hold in the policy's state ("KH on": the compiled tables; off:
  // none). Off, the program runs only to take away a hold that this daemon
  // loaded, or at the first call one left by an earlier run (when the
  // program is there at all). False when the program failed; the log says why.
  bool follow(const PortPolicy& policy, ActivityLog& log);

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // Once a minute: asks the kernel for its account, in the background, when a
  // source may have been held since the last (the daemon's port rules gave a
  // verdict, the hold was loaded, or holds were too young to settle); never
  // on an idle host, never with the hold off.
  void ask_for_account(uint64_t port_rule_verdicts);
  // Once a second: takes the answer when it has come; a source held that the
  // daemon did not block is told, with the count, at most once per answer.
  void take_account(ActivityLog& log, const std::function<bool(Ipv4Address)>& blocked,
                    const HoldAccount::Blocked6& blocked6 = {}, const HoldAccount::Seen& seen = {});
  // The hourly summary's line, while the hold is on or held anybody this hour.
  void log_hourly_summary(ActivityLog& log);
  [[nodiscard]] const HoldAccount& account() const { return account_; }
  // The kernel's word read now (read_hold_counts in the daemon); none
  // without a reader or when the kernel cannot be asked.
  using CountReader = std::function<std::optional<HoldCounts>()>;
  void set_count_reader(CountReader reader) { count_reader_ = std::move(reader); }
  [[nodiscard]] std::optional<HoldCounts> read_counts() const {
    return count_reader_ ? count_reader_() : std::nullopt;
  }
  // The kernel's count of holds that the account has taken in: at the last
  // load, then at each report. Holds counted beyond it are not settled yet.
  [[nodiscard]] uint64_t counted_holds() const { return counted_holds_; }

 private:
  std::string program_;
  Loader loader_;
  State state_ = State::off;
  bool in_place_ = false;  // a hold of ours may be in the kernel
  bool first_ = true;
  std::string failure_;
  std::string report_path_;
  Reporter reporter_;
  HoldAccount account_;
  CountReader count_reader_;
  uint64_t counted_holds_ = 0;
  uint64_t verdicts_asked_ = 0;    // the port rules' verdicts at the last ask
  bool loaded_since_ask_ = false;  // a load since the last ask
  bool younger_left_ = false;
  int waiting_seconds_ = -1;       // an answer awaited this long; -1: none awaited
};

// The production loader: the program started by posix_spawn() with the text
// in an anonymous file as its standard input, and waited for.
std::string run_hold_program(const std::string& program, const PortPolicy& policy);

}  // namespace gvk
