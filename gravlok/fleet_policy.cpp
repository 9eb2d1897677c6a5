// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_policy.h"

#include <algorithm>
#include <array>
#include <utility>

namespace gvk::fleet {
namespace {

// Keeps what other hosts report for each key and turns changes into decisions to apply, lift or
// refuse a block. Snapshots, live reports, withdrawals and distrust edit reports_ and then go
// through evaluate, which weighs the key's live reports against the quorum, the key checks, the
// pardons and the reporter's cap. applied_ and applied_per_reporter_ must move together: evaluate
// adds to both, forget_applied takes from both. The caller passes the time in, calls expire to
// drop old entries, and calls on_block_ended when a block ends so that the reporter's count falls
// again.
struct SpecialRange {
  const char* prefix;
  Refusal reason;
};
// Ranges no report may touch, whatever the configuration says.
constexpr SpecialRange kSpecialRanges[] = {
    {"0.0.0.0/8", Refusal::unspecified},     {"::", Refusal::unspecified},
    {"127.0.0.0/8", Refusal::loopback},      {"::1", Refusal::loopback},
    {"169.254.0.0/16", Refusal::link_local}, {"fe80::/10", Refusal::link_local},
    {"224.0.0.0/4", Refusal::multicast},     {"ff00::/8", Refusal::multicast},
    {"240.0.0.0/4", Refusal::broadcast},  // reserved, with 255.255.255.255 at its end
};

// Parsed once, at first use, and in the order of kSpecialRanges, because check_key takes the
// reason from that table by the same index. Every text in the table must parse: the result is
// dereferenced without a test.
const std::vector<Key>& special_keys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> k;
    for (const auto& r : kSpecialRanges) k.push_back(*Key::parse(r.prefix));
    return k;
  }();
  return keys;
}

bool overlaps_any(const Key& key, const std::vector<Key>& list) {
  return std::any_of(list.begin(), list.end(), [&](const Key& k) { return k.overlaps(key); });
}

}  // namespace

const char* refusal_name(Refusal reason) {
  switch (reason) {
    case Refusal::invalid: return "invalid";
    case Refusal::unspecified: return "unspecified address";
    case Refusal::loopback: return "loopback";
    case Refusal::link_local: return "link-local";
    case Refusal::multicast: return "multicast";
    case Refusal::broadcast: return "broadcast";
    case Refusal::own_address: return "own address";
    case Refusal::never_block: return "never-block range";
    case Refusal::fleet_member: return "fleet member";
    case Refusal::engine: return "engine";
    case Refusal::gateway: return "default gateway";
    case Refusal::name_server: return "name server";
    case Refusal::expired: return "expired";
    case Refusal::own_report: return "own report";
    case Refusal::distrusted: return "distrusted reporter";
    case Refusal::pardoned: return "pardoned";
    case Refusal::over_rate: return "reporter over its rate";
    case Refusal::over_cap: return "reporter over its cap";
    case Refusal::watch_only: return "watch only";
    case Refusal::oversized: return "reporter's hash over its bound";
  }
  return "?";
}

std::optional<Refusal> check_key(const PolicySettings& settings, std::string_view key_text) {
  const auto key = Key::parse(key_text);
  if (!key) return Refusal::invalid;
  return check_key(settings, *key);
}

namespace {

// The checks of a key that need no list of the configuration.
std::optional<Refusal> check_ranges(const PolicySettings& settings, const Key& key) {
  // An IPv4 address written as IPv6 would pass every IPv4 check unseen.
  static const Key mapped = *Key::parse("::ffff:0.0.0.0/96");
  if (mapped.overlaps(key)) return Refusal::invalid;
  const int min_prefix = key.family() == Key::Family::ipv4 ? settings.min_ipv4_prefix : settings.min_ipv6_prefix;
  if (key.prefix() < min_prefix) return Refusal::invalid;
  const auto& special = special_keys();
  for (size_t i = 0; i < special.size(); ++i)
    if (special[i].overlaps(key)) return kSpecialRanges[i].reason;
  return std::nullopt;
}

// The lists in the order their refusals are reported (the order of Refusal).
std::array<std::pair<const std::vector<Key>*, Refusal>, 6> lists_of(const PolicySettings& settings) {
  return {{
      {&settings.own_addresses, Refusal::own_address}, {&settings.never_block, Refusal::never_block},
      {&settings.members, Refusal::fleet_member},      {&settings.engines, Refusal::engine},
      {&settings.gateways, Refusal::gateway},          {&settings.name_servers, Refusal::name_server},
  }};
}

}  // namespace

