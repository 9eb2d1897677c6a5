// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/control_view.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "gravlok/configuration_check.h"
#include "gravlok/daemon.h"

namespace gvk {

namespace {

// The blacklist's records as they were when the list was asked for.
class RecordCursor final : public BlockCursor {
 public:
  // The lists are taken by value and moved in, so later blocks and expiries don't disturb a
  // listing under way. Names and origins are not part of that copy: next() asks the daemon for
  // them, so the daemon must outlive the cursor.
  RecordCursor(Gravlok& daemon, std::vector<TimedAddress> records, std::vector<WouldBlock> would, std::time_t now,
               std::vector<TimedAddress6> records6 = {})
      : daemon_(daemon), records_(std::move(records)), records6_(std::move(records6)), would_(std::move(would)),
        now_(now) {}

  // Each call yields one entry and moves one index on; an empty result means all three lists are
  // used up. With two IPv4 blocks, one IPv6 block and one would-be block, calls 1 and 2 give the
  // IPv4 ones, call 3 the IPv6 one, call 4 the would-be one and call 5 nothing.
  std::optional<BlockFacts> next() override {
    if (next_ == records_.size() && next6_ < records6_.size()) return next_ipv6();
    if (next_ == records_.size()) return next_would_block();
    const TimedAddress& record = records_[next_++];
    BlockFacts facts;
    facts.address = Ipv4Address::from_field(record.address);
    // A field that gives no address still yields an entry, with its address unset: returning
    // nullopt here would end the listing and hide every record after it.
    if (!facts.address) return facts;
    // A negative remainder counts as 0, so the start worked out below is never more than a full
    // block time before now. With 7000 seconds left it is now - 200; with -5 left it is now -
    // 7200.
    facts.seconds_left = std::max(record.seconds_left, 0);
    // When a block began is not stored: every block starts at 7200 seconds,
    // so its start is told from what it has left.
    facts.since = now_ - (kBlockTime.count() - facts.seconds_left);
    facts.origin = block_origin(daemon_, record);
    // Never a read of the cache per record: only what memory holds.
    facts.name = daemon_.cache.remembered_name(*facts.address);
    return facts;
  }

 private:
  // After the IPv4 blocks, the IPv6 ones.
  std::optional<BlockFacts> next_ipv6() {
    const TimedAddress6& record = records6_[next6_++];
    BlockFacts facts;
    facts.key6 = Ipv6Records::key_of(record);
    if (!facts.key6) return facts;
    facts.seconds_left = std::max(record.seconds_left, 0);
    facts.since = now_ - (kBlockTime.count() - facts.seconds_left);
    // The origin comes from the blacklist alone: unlike block_origin(), this path doesn't ask the
    // fleet, and it sets no name.
    facts.origin = daemon_.blacklist.origin_text_of(*facts.key6);
    return facts;
  }

  // After the blocks, what watch-only mode would have blocked, latest first.
  std::optional<BlockFacts> next_would_block() {
    // The last list in the chain, so its end is the end of the whole listing.
    if (next_would_ == would_.size()) return std::nullopt;
    const WouldBlock& w = would_[next_would_++];
    BlockFacts facts;
    facts.address = w.source;
    // The start is the entry's own stored time, not worked back from a remainder; seconds_left is
    // left at its default.
    facts.since = w.first;
    facts.would_block = true;
    facts.verdicts = w.verdicts;
    facts.origin = rule_description(w.rule);
    facts.name = daemon_.cache.remembered_name(w.source);
    return facts;
  }

