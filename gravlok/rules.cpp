// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/rules.h"

#include "common/text.h"

namespace gvk {

bool pattern_matches(const char* pattern, const char* name) {
  if (name[0] == '\0') return false;
  return text_find(pattern, name) > 0 || text_equal_nocase(pattern, name) == 1;
}

Rules::Rules(const Configuration& config, Blacklist& blacklist, const HostCache& cache)
    : config_(config), blacklist_(blacklist), cache_(cache) {}

Verdict Rules::check_rules(const Packet& packet) {
  // Only to the host, never the host's own traffic, never an "NB" source.
  // With "MA auto" the interfaces' addresses count as the "MA" lines do.
  if (packet.ipv6) {
    if (!judges_ipv6(packet)) return {};
  } else if (is_my_address(packet.destination) != 1 || is_my_address(packet.source) != 0 ||
             config_.port_policy.never_blocked(packet.source) || never_judged_fixed(packet.source) ||
             (never_judged_ != nullptr && never_judged_->contains(packet.source))) {
    return {};
  }
  Verdict verdict;
  for (const Entry& entry : kChain)
    if ((this->*entry.fires)(packet) && !verdict) verdict = {entry.rule, &packet};
  if (verdict.rule == Rule::blocked_port || verdict.rule == Rule::high_port) ++port_rule_verdicts;
  return verdict;
}

int Rules::is_my_address(Ipv4Address address) const {
  if (config_.port_policy.is_own(address)) return 1;
  if (config_.my_addresses_auto && host_addresses_ != nullptr && host_addresses_->is_own(address)) return 1;
  return 0;
}

int Rules::is_my_address(const Ipv6Address& address) const {
  if (config_.port_policy.is_own(address)) return 1;
  if (config_.my_addresses_auto && host_addresses_ != nullptr && host_addresses_->is_own(address)) return 1;
  return 0;
}

bool Rules::judges_ipv6(const Packet& p) const {
  // An unspecified, multicast or other ::/96 source is no sender to block; a
  // spoofed own or loopback one would cut the host off from itself, a
  // link-local one from its link (the router among them).
  if (never_judged_fixed(p.source6) || (never_judged_ != nullptr && never_judged_->contains(p.source6))) return false;
  // Link-local and multicast destinations carry a link's housekeeping (an
  // interface's own link-local address counts as own with "MA auto"): judged
  // only when an "MA" line names them.
  if ((p.destination6.is_link_local() || p.destination6.is_multicast()) && !config_.port_policy.is_own(p.destination6))
    return false;
  if (p.source6.ipv4_mapped() || p.destination6.ipv4_mapped()) return false;
  return is_my_address(p.destination6) == 1 && is_my_address(p.source6) == 0 &&
         !config_.port_policy.never_blocked(p.source6);
}

namespace {

// The well-known prefix of NAT64: behind it, every IPv4 host an IPv6-only
// host reaches.
const Ipv6Prefix kTranslationPrefix{96, *Ipv6Address::parse("64:ff9b::")};

}  // namespace

BlockKey Rules::block_key(const Ipv6Address& source) const {
  const int unit = config_.ipv6_unit;
  const BlockKey network = BlockKey::ipv6(source, unit);
  if (network.prefix_length() >= BlockKey::kMaxIpv6Prefix) return network;
  // A prefix overlaps the network when they agree on the shorter length.
  const auto overlaps = [&](const Ipv6Prefix& p) {
    const int shorter = p.length < unit ? p.length : unit;
    return p.network.masked(shorter) == source.masked(shorter);
  };
  const PortPolicy& policy = config_.port_policy;
  bool shared = overlaps(kTranslationPrefix) || (never_judged_ != nullptr && never_judged_->covers(network));
  for (const Ipv6Prefix& fixed : never_judged_networks6()) shared = shared || overlaps(fixed);
  for (const Ipv6Address& a : policy.spared6) shared = shared || network.holds(a);
  for (int i = 0; i < policy.own6_count && !shared; ++i) shared = overlaps(policy.own6[static_cast<size_t>(i)]);
  for (int i = 0; i < policy.never_block6_count && !shared; ++i)
    shared = overlaps(policy.never_block6[static_cast<size_t>(i)]);
  if (!shared && config_.my_addresses_auto && host_addresses_ != nullptr)
    for (const Ipv6Address& own : host_addresses_->own6())
      if (network.holds(own)) shared = true;
  return shared ? BlockKey::ipv6(source, BlockKey::kMaxIpv6Prefix) : network;
}

bool Rules::blocked_port_fires(const Packet& p) { return config_.port_policy.blocked_port_fires(p); }

// The kernel is asked only about a datagram the rule would block otherwise:
// one that no rule judges, or that a port of the file exempts, costs nothing more.
bool Rules::high_port_fires(const Packet& p) {
  const PortPolicy& policy = config_.port_policy;
  if (!policy.high_port_fires(p)) return false;
  if (!policy.asks_kernel() || own_traffic_ == nullptr) return true;
  KernelAnswers answers;
  if (policy.replies_flows) answers.host_flow = own_traffic_->answers_host_flow(p);
  if (policy.allowed_auto && !answers.host_flow) answers.host_socket = own_traffic_->socket_takes(p);
  return policy.high_port_fires(p, answers);
}

// The host-name rules test only a source that is not blocked yet and has a
// cached name; false otherwise.
bool Rules::cached_name_to_judge(char (&name)[kHostNameSize], const Packet& p) {
  name[0] = '\0';
  if (p.ipv6) {
    if (cache6_ == nullptr || blacklist_.is_blacklisted(p.source6) == 1) return false;
    cache6_->cache_lookup_name(name, std::span<const uint8_t, 16>(p.source6.bytes(), Ipv6Address::kBytes));
    return name[0] != '\0';
  }
  if (blacklist_.is_blacklisted(p.source) == 1) return false;
  cache_.cache_lookup_name(name, p.source);
  return name[0] != '\0';
}

// ICMP other than the error reports, from a name that no "I" pattern allows.
bool Rules::icmp_host_fires(const Packet& p) {
  if (p.icmp_check_flag != 1) return false;
  char name[kHostNameSize];
  if (!cached_name_to_judge(name, p)) return false;
  for (int i = 0; i < config_.icmp_host_count; ++i)
    if (pattern_matches(config_.icmp_hosts[i], name)) return false;
  return true;
}

bool Rules::host_patterns_fire(const Packet& p) {
  char name[kHostNameSize];
  if (!cached_name_to_judge(name, p)) return false;

  for (int i = 0; i < config_.banned_host_count; ++i)
    if (pattern_matches(config_.banned_hosts[i], name)) return true;

  // Allowed ports: a port named by "AP" lines is open only to the names given for it.
  const PortPolicy& ports = config_.port_policy;
  if (p.destination_port <= 0 || ports.trusts(p.source_port) || !ports.allows(p.destination_port)) return false;
  for (int i = 0; i < config_.allowed_port_host_count; ++i) {
    const AllowedPortHost& entry = config_.allowed_port_hosts[i];
    if (entry.port == p.destination_port && pattern_matches(entry.pattern, name)) return false;
  }
  return true;
}

}  // namespace gvk