std::optional<Refusal> check_key(const PolicySettings& settings, const Key& key) {
  if (const auto reason = check_ranges(settings, key)) return reason;
  for (const auto& [list, reason] : lists_of(settings))
    if (overlaps_any(key, *list)) return reason;
  return std::nullopt;
}

void FleetPolicy::index_lists() {
  listed_.clear();
  listed_networks_.clear();
  for (const auto& [list, reason] : lists_of(settings_))
    for (const Key& k : *list) {
      if (k.is_address()) listed_.emplace(k, reason);  // the first list that names it
      else listed_networks_.emplace_back(k, reason);
    }
}

std::optional<Refusal> FleetPolicy::check(const Key& key) const {
  if (!key.is_address()) return check_key(settings_, key);
  if (const auto reason = check_ranges(settings_, key)) return reason;
  std::optional<Refusal> found;
  if (const auto it = listed_.find(key); it != listed_.end()) found = it->second;
  for (const auto& [network, reason] : listed_networks_)
    if ((!found || reason < *found) && network.overlaps(key)) found = reason;
  return found;
}

FleetPolicy::FleetPolicy(PolicySettings settings, Held held) : settings_(std::move(settings)), held_(std::move(held)) {
  index_lists();
}

Decision FleetPolicy::refuse(const Key& key, const std::string& reporter, Refusal reason) const {
  Decision d;
  d.kind = Decision::Kind::refuse;
  d.key = key;
  d.reporter = reporter;
  d.reason = reason;
  return d;
}

// The reason is invalid whether or not the key text parses; a key that does parse is only carried
// along to tell what was refused.
Decision FleetPolicy::on_unreadable(const std::string& reporter, std::string_view key_text) const {
  Decision d = refuse(Key{}, reporter, Refusal::invalid);
  if (auto key = Key::parse(key_text)) d.key = *key;
  return d;
}

bool is_verdict_only(std::string_view rule_class) { return rule_class.starts_with("WO-"); }

// On false the refusal is already in out, so the caller just returns. The own name is tested first
// and is told as own report even if that name is also distrusted.
bool FleetPolicy::may_report(const std::string& reporter, const Key& key, Decisions& out) const {
  if (reporter == settings_.self) {
    out.push_back(refuse(key, reporter, Refusal::own_report));
    return false;
  }
  if (distrusted_.count(reporter)) {
    out.push_back(refuse(key, reporter, Refusal::distrusted));
    return false;
  }
  return true;
}

Decisions FleetPolicy::on_snapshot(const std::string& reporter, const std::vector<Report>& reports, std::time_t now) {
  Decisions out;
  if (reporter == settings_.self || distrusted_.count(reporter)) return out;
  oversized_.erase(reporter);
  std::map<Key, const Report*> fresh;
  for (const Report& r : reports) {
    if (fresh.size() == settings_.kept_per_reporter) break;
    if (!is_verdict_only(r.rule_class)) fresh[r.key] = &r;
  }
  // Withdrawn first, so that a lift never waits behind thousands of applies.
  std::vector<Key> gone;
  for (const auto& [key, by] : reports_)
    if (by.count(reporter) && !fresh.count(key)) gone.push_back(key);
  // Blocks taken on before a restart on this reporter's word that it no
  // longer reports: no report of it was ever read here.
  for (const auto& [key, applied] : applied_)
    if (applied.reporter == reporter && !fresh.count(key) && std::find(gone.begin(), gone.end(), key) == gone.end())
      if (const auto it = reports_.find(key); it == reports_.end() || !it->second.count(reporter)) gone.push_back(key);
  for (const Key& key : gone) {
    if (const auto it = reports_.find(key); it != reports_.end()) drop(it->second, reporter);
    evaluate(key, reporter, now, out);
  }
  for (const auto& [key, report] : fresh) {
    auto& by = reports_[key];
    const auto it = by.find(reporter);
    if (it != by.end() && it->second == *report) continue;  // a replay changes nothing
    keep(by, reporter, *report);
    evaluate(key, reporter, now, out);
  }
  return out;
}

