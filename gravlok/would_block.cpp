// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/would_block.h"

namespace gvk {

// Logs would-be blocks and holds back repeats from a source for 7200 seconds while its record is
// kept. For IPv4, note keeps a list ordered by latest verdict, and by_source_ maps each address to
// its list node, so the two must change together. For IPv6, note6 keeps only a map from key to the
// time it was last told. Both read the time from clock_, and clear empties all three containers.
const char* rule_description(Rule rule) {
  switch (rule) {
    case Rule::blocked_port:
      return "blocked port (BP/BR)";
    case Rule::high_port:
      return "high port without AP";
    case Rule::icmp_host:
      return "ICMP from a name no I pattern allows";
    case Rule::host_patterns:
      return "host name (BA/AP)";
    case Rule::none:
      break;
  }
  return "none";
}

WouldBlockList::WouldBlockList(const ActivityLog& log, const HostCache& cache, Clock clock)
    : log_(log), cache_(cache), clock_(std::move(clock)) {}

void WouldBlockList::note(const Packet& p, Rule rule) {
  const std::time_t now = clock_();
  const auto found = by_source_.find(p.source.host_order());
  if (found != by_source_.end()) {
    WouldBlock& entry = *found->second;
    ++entry.verdicts;
    entry.last = now;
    // Splicing relinks the node without copying it, so the iterator held in by_source_ stays
    // valid.
    order_.splice(order_.begin(), order_, found->second);
    // Told again only once a block made by the told verdict would have ended.
    if (now - entry.first < kTellAgainSeconds && now >= entry.first) return;
    // Retelling restarts the period but carries the verdict total over. With first at 1000, a
    // verdict at 8199 is only counted; one at 8200 is told and becomes the new first.
    entry = {p.source, p.source_port, p.destination, p.destination_port, rule, now, now, entry.verdicts};
  } else {
    if (order_.size() >= kMaxSources) {
      // The map entry goes first, because its key is read from the node that pop_back destroys.
      by_source_.erase(order_.back().source.host_order());
      order_.pop_back();
    }
    order_.push_front({p.source, p.source_port, p.destination, p.destination_port, rule, now, now, 1});
    by_source_[p.source.host_order()] = order_.begin();
  }
  if (listener_) listener_(*by_source_[p.source.host_order()]);
  char name[kHostNameSize];
  cache_.cache_lookup_name(name, p.source);
  log_.log_activity_format("Would block %s(%i) -> %s(%i)", p.source.text().c_str(), p.source_port,
                           p.destination.text().c_str(), p.destination_port);
  if (name[0] != '\0') log_.log_activity_format("        -> %s", name);
}

void WouldBlockList::note6(const Packet& p, Rule, BlockKey key) {
  const std::time_t now = clock_();
  const auto found = told6_.find(key);
  if (found != told6_.end() && now - found->second < kTellAgainSeconds && now >= found->second) return;
  // At the limit the whole map is dropped, so keys told recently may be told again early.
  if (told6_.size() >= kMaxSources) told6_.clear();
  told6_[key] = now;
  log_.log_activity_format("Would block %s(%i) -> %s(%i)", key.text().c_str(), p.source_port,
                           p.destination6.text().c_str(), p.destination_port);
}

std::vector<WouldBlock> WouldBlockList::entries() const { return {order_.begin(), order_.end()}; }

bool WouldBlockList::forget(Ipv4Address source) {
  const auto found = by_source_.find(source.host_order());
  if (found == by_source_.end()) return false;
  order_.erase(found->second);
  by_source_.erase(found);
  return true;
}

void WouldBlockList::clear() {
  order_.clear();
  by_source_.clear();
  told6_.clear();
}

}  // namespace gvk
