// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What a host does with the blocks other hosts report: pure decisions, no
// I/O. The link hands in what it read (snapshots, feed entries, the
// administrator's actions); the policy answers with decisions (apply this
// key for so many seconds, lift it, refuse it and why) that the daemon turns
// into blacklist records through its launcher. Whether the host already
// holds a block is one lookup the daemon provides.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gravlok/fleet_keys.h"

namespace gvk::fleet {

// Why a remote block is not applied. The checks on the key come first, in
// the order a refusal is reported.
enum class Refusal {
  invalid,      // not a canonical address or prefix, an IPv4-mapped IPv6 key, or a prefix too wide
  unspecified,  // 0.0.0.0/8, ::
  loopback,     // 127.0.0.0/8, ::1
  link_local,   // 169.254.0.0/16, fe80::/10
  multicast,    // 224.0.0.0/4, ff00::/8
  broadcast,    // 255.255.255.255, 240.0.0.0/4
  own_address,  // an MA address of this host
  never_block,  // an NB range
  fleet_member,
  engine,  // an address of the engine or of a Sentinel
  gateway,
  name_server,
  // Checks on the report.
  expired,     // its end is past
  own_report,  // this host's own name as reporter
  distrusted,  // the administrator distrusts the reporter
  pardoned,    // the administrator pardoned the key, and the pardon runs
  over_rate,   // the reporter sent more new reports this minute than allowed
  over_cap,    // the reporter already supports as many applied blocks as allowed
  watch_only,  // this host applies nothing, or the reporter only watches
  oversized,   // the reporter's hash is over its bound: it is not read
};
const char* refusal_name(Refusal reason);

struct PolicySettings {
  std::string self;               // this host's name in the fleet
  int quorum = 1;                 // distinct reporters needed before a block is applied
  int reports_per_minute = 600;   // per reporter, on the live feed (a snapshot is not paced)
  int held_per_reporter = 10000;  // applied blocks attributed to one reporter
  // Reports kept of one reporter: its applied blocks and the candidates that
  // wait for the quorum (none but the applied with a quorum of 1).
  size_t kept_per_reporter = 10000;
  std::time_t max_seconds = 7200;
  int min_ipv4_prefix = 24;  // a wider prefix is refused as invalid
  int min_ipv6_prefix = 48;
  bool watch_only = false;
  std::vector<std::string> shared_classes;  // rule classes published; empty: all
  std::vector<Key> own_addresses, never_block, members, engines, gateways, name_servers;
};

struct Decision {
  enum class Kind { apply, lift, refuse };
  Kind kind = Kind::refuse;
  Key key;
  std::string reporter;  // apply: the reporter the block is attributed to; refuse: the reporter refused
  std::string rule_class;
  std::time_t seconds = 0;  // apply
  Refusal reason = Refusal::invalid;  // refuse; lift: pardoned when a pardon lifts it
  friend bool operator==(const Decision&, const Decision&) = default;
};
using Decisions = std::vector<Decision>;

// A watch-only host's verdict ("WO-" before its rule class): counted by the
// members, applied by none.
bool is_verdict_only(std::string_view rule_class);

// The checks on a key alone (the first group of Refusal), as one function.
std::optional<Refusal> check_key(const PolicySettings& settings, std::string_view key_text);
std::optional<Refusal> check_key(const PolicySettings& settings, const Key& key);

class FleetPolicy {
 public:
  // True when the host holds a block of the key now, whatever its origin.
  using Held = std::function<bool(const Key&)>;

  FleetPolicy(PolicySettings settings, Held held);

  // Everything the reporter publishes, read whole: replaces what was known of it.
  Decisions on_snapshot(const std::string& reporter, const std::vector<Report>& reports, std::time_t now);
  // One block entry of the reporter's live feed.
  Decisions on_report(const std::string& reporter, const Report& report, std::time_t now);
  // An entry that could not be read (its raw key text, or empty).
  Decision on_unreadable(const std::string& reporter, std::string_view key_text) const;
  // The reporter lifted its block early.
  Decisions on_withdraw(const std::string& reporter, const Key& key, std::time_t now);

  // The reporter's hash is over its bound: refused, and its feed with it,
  // until a snapshot of it within the bound is read. True when it was not
  // refused already.
  bool on_oversized(const std::string& reporter);
  [[nodiscard]] const std::set<std::string>& oversized() const { return oversized_; }