Decisions FleetPolicy::on_report(const std::string& reporter, const Report& report, std::time_t now) {
  Decisions out;
  if (!may_report(reporter, report.key, out)) return out;
  if (oversized_.count(reporter)) {
    out.push_back(refuse(report.key, reporter, Refusal::oversized));
    return out;
  }
  if (is_verdict_only(report.rule_class)) {
    out.push_back(refuse(report.key, reporter, Refusal::watch_only));
    return out;
  }
  if (report.end <= now) {
    out.push_back(refuse(report.key, reporter, Refusal::expired));
    return out;
  }
  auto& by = reports_[report.key];
  const auto known = by.find(reporter);
  if (known != by.end() && known->second == report) return out;  // an entry the snapshot already held
  if (known == by.end()) {
    if (kept_[reporter] >= settings_.kept_per_reporter) {
      if (by.empty()) reports_.erase(report.key);
      out.push_back(refuse(report.key, reporter, Refusal::over_cap));
      return out;
    }
    RateWindow& window = rate_[reporter];
    if (window.minute != now / 60) window = RateWindow{now / 60, 0};
    if (window.count >= settings_.reports_per_minute) {
      if (by.empty()) reports_.erase(report.key);
      out.push_back(refuse(report.key, reporter, Refusal::over_rate));
      return out;
    }
    ++window.count;
  }
  keep(by, reporter, report);
  evaluate(report.key, reporter, now, out);
  return out;
}

Decisions FleetPolicy::on_withdraw(const std::string& reporter, const Key& key, std::time_t now) {
  Decisions out;
  const auto it = reports_.find(key);
  if (it == reports_.end() || !drop(it->second, reporter)) return out;
  evaluate(key, reporter, now, out);
  return out;
}

void FleetPolicy::evaluate(const Key& key, const std::string& event_reporter, std::time_t now, Decisions& out) {
  // The live, trusted reports of the key, latest end first.
  std::vector<const std::pair<const std::string, Report>*> support;
  if (const auto it = reports_.find(key); it != reports_.end()) {
    for (const auto& entry : it->second)
      if (entry.second.end > now && !distrusted_.count(entry.first) && entry.first != settings_.self)
        support.push_back(&entry);
    if (it->second.empty()) reports_.erase(it);
  }
  std::sort(support.begin(), support.end(),
            [](const auto* a, const auto* b) { return a->second.end > b->second.end; });

  if (applied_.count(key)) {
    // Held from the fleet: lifted when no reporter supports it any more,
    // and never extended.
    if (!support.empty()) return;
    Decision d;
    d.kind = Decision::Kind::lift;
    d.key = key;
    d.reporter = applied_[key].reporter;
    d.rule_class = applied_[key].rule_class;
    forget_applied(key);
    out.push_back(std::move(d));
    return;
  }
  if (support.empty()) return;
  if (static_cast<int>(support.size()) < std::max(settings_.quorum, 1)) return;

  const auto credited = std::find_if(support.begin(), support.end(),
                                     [&](const auto* e) { return e->first == event_reporter; });
  const auto& [reporter, report] = credited != support.end() ? **credited : *support.front();
  if (const auto reason = check(key)) {
    out.push_back(refuse(key, reporter, *reason));
    return;
  }
  if (const auto p = pardons_.find(key); p != pardons_.end() && p->second > now) {
    out.push_back(refuse(key, reporter, Refusal::pardoned));
    return;
  }
  if (held_ && held_(key)) return;  // a block held already is never extended
  if (settings_.watch_only) {
    out.push_back(refuse(key, reporter, Refusal::watch_only));
    return;
  }
  if (applied_per_reporter_[reporter] >= settings_.held_per_reporter) {
    out.push_back(refuse(key, reporter, Refusal::over_cap));
    return;
  }
  // The block lasts while the quorum lasts: until the quorum-th latest end.
  const std::time_t end = support[static_cast<size_t>(std::max(settings_.quorum, 1) - 1)]->second.end;
  Decision d;
  d.kind = Decision::Kind::apply;
  d.key = key;
  d.reporter = reporter;
  d.rule_class = report.rule_class;
  d.seconds = std::min(end - now, settings_.max_seconds);
  applied_[key] = Applied{reporter, report.rule_class, now + d.seconds};
  ++applied_per_reporter_[reporter];
  out.push_back(std::move(d));
}

void FleetPolicy::keep(std::map<std::string, Report>& by, const std::string& reporter, const Report& report) {
  const auto [it, added] = by.insert_or_assign(reporter, report);
  if (added) ++kept_[reporter];
}

bool FleetPolicy::drop(std::map<std::string, Report>& by, const std::string& reporter) {
  if (!by.erase(reporter)) return false;
  if (--kept_[reporter] == 0) kept_.erase(reporter);
  return true;
}

bool FleetPolicy::on_oversized(const std::string& reporter) { return oversized_.insert(reporter).second; }