  Gravlok& daemon_;
  std::vector<TimedAddress> records_;
  std::vector<TimedAddress6> records6_;
  std::vector<WouldBlock> would_;
  // The indexes only grow, so a cursor makes a single pass; a new listing needs a new cursor.
  size_t next_ = 0, next6_ = 0, next_would_ = 0;
  std::time_t now_;
};

}  // namespace

std::string block_origin(Gravlok& daemon, const TimedAddress& record) {
  const std::optional<Ipv4Address> address = Ipv4Address::from_field(record.address);
  if (!address) return std::string();
  // The fleet is asked first, so a block it has a reporter for is shown as remote even if the
  // blacklist also holds an origin text for it.
  if (const std::optional<std::string> reporter = daemon.fleet.reporter_of(*address)) return "remote: " + *reporter;
  return daemon.blacklist.origin_text_of(*address);
}

StatusFacts DaemonControlView::status() {
  const TrafficCounters& c = daemon_.counters;
  StatusFacts f;
  f.pid = daemon_.own_pid;
  f.running_since = daemon_.started_at;
  f.packet_logging = daemon_.capture.packet_logging != 0;
  f.blocks = daemon_.blacklist.records().size();
  f.resolver_state = daemon_.dispatch.state_size();
  f.blocks6 = daemon_.blacklist.records6().size();
  f.resolver_state6 = daemon_.dispatch.state6_size();
  f.tcp_last_minute = c.tcp_last_minute;
  f.udp_last_minute = c.udp_last_minute;
  f.icmp_last_minute = c.icmp_last_minute;
  f.mode = describe_watch(daemon_.config, &daemon_.host_addresses).mode;
  std::vector<Ipv4Address> watched;
  for (int i = 0; i < daemon_.config.my_address_count; ++i)
    if (daemon_.config.my_address_values[i]) watched.push_back(*daemon_.config.my_address_values[i]);
  if (daemon_.config.my_addresses_auto)
    for (const Ipv4Address a : daemon_.host_addresses.own())
      if (std::find(watched.begin(), watched.end(), a) == watched.end()) watched.push_back(a);
  f.watched = std::move(watched);
  const CommandFailures& failures = daemon_.blacklist.command_failures();
  const std::pair<const char*, uint64_t> failed[] = {
      {"BlockIP", failures.blocks}, {"UnBlockIP", failures.unblocks}, {"CheckFW or InitFW", failures.exclusive}};
  for (const auto& [program, count] : failed)
    if (count > 0) f.failed_commands.push_back({program, static_cast<int64_t>(count), 0});
  f.table_missing_at = daemon_.blacklist.firewall_check().table_missing_at;
  switch (daemon_.kernel_hold.state()) {
    case KernelHold::State::on: f.kernel_hold = "on: the packet filter holds a source at its first offending packet"; break;
    case KernelHold::State::off: f.kernel_hold = "off"; break;
    case KernelHold::State::failed: f.kernel_hold = "not loaded: " + daemon_.kernel_hold.failure(); break;
  }
  const HoldAccount& account = daemon_.kernel_hold.account();
  if (daemon_.kernel_hold.state() == KernelHold::State::on || account.held > 0)
    f.kernel_hold_account = std::pair(account.held, account.confirmed);
  f.never_blocked = daemon_.never_judged.describe_infrastructure();
  return f;
}

std::unique_ptr<BlockCursor> DaemonControlView::blocks(std::time_t now) {
  return std::make_unique<RecordCursor>(daemon_, daemon_.blacklist.records(), daemon_.would_block.entries(), now,
                                        daemon_.blacklist.records6());
}

std::optional<std::string> DaemonControlView::block_hazard(Ipv4Address address) {
  if (daemon_.host_addresses.is_local(address))
    return std::string(address.text().c_str()) + " is an address of this host";
  if (const std::string why = daemon_.never_judged.why(address); !why.empty())
    return std::string(address.text().c_str()) + " is " + why + ", never blocked";
  return gvk::block_hazard(address, daemon_.config);
}

// The hazard is not tested here, so block_hazard() has to be asked beforehand.
BlockOutcome DaemonControlView::block(Ipv4Address address) {
  return daemon_.blacklist.block_by_administrator(address) ? BlockOutcome::blocked : BlockOutcome::already_blocked;
}

std::optional<std::string> DaemonControlView::fleet() {
  // No value means the fleet is off, which differs from a description of a fleet that is running.
  if (!daemon_.fleet.on()) return std::nullopt;
  return daemon_.fleet.describe();
}

UnblockOutcome DaemonControlView::unblock(Ipv4Address address) {
  return daemon_.blacklist.unblock_by_administrator(address) ? UnblockOutcome::unblocked
                                                             : UnblockOutcome::not_blocked;
}

std::optional<std::string> DaemonControlView::key_hazard(const BlockKey& key) {
  const std::string text = key.text().c_str();
  const Ipv6Address network = key.ipv6_network();
  if (network.is_multicast()) return text + " is a multicast network";
  if (network.is_unspecified() && key.prefix_length() == 128) return text + " is no host's address";
  if (key.holds(*Ipv6Address::parse("::1"))) return text + " holds the loopback address";
  for (const Ipv6Address& own : daemon_.host_addresses.own6())
    if (key.holds(own)) return text + " holds an address of this host";
  if (const std::string why = daemon_.never_judged.why(key); !why.empty())
    return text + " holds " + why + ", never blocked";
  const PortPolicy& policy = daemon_.config.port_policy;
  // A prefix and the key overlap when they agree on the shorter length.
  const auto overlaps = [&](const Ipv6Prefix& p) {
    const int shorter = std::min(p.length, key.prefix_length());
    return p.network.masked(shorter) == network.masked(shorter);
  };
  for (int i = 0; i < policy.own6_count; ++i)
    if (overlaps(policy.own6[static_cast<size_t>(i)])) return text + " holds an address of this host (MA)";
  for (int i = 0; i < policy.never_block6_count; ++i)
    if (overlaps(policy.never_block6[static_cast<size_t>(i)])) return text + " holds addresses never to be blocked (NB)";
  return std::nullopt;
}

BlockOutcome DaemonControlView::block_key(const BlockKey& key) {
  // A false result is reported as already blocked, the only other outcome given here.
  return daemon_.blacklist.block_by_administrator(key) ? BlockOutcome::blocked : BlockOutcome::already_blocked;
}

UnblockOutcome DaemonControlView::unblock_key(const BlockKey& key) {
  return daemon_.blacklist.unblock_by_administrator(key) ? UnblockOutcome::unblocked : UnblockOutcome::not_blocked;
}

}  // namespace gvk