  // The administrator's actions.
  Decisions on_pardon(const Key& key, std::time_t end, std::time_t now);
  Decisions on_distrust(const std::string& host, std::time_t now);
  void on_trust(const std::string& host);
  // The administrator's standing actions, read whole at a connection. A
  // pardon lifts what the fleet applied here; the host's own block only when
  // this host had not acted on the pardon yet and the block is older than
  // it: a block the host made later by its own rules is its own verdict.
  Decisions on_admin_snapshot(const std::vector<AdminEntry>& pardons, const std::set<std::string>& distrusted,
                              std::time_t now);

  // A block applied on the reporter's word before this policy existed (the
  // daemon restarted, or the link started afresh): held as applied, so that
  // the reporter's withdrawal, or a snapshot of it without the key, lifts it.
  void adopt(const Key& key, const std::string& reporter, const std::string& rule_class, std::time_t end);

  // When the host's own block of a key began (wall time), if known.
  using Since = std::function<std::optional<std::time_t>(const Key&)>;
  void set_own_since(Since since) { own_since_ = std::move(since); }
  // The pardons this host has acted on, to be remembered across a restart
  // (or a link started afresh), and taken back.
  [[nodiscard]] const std::unordered_map<Key, std::time_t>& pardons() const { return pardons_; }
  void remember_pardon(const Key& key, std::time_t end);
  // Changes each time a pardon is taken or forgotten.
  [[nodiscard]] uint64_t pardons_changed() const { return pardons_changed_; }

  // An engine's address (one named by a Sentinel at run time) is never blocked.
  void add_engine(const Key& address);

  // The daemon lifted a block (expiry, unblock, cap): forget it as applied.
  void on_block_ended(const Key& key);
  // Forgets reports and pardons whose end is past.
  void expire(std::time_t now);

  // Whether a block the daemon made is published: never a block that came
  // from the fleet (no echo), only the shared rule classes.
  [[nodiscard]] bool publishable(const Key& key, std::string_view rule_class, bool from_fleet) const;

  struct Applied {
    std::string reporter;
    std::string rule_class;
    std::time_t end = 0;
  };
  [[nodiscard]] const std::unordered_map<Key, Applied>& applied() const { return applied_; }
  [[nodiscard]] bool is_distrusted(const std::string& host) const { return distrusted_.count(host) > 0; }
  [[nodiscard]] const PolicySettings& settings() const { return settings_; }

 private:
  struct RateWindow {
    std::time_t minute = 0;
    int count = 0;
  };
  Decision refuse(const Key& key, const std::string& reporter, Refusal reason) const;
  // Applies, lifts or leaves the key after a change of its reports; event_reporter
  // is the reporter whose entry caused the change (credited with an apply).
  void evaluate(const Key& key, const std::string& event_reporter, std::time_t now, Decisions& out);
  bool may_report(const std::string& reporter, const Key& key, Decisions& out) const;
  // check_key() through an index of the lists: a fleet of a thousand members
  // names a thousand addresses, and every report is checked against them.
  [[nodiscard]] std::optional<Refusal> check(const Key& key) const;
  void index_lists();
  void forget_applied(const Key& key);
  // reports_ changed through these, so that each reporter's count is known.
  void keep(std::map<std::string, Report>& by, const std::string& reporter, const Report& report);
  bool drop(std::map<std::string, Report>& by, const std::string& reporter);

  PolicySettings settings_;
  Held held_;
  std::unordered_map<Key, std::map<std::string, Report>> reports_;  // key -> reporter -> report
  std::unordered_map<Key, Applied> applied_;
  std::map<std::string, int> applied_per_reporter_;
  std::map<std::string, size_t> kept_;  // reporter -> its reports in reports_
  std::set<std::string> oversized_;
  std::map<std::string, RateWindow> rate_;
  std::unordered_map<Key, std::time_t> pardons_;  // key -> end: the pardons this host acted on
  uint64_t pardons_changed_ = 0;
  Since own_since_;
  std::set<std::string> distrusted_;
  std::unordered_map<Key, Refusal> listed_;                   // the lists' addresses
  std::vector<std::pair<Key, Refusal>> listed_networks_;      // and their networks
};

}  // namespace gvk::fleet