// A key that is not applied is left alone, so callers need no test of their own. The count goes
// down first, because the reporter's name is read from the entry about to be erased.
void FleetPolicy::forget_applied(const Key& key) {
  const auto it = applied_.find(key);
  if (it == applied_.end()) return;
  if (--applied_per_reporter_[it->second.reporter] <= 0) applied_per_reporter_.erase(it->second.reporter);
  applied_.erase(it);
}

Decisions FleetPolicy::on_pardon(const Key& key, std::time_t end, std::time_t now) {
  Decisions out;
  if (end <= now) return out;
  std::time_t& until = pardons_[key];
  if (end > until) ++pardons_changed_;
  until = std::max(until, end);
  // Lifted on every host, whatever made the block here.
  if (applied_.count(key) || (held_ && held_(key))) {
    Decision d;
    d.kind = Decision::Kind::lift;
    d.key = key;
    d.reason = Refusal::pardoned;
    if (const auto it = applied_.find(key); it != applied_.end()) {
      d.reporter = it->second.reporter;
      d.rule_class = it->second.rule_class;
    }
    forget_applied(key);
    out.push_back(std::move(d));
  }
  return out;
}

Decisions FleetPolicy::on_distrust(const std::string& host, std::time_t now) {
  Decisions out;
  if (!distrusted_.insert(host).second) return out;
  std::vector<Key> touched;
  for (auto& [key, by] : reports_)
    if (drop(by, host)) touched.push_back(key);
  for (const Key& key : touched) evaluate(key, host, now, out);
  return out;
}

void FleetPolicy::on_trust(const std::string& host) { distrusted_.erase(host); }

Decisions FleetPolicy::on_admin_snapshot(const std::vector<AdminEntry>& pardons,
                                         const std::set<std::string>& distrusted, std::time_t now) {
  Decisions out;
  for (const AdminEntry& p : pardons) {
    if (p.end <= now) continue;
    const auto known = pardons_.find(p.key);
    const bool acted = known != pardons_.end() && known->second >= p.end;
    // Given FLEETMAXTIME before its end (gravlok-ctl fleet pardon's length).
    const std::optional<std::time_t> since = own_since_ ? own_since_(p.key) : std::nullopt;
    const bool own_is_later = acted || (since && *since >= p.end - settings_.max_seconds);
    if (!applied_.count(p.key) && own_is_later) {
      remember_pardon(p.key, p.end);
      continue;
    }
    Decisions d = on_pardon(p.key, p.end, now);
    out.insert(out.end(), d.begin(), d.end());
  }
  // Trusted again while this host was away.
  std::erase_if(distrusted_, [&](const std::string& h) { return !distrusted.count(h); });
  for (const std::string& host : distrusted) {
    Decisions d = on_distrust(host, now);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

void FleetPolicy::adopt(const Key& key, const std::string& reporter, const std::string& rule_class, std::time_t end) {
  if (applied_.count(key)) return;
  applied_[key] = Applied{reporter, rule_class, end};
  ++applied_per_reporter_[reporter];
}

void FleetPolicy::remember_pardon(const Key& key, std::time_t end) {
  std::time_t& until = pardons_[key];
  if (end > until) {
    until = end;
    ++pardons_changed_;
  }
}

void FleetPolicy::add_engine(const Key& address) {
  auto& engines = settings_.engines;
  if (std::find(engines.begin(), engines.end(), address) == engines.end()) engines.push_back(address);
  index_lists();
}

// The reports stay, so live ones can apply the key again at its next evaluation.
void FleetPolicy::on_block_ended(const Key& key) { forget_applied(key); }

void FleetPolicy::expire(std::time_t now) {
  for (auto it = reports_.begin(); it != reports_.end();) {
    std::erase_if(it->second, [this, now](const auto& e) {
      if (e.second.end > now) return false;
      if (--kept_[e.first] == 0) kept_.erase(e.first);
      return true;
    });
    it = it->second.empty() ? reports_.erase(it) : std::next(it);
  }
  if (std::erase_if(pardons_, [now](const auto& e) { return e.second <= now; }) > 0) ++pardons_changed_;
}

// applied_ is asked too, so a key applied from the fleet is not echoed even when from_fleet is
// false.
bool FleetPolicy::publishable(const Key& key, std::string_view rule_class, bool from_fleet) const {
  if (from_fleet || applied_.count(key)) return false;
  const auto& shared = settings_.shared_classes;
  return shared.empty() || std::find(shared.begin(), shared.end(), rule_class) != shared.end();
}

}  // namespace gvk::fleet
