// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/daemon_fleet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/unique_fd.h"
#include "gravlok/fleet_connection.h"
#include "gravlok/fleet_link.h"
#include "gravlok/fleet_tls.h"

namespace gvk {

using fleet::Decision;
using fleet::Key;

// The kind settles the class for all origins but a rule's, which fall through to the second
// switch. The class must stay a single word: write_origins() puts it between spaces and
// read_origins() splits on them.
std::string rule_class_of(const Origin& origin) {
  switch (origin.kind) {
    case Origin::Kind::start_up: return "stored";
    case Origin::Kind::administrator: return "admin";
    case Origin::Kind::remote: return "remote";
    case Origin::Kind::rule: break;
  }
  switch (origin.rule) {
    case Origin::Rule::blocked_port: return "BP";
    case Origin::Rule::high_port: return "HP";
    case Origin::Rule::icmp_host: return "I";
    case Origin::Rule::host_patterns: return "BA";
    case Origin::Rule::none: break;
  }
  return "rule";
}

// Goes by way of an Origin so that the class texts stand in one place. The 0 is a filler, since
// the class depends on kind and rule alone.
std::string rule_class_of(Rule rule) {
  switch (rule) {
    case Rule::blocked_port: return rule_class_of(Origin::of_rule(Origin::Rule::blocked_port, 0));
    case Rule::high_port: return rule_class_of(Origin::of_rule(Origin::Rule::high_port, 0));
    case Rule::icmp_host: return rule_class_of(Origin::of_rule(Origin::Rule::icmp_host, 0));
    case Rule::host_patterns: return rule_class_of(Origin::of_rule(Origin::Rule::host_patterns, 0));
    case Rule::none: break;
  }
  return "rule";
}

std::vector<Key> default_gateways(const std::string& proc_net_route) {
  // "Iface Destination Gateway Flags ...": the default routes have the
  // destination 0; the kernel prints the network-order word as a number.
  std::vector<Key> out;
  std::ifstream in(proc_net_route);
  std::string line;
  // The first line holds the column headings and is thrown away.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string iface, destination, gateway;
    if (!(words >> iface >> destination >> gateway) || destination != "00000000") continue;
    const auto word = static_cast<uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    // A default route straight onto an interface has no gateway, so there is no address to keep.
    if (word == 0) continue;
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    const Key k = Key::ipv4(Ipv4Address::from_network_bytes(bytes).host_order());
    // Several default routes, say with different metrics, may name the same gateway; it is listed
    // once.
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

std::vector<Key> default_gateways6(const std::string& proc_net_ipv6_route) {
  // "DEST PLEN SRC SPLEN NEXTHOP ...", addresses as 32 hex digits: the
  // default routes have the prefix length 0.
  std::vector<Key> out;
  // Unlike the IPv4 table, this one has no heading line, so the first line read is already a
  // route.
  std::ifstream in(proc_net_ipv6_route);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string destination, length, source, source_length, next_hop;
    // The length check also guards the loop below: substr() throws when its start lies past the
    // end of the text. A next hop of all zeros means a route without a gateway.
    if (!(words >> destination >> length >> source >> source_length >> next_hop) || length != "00" ||
        next_hop.size() != 32 || next_hop == std::string(32, '0'))
      continue;
    std::array<uint8_t, 16> bytes{};
    // The digits stand in address order, two to a byte, so no swapping is needed: "fe80..." gives
    // fe, then 80.
    for (size_t i = 0; i < 16; ++i)
      bytes[i] = static_cast<uint8_t>(std::strtoul(next_hop.substr(2 * i, 2).c_str(), nullptr, 16));
    const Key k = Key::ipv6(bytes);
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

std::vector<Key> name_servers(const std::string& resolv_conf) {
  std::vector<Key> out;
  std::ifstream in(resolv_conf);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    // Without a '%' find() returns npos and the whole address is kept; "fe80::1%eth0" becomes
    // "fe80::1".
    address = address.substr(0, address.find('%'));  // a link-local server's zone
    if (const std::optional<Key> k = Key::from_numeric(address))
      if (std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
  }
  return out;
}

std::vector<Key> ipv4_prefixes(uint32_t first, uint32_t last) {
  std::vector<Key> out;
  uint64_t at = first;
  while (at <= last) {
    int length = 32;
    // The widest prefix that starts at at and ends within last.
    while (length > 0) {
      // The size of the prefix one bit wider than the present one. At length 1 this is 2^32, the
      // whole address space, hence the 64-bit shift.
      const uint64_t size = uint64_t{1} << (32 - (length - 1));
      if ((at & (size - 1)) != 0 || at + size - 1 > last) break;
      --length;
    }
    out.push_back(Key::ipv4(static_cast<uint32_t>(at), length));
    at += uint64_t{1} << (32 - length);
  }
  return out;
}

std::optional<BlockKey> block_key_of(const Key& key) {
  if (key.family() == Key::Family::ipv4) {
    if (!key.is_address()) return std::nullopt;
    return BlockKey(Ipv4Address::from_host_order(key.ipv4_host_order()));
  }
  if (key.prefix() < BlockKey::kMinIpv6Prefix) return std::nullopt;
  return BlockKey::ipv6(Ipv6Address::from_network_bytes(key.bytes().data()), key.prefix());
}

Key fleet_key_of(BlockKey key) {
  if (const std::optional<Ipv4Address> address = key.ipv4()) return Key::ipv4(address->host_order());
  std::array<uint8_t, 16> bytes{};
  const Ipv6Address network = key.ipv6_network();
  std::copy(network.bytes(), network.bytes() + Ipv6Address::kBytes, bytes.begin());
  return Key::ipv6(bytes, key.prefix_length());
}

// Setting the wall clock does not move this value. Only differences between two readings mean
// anything; it is not a date.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The two clocks are not interchangeable: wall_ dates the ends of blocks and the refusals, while
// monotonic_ times the node's work. The fleet is off until configure() makes a node.
DaemonFleet::DaemonFleet(const Layout& layout, const ActivityLog& log, Blacklist& blacklist, CommandRunner& runner,
                         Clock wall, MonotonicMs monotonic)
    : layout_(layout),
      log_(log),
      blacklist_(blacklist),
      runner_(runner),
      wall_(std::move(wall)),
      monotonic_(std::move(monotonic)) {}

// Defined here because destroying node_ needs the complete FleetNode type.
DaemonFleet::~DaemonFleet() = default;

namespace {

std::string read_private_file_text(const std::string& path) {
  std::string why;
  return fleet::read_private_file(path, 1 << 20, why).value_or(why);
}

// Serves the comparison in configure(). The order counts: the same keys listed in another order
// make another text.
std::string keys_text(const std::vector<Key>& keys) {
  std::string text;
  for (const Key& k : keys) text += " " + k.text();
  return text;
}

}  // namespace

void DaemonFleet::configure(const Configuration& config, const Host& host) {
  const FleetConfiguration& f = config.fleet;
  if (!f.on()) {
    if (node_) log_.log_activity("Fleet: off (no FLEET or FLEETSENTINEL line)");
    node_.reset();
    settings_.clear();
    waiting_.clear();
    return;
  }
  fleet::PolicySettings policy;
  fleet::LinkSettings link;
  policy.self = link.self = f.host;
  policy.quorum = f.quorum;
  policy.reports_per_minute = f.rate;
  policy.held_per_reporter = f.cap;
  // Kept of each member: what it may have applied here and, with a quorum
  // above 1, as many candidates awaiting the others; a hash larger than an
  // honest member can publish (both blacklists full) is not read at all.
  policy.kept_per_reporter = static_cast<size_t>(std::max(f.cap, 1)) * (f.quorum > 1 ? 2 : 1);
  link.kept_reports = policy.kept_per_reporter;
  link.hash_bound = kMemberHashFields;
  link.hash_bytes = kMemberHashBytes;
  policy.max_seconds = f.max_seconds;
  policy.watch_only = config.watch_only;
  policy.shared_classes = f.share;
  for (const Ipv4Address a : host.own_addresses) policy.own_addresses.push_back(Key::ipv4(a.host_order()));
  for (const Key& k : host.own_networks6) policy.own_addresses.push_back(k);
  for (int i = 0; i < config.never_block_count; ++i)
    for (const Key& k : ipv4_prefixes(config.never_block[static_cast<size_t>(i)].first,
                                      config.never_block[static_cast<size_t>(i)].last))
      policy.never_block.push_back(k);
  for (int i = 0; i < config.never_block6_count; ++i) {
    const Ipv6Prefix& nb = config.never_block6[static_cast<size_t>(i)];
    std::array<uint8_t, 16> bytes{};
    std::copy(nb.network.bytes(), nb.network.bytes() + Ipv6Address::kBytes, bytes.begin());
    policy.never_block.push_back(Key::ipv6(bytes, nb.length));
  }
  link.reporters.push_back(f.host);
  for (const auto& [name, address] : f.members) {
    if (name != f.host && std::find(link.reporters.begin(), link.reporters.end(), name) == link.reporters.end())
      link.reporters.push_back(name);
    if (const std::optional<Key> k = Key::from_numeric(address)) policy.members.push_back(*k);
  }
  policy.gateways = default_gateways(layout_.proc_net + "/route");
  for (const Key& k : default_gateways6(layout_.proc_net + "/ipv6_route")) policy.gateways.push_back(k);
  policy.name_servers = name_servers(layout_.resolv_conf);
  for (const std::string& e : f.engines)
    if (auto endpoint = fleet::Endpoint::parse(e)) link.engines.push_back(*endpoint);
  for (const std::string& s : f.sentinels)
    if (auto endpoint = fleet::Endpoint::parse(s)) link.sentinels.push_back(*endpoint);
  link.master_name = f.master_name;

  // Compared as text, credentials included (by their file's content, which
  // goes nowhere else).
  std::string why;
  link.credentials = fleet::read_credentials(layout_.fleet_credentials, why);
  std::ostringstream text;
  text << f.host << "|" << f.quorum << "|" << f.rate << "|" << f.cap << "|" << f.max_seconds << "|"
       << config.watch_only << "|" << f.master_name << "|" << keys_text(policy.own_addresses) << "|"
       << keys_text(policy.never_block) << "|" << keys_text(policy.members) << "|" << keys_text(policy.gateways) << "|"
       << keys_text(policy.name_servers) << "|";
  for (const std::string& c : f.share) text << c << " ";
  for (const std::string& r : link.reporters) text << r << " ";
  for (const auto& e : link.engines) text << e.text() << " ";
  for (const auto& e : link.sentinels) text << e.text() << " ";
  if (link.credentials) text << "|" << link.credentials->user << "|" << link.credentials->password;
  std::string tls_why;
  if (f.tls_wanted()) {
    link.tls = f.tls_invalid ? nullptr
                             : fleet::load_tls(f.tls_ca, f.tls_certificate, f.tls_key, f.tls_name, tls_why);
    if (f.tls_invalid) tls_why = "a FLEETCA, FLEETCERT, FLEETKEY or FLEETTLSNAME line cannot be read";
    // A changed certificate or key starts the link afresh: compared by the
    // files' text, like the credentials.
    for (const std::string* path : {&f.tls_ca, &f.tls_certificate, &f.tls_key})
      if (!path->empty()) text << "|" << read_private_file_text(*path);
    text << "|" << f.tls_name << "|" << tls_why;
  }
  if (node_ && text.str() == settings_) return;

  if (f.host.empty()) {
    log_.log_activity("Fleet: off: FLEET or FLEETSENTINEL without FLEETHOST");
    node_.reset();
    settings_.clear();
    return;
  }
  if (f.tls_wanted() && !link.tls) {
    // Never the clear text instead of the TLS asked for.
    log_.log_activity_format("Fleet: off: TLS: %s", tls_why.c_str());
    node_.reset();
    settings_.clear();
    return;
  }
  if (!link.credentials) {
    // The link starts all the same: an engine without ACLs takes it, and
    // one with them says so in the link's state.
    log_.log_activity_format("Fleet: no credentials: %s", why.c_str());
  }
  const bool first = !node_ && remote_.empty() && local_.empty();
  // The pardons acted on stay acted on when the link starts afresh.
  if (node_)
    for (const auto& [key, end] : node_->policy().pardons()) pardoned_[key] = end;
  node_.reset();
  settings_ = text.str();
  self_ = f.host;
  watch_only_ = config.watch_only;
  waiting_.clear();
  if (first) read_origins();
  node_ = std::make_unique<fleet::FleetNode>(
      std::move(policy), std::move(link),
      fleet::NodeHooks{
          .held = [this](const Key& k) { return holds(k); },
          .live = [this] { return live(); },
          .decide = [this](const Decision& d) { decide(d); },
          .link_state =
              [this](fleet::LinkState state, const std::string& reason) {
                if (state == fleet::LinkState::up || !reason.empty())
                  log_.log_activity_format("Fleet link %s%s%s", fleet::link_state_name(state),
                                           reason.empty() ? "" : ": ", reason.c_str());
              },
          .own_since = [this](const Key& k) { return own_since(k); },
          .oversized =
              [this](const std::string& reporter, long long fields, long long bytes) {
                if (bytes < 0)
                  log_.log_activity_format("Fleet: member %s refused: its hash holds a part too large to read",
                                           reporter.c_str());
                else if (bytes > 0)
                  log_.log_activity_format("Fleet: member %s refused: its hash takes %lld bytes, more than %lld",
                                           reporter.c_str(), bytes, kMemberHashBytes);
                else
                  log_.log_activity_format("Fleet: member %s refused: its hash holds %lld fields, more than %ld",
                                           reporter.c_str(), fields, kMemberHashFields);
              },
      },
      wall_);
  adopt_remote();
  for (const auto& [key, end] : pardoned_) node_->remember_pardon(key, end);
  pardoned_.clear();
  pardons_written_ = node_->policy().pardons_changed();
  // The link keeps the members it follows, this host not among them.
  log_.log_activity_format("Fleet: host %s, %zu other members followed%s", self_.c_str(),
                           node_->link().settings().reporters.size(),
                           watch_only_ ? ", watch only: nothing is applied" : "");
}

std::optional<std::time_t> DaemonFleet::own_since(const Key& key) const {
  const std::optional<BlockKey> k = block_key_of(key);
  if (!k) return std::nullopt;
  const auto it = local_since_.find(*k);
  if (it == local_since_.end()) return std::nullopt;
  return it->second;
}

bool DaemonFleet::holds(const Key& key) {
  const std::optional<BlockKey> k = block_key_of(key);
  if (!k) return false;
  if (const std::optional<Ipv4Address> address = k->ipv4()) return blacklist_.is_blacklisted(*address) != 0;
  // Held when a blocked network holds the whole key.
  const std::optional<BlockKey> network = blacklist_.blocked_network_of(k->ipv6_network());
  return network && network->prefix_length() <= k->prefix_length();
}

void DaemonFleet::adopt_remote() {
  if (!node_ || remote_.empty()) return;
  for (const Block& b : blacklist_.blocks())
    if (const auto it = remote_.find(b.key); it != remote_.end())
      node_->adopt(fleet_key_of(b.key), it->second.reporter, it->second.rule_class, wall_end(b.ends));
}

size_t DaemonFleet::poll_fds(std::span<pollfd> out) const { return node_ ? node_->poll_fds(out) : 0; }

void DaemonFleet::after_poll(std::span<const pollfd> polled) {
  if (node_) node_->after_poll(polled, monotonic_());
}

void DaemonFleet::step() {
  if (!node_) return;
  const int64_t now_ms = monotonic_();
  // A loop kept busy by datagrams never reaches the idle wait, where the
  // link's descriptors are polled: they are looked at here then.
  if (now_ms - last_busy_poll_ms_ >= kBusyPollMs) {
    last_busy_poll_ms_ = now_ms;
    pollfd fds[kMaxPollFds];
    const size_t n = node_->poll_fds(fds);
    if (n > 0 && poll(fds, n, 0) > 0) node_->after_poll(std::span<const pollfd>(fds, n), now_ms);
  }
  node_->tick(now_ms);
  carry_out_waiting();
  const std::time_t now = wall_();
  sum_lines(now);
  if (node_->policy().pardons_changed() != pardons_written_) {
    pardons_written_ = node_->policy().pardons_changed();
    origins_changed_ = true;
  }
  if (origins_changed_ && now != origins_written_) {
    origins_written_ = now;
    write_origins();
  }
}

void DaemonFleet::carry_out_waiting() {
  if (bulk_) {
    for (size_t done = 0; done < kBulkPerPass && !waiting_.empty(); ++done) {
      const Decision d = std::move(waiting_.front());
      waiting_.pop_front();
      carry_out(d, true);
    }
    if (!waiting_.empty()) return;
    // Asked after the last record is in: a check that started meanwhile is
    // followed by another.
    bulk_ = false;
    blacklist_.check_firewall();
    return;
  }
  for (size_t done = 0; done < kDecisionsPerPass && !waiting_.empty(); ++done) {
    // A block waits for a free block slot: the host's own blocks come first.
    if (waiting_.front().kind == Decision::Kind::apply && !runner_.has_free_block_slot()) break;
    const Decision d = std::move(waiting_.front());
    waiting_.pop_front();
    carry_out(d);
  }
}

std::optional<int64_t> DaemonFleet::wake_in_ms() const {
  if (!node_) return std::nullopt;
  if (!waiting_.empty() && (bulk_ || runner_.has_free_block_slot())) return 0;
  const std::optional<int64_t> due = node_->link().read_due_ms();
  if (!due) return std::nullopt;
  return std::max<int64_t>(*due - monotonic_(), 0);
}

void DaemonFleet::decide(const Decision& d) {
  if (d.kind != Decision::Kind::refuse) {
    waiting_.push_back(d);
    if (!bulk_ && waiting_.size() > kBulkAbove && blacklist_.can_check_firewall()) bulk_ = true;
    return;
  }
  recent_refusals_.push_back({wall_(), d.key.text(), d.reporter, d.reason});
  if (recent_refusals_.size() > kRecentRefusals) recent_refusals_.pop_front();
  log_counted(false, "Fleet: not applied %s from %s: %s", d.key.text().c_str(), d.reporter.c_str(),
              fleet::refusal_name(d.reason));
}

void DaemonFleet::carry_out(const Decision& d, bool start_by_check) {
  // The blacklist holds IPv4 addresses and IPv6 networks of /48 and
  // narrower: an IPv4 prefix is counted and left.
  const std::optional<BlockKey> key = block_key_of(d.key);
  if (!key) {
    if (d.kind == Decision::Kind::apply) ++counts_.unsupported;
    return;
  }
  const BlockKey address = *key;
  if (d.kind == Decision::Kind::lift) {
    // A lift without a reporter is the administrator's pardon, which lifts
    // the host's own block too; any other lift only what the fleet applied.
    const bool pardon = d.reporter.empty() || d.reason == fleet::Refusal::pardoned;
    if (!pardon && !remote_.count(address)) return;
    if (blacklist_.lift_early(address)) {
      ++counts_.lifted;
      log_counted(true, pardon ? "Unblocked %s: pardoned by the fleet's administrator"
                               : "Unblocked %s: no longer reported by the fleet",
                  d.key.text().c_str());
    }
    return;
  }
  remote_[address] = Remote{d.reporter, d.rule_class};
  const std::chrono::seconds seconds(std::max<std::time_t>(d.seconds, 1));
  if (holds(d.key) || !blacklist_.block_remote(address, seconds, start_by_check)) {
    remote_.erase(address);  // held already, by a rule or the administrator: it stays theirs
    return;
  }
  origins_changed_ = true;
  ++counts_.applied;
  log_counted(true, "Blocked %s on the word of %s (%s), %lld s", d.key.text().c_str(), d.reporter.c_str(),
              d.rule_class.c_str(), static_cast<long long>(d.seconds));
}

void DaemonFleet::on_block_event(const BlockEvent& event) {
  if (!node_) return;
  const BlockKey address = event.block.key;
  if (!address.is_ipv6() && !address.ipv4()) return;
  const Key key = fleet_key_of(address);
  const bool remote = remote_.count(address) > 0;
  switch (event.change) {
    case BlockChange::made: {
      if (remote) return;  // from the fleet: never published again
      const std::string rule_class = rule_class_of(event.block.origin);
      local_[address] = rule_class;
      local_since_[address] = wall_();
      origins_changed_ = true;
      if (watch_only_) return;  // an administrator's block while watching: the host's own word, not a verdict
      node_->on_local_block(fleet::Report{key, wall_end(event.block.ends), rule_class}, false, monotonic_());
      ++counts_.published;
      return;
    }
    case BlockChange::renewed:
      return;
    case BlockChange::lifted:
      if (!remote) node_->on_local_unblock(key, monotonic_());
      [[fallthrough]];
    case BlockChange::expired:
      node_->on_block_ended(key);
      local_since_.erase(address);
      if (remote_.erase(address) + local_.erase(address) > 0) origins_changed_ = true;
      return;
  }
}

// Watch-only mode makes no block, so the verdict itself is published, with the end a block of
// kBlockTime would have had. The prefix on the class tells it apart from a real block.
void DaemonFleet::on_verdict(Ipv4Address source, const std::string& rule_class) {
  if (!node_ || !watch_only_) return;
  const std::string marked = std::string(kWatchOnlyClassPrefix) + rule_class;
  node_->on_local_block(fleet::Report{Key::ipv4(source.host_order()), wall_() + kBlockTime.count(), marked}, false,
                        monotonic_());
  ++counts_.published;
}

std::vector<fleet::LiveBlock> DaemonFleet::live() const {
  std::vector<fleet::LiveBlock> out;
  for (const Block& b : blacklist_.blocks()) {
    if (!b.key.is_ipv6() && !b.key.ipv4()) continue;
    const bool remote = remote_.count(b.key) > 0;
    std::string rule_class = rule_class_of(b.origin);
    if (const auto it = local_.find(b.key); it != local_.end()) rule_class = it->second;
    out.push_back({fleet::Report{fleet_key_of(b.key), wall_end(b.ends), rule_class}, remote});
  }
  return out;
}

// Blocks end on the blacklist's elapsed clock, which means nothing to other hosts, so the time
// left is added to the wall clock. With an end at 1600 and an elapsed time of 1000, the result is
// 600 seconds from now.
std::time_t DaemonFleet::wall_end(std::chrono::seconds ends) const {
  return wall_() + (ends - blacklist_.elapsed_now()).count();
}

std::optional<std::string> DaemonFleet::reporter_of(BlockKey key) const {
  const auto it = remote_.find(key);
  if (it == remote_.end()) return std::nullopt;
  return it->second.reporter;
}

// One line each: "ADDRESS CLASS" for the host's own blocks, "ADDRESS CLASS
// REPORTER" for the fleet's. Only addresses the blacklist still holds are
// taken back.
void DaemonFleet::read_origins() {
  std::ifstream in(layout_.remote_blocks);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string address_text, rule_class, reporter;
    if (!(words >> address_text >> rule_class)) continue;
    if (address_text == kPardonedWord) {
      long long end = 0;
      if (const std::optional<Key> key = Key::parse(rule_class); key && (words >> end) && end > wall_())
        pardoned_[*key] = static_cast<std::time_t>(end);
      continue;
    }
    words >> reporter;
    const std::optional<Key> key = Key::parse(address_text);
    const std::optional<BlockKey> address = key ? block_key_of(*key) : std::nullopt;
    if (!address || !fleet::is_rule_class(rule_class) || !holds(*key)) continue;
    if (reporter.empty()) local_[*address] = rule_class;
    else if (fleet::is_host_name(reporter)) remote_[*address] = Remote{reporter, rule_class};
  }
}

// Written whole in place: the service's sandbox lets the daemon write this
// one file, not make another beside it. A line cut short by a crash is
// skipped at the next read; its block is then taken as the host's own.
// The text's buffer is kept: tens of thousands of lines each second while
// a catch-up lasts.
void DaemonFleet::write_origins() {
  origins_changed_ = false;
  std::string& text = origins_text_;
  text.clear();
  const auto line = [&text](const Key& key, const std::string& rule_class, const std::string* reporter) {
    text.append(key.text()).append(" ").append(rule_class);
    if (reporter != nullptr) text.append(" ").append(*reporter);
    text.push_back('\n');
  };
  for (const auto& [address, cls] : local_) line(fleet_key_of(address), cls, nullptr);
  for (const auto& [address, r] : remote_) line(fleet_key_of(address), r.rule_class, &r.reporter);
  if (node_)
    for (const auto& [key, end] : node_->policy().pardons())
      text.append(kPardonedWord).append(" ").append(key.text()).append(" ").append(std::to_string(end)).push_back('\n');
  const UniqueFd fd(
      open(layout_.remote_blocks.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Cut short (a full disk): written again at the next second's turn.
  if (written != text.size()) origins_changed_ = true;
}

// Blocks and refusals have separate allowances per minute, so a flood of refusals cannot crowd out
// the lines about blocks. Past the allowance a line is only counted, for sum_lines() to report.
void DaemonFleet::log_counted(bool applied, const char* format, ...) const {
  int& lines = applied ? applied_lines_ : refused_lines_;
  if (lines >= kSingleLinesPerMinute) {
    ++(applied ? applied_summed_ : refused_summed_);
    return;
  }
  ++lines;
  // A longer message is cut to fit, with its terminating zero kept.
  char message[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  log_.log_activity(message);
}

void DaemonFleet::sum_lines(std::time_t now) {
  // Compares whole minutes of the clock, not sixty seconds since the last summary: 119 and 120 lie
  // in minutes 1 and 2, so a second's difference is enough.
  if (now / 60 == line_minute_ / 60) return;
  line_minute_ = now;
  if (applied_summed_ + refused_summed_ > 0)
    log_.log_activity_format("Fleet: %llu more blocks applied or lifted and %llu more not applied in the last minute",
                             static_cast<unsigned long long>(applied_summed_),
                             static_cast<unsigned long long>(refused_summed_));
  // Both allowances start afresh even when there was nothing to sum up.
  applied_lines_ = refused_lines_ = 0;
  applied_summed_ = refused_summed_ = 0;
}

namespace {

std::string local_time_text(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

std::string DaemonFleet::describe() const {
  if (!node_) return "fleet: off\n";
  const fleet::FleetLink& link = node_->link();
  const fleet::FleetPolicy& policy = node_->policy();
  std::string out = "fleet: host " + self_ + (watch_only_ ? " (watch only: nothing is applied)" : "") + "\n";
  out += "link: " + std::string(fleet::link_state_name(link.state()));
  if (link.engine()) out += ", engine " + link.engine()->text();
  if (link.settings().tls) out += ", over TLS";
  if (!link.last_error().empty()) out += ", last error: " + link.last_error();
  out += "\n";
  std::map<std::string, size_t> supported;
  for (const auto& [key, applied] : policy.applied()) ++supported[applied.reporter];
  out += "members:";
  for (const std::string& r : link.settings().reporters) {
    if (r == self_) continue;
    out += " " + r + (policy.is_distrusted(r) ? " (distrusted)" : "") +
           (policy.oversized().count(r) ? " (refused: hash over its bound)" : "") + " " + std::to_string(supported[r]);
  }
  out += "\n";
  out += "published: " + std::to_string(counts_.published) + "\n";
  out += "applied: " + std::to_string(counts_.applied) + ", lifted: " + std::to_string(counts_.lifted) +
         ", waiting: " + std::to_string(waiting_.size()) + ", held now: " + std::to_string(remote_.size()) + "\n";
  if (counts_.unsupported > 0) out += "not applicable here (IPv4 prefix): " + std::to_string(counts_.unsupported) + "\n";
  if (node_->refusals().empty()) out += "refused: none\n";
  for (const auto& [reason, count] : node_->refusals())
    out += "refused (" + std::string(fleet::refusal_name(reason)) + "): " + std::to_string(count) + "\n";
  for (const Refused& r : recent_refusals_)
    out += "  refused " + r.key + " from " + r.reporter + ": " + fleet::refusal_name(r.reason) + " at " +
           local_time_text(r.at) + "\n";
  // The blocks held on the fleet's word, a bounded number of them.
  constexpr size_t kShown = 100;
  size_t shown = 0;
  for (const auto& [address, r] : remote_) {
    if (shown++ == kShown) {
      out += "  ... " + std::to_string(remote_.size() - kShown) + " more\n";
      break;
    }
    out += "  applied " + fleet_key_of(address).text() + " from " + r.reporter + " (" + r.rule_class + ")\n";
  }
  return out;
}

}  // namespace gvk
