// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The intrusion rules: pure decisions over the configuration tables, the cached
// host name of the source and the blacklist. The chain returns its verdict; the
// caller acts on it.
#include <cstdint>

#include "common/address.h"
#include "common/host_cache.h"
#include "common/host_cache6.h"
#include "gravlok/blacklist.h"
#include "gravlok/gravlok.h"
#include "gravlok/host_addresses.h"
#include "gravlok/never_judged.h"
#include "gravlok/own_traffic.h"
#include "gravlok/packet.h"

namespace gvk {

// The rules in the order they run.
enum class Rule { none, blocked_port, high_port, icmp_host, host_patterns };

// Which rule fired first for which packet; Rule::none when none did.
struct Verdict {
  Rule rule = Rule::none;
  const Packet* packet = nullptr;
  explicit operator bool() const { return rule != Rule::none; }
};

class Rules {
 public:
  Rules(const Configuration& config, Blacklist& blacklist, const HostCache& cache);

  // Every rule runs, even after one has fired; the verdict names the first
  // that fired. The source is blocked once whatever the number of rules that fire.
  Verdict check_rules(const Packet& packet);
  int is_my_address(Ipv4Address address) const;
  int is_my_address(const Ipv6Address& address) const;
  // What an IPv6 offender's block names: its network of the configured unit,
  // or the address alone when that network holds an address of the host, of
  // an "NB" network, of what is never judged (::1, a gateway...) or of the
  // translation prefix 64:ff9b::/96 (blocking it would cut them off too).
  [[nodiscard]] BlockKey block_key(const Ipv6Address& source) const;
  // "MA auto" counts these as the host's own addresses too.
  void set_host_addresses(const HostAddresses* addresses) { host_addresses_ = addresses; }
  // What is never judged beyond the configuration's "NB" networks.
  void set_never_judged(const NeverJudged* never_judged) { never_judged_ = never_judged; }
  // The names of IPv6 sources; without it the host-name rules judge IPv4 sources only.
  void set_cache6(const HostCache6* cache6) { cache6_ = cache6; }
  // What "RA flows" and "AP auto" ask of the kernel; without it they spare nothing.
  void set_own_traffic(OwnTraffic* own) { own_traffic_ = own; }

  bool blocked_port_fires(const Packet& p);
  bool high_port_fires(const Packet& p);
  bool icmp_host_fires(const Packet& p);
  bool host_patterns_fire(const Packet& p);

  // Datagrams whose verdict was a port rule's, since the start: each is one
  // the kernel's hold holds too, so the daemon asks the kernel for its
  // account only after some.
  uint64_t port_rule_verdicts = 0;

 private:
  // The chain: a new rule is one line here and its function.
  struct Entry {
    Rule rule;
    bool (Rules::*fires)(const Packet&);
  };
  static constexpr Entry kChain[] = {
      {Rule::blocked_port, &Rules::blocked_port_fires},
      {Rule::high_port, &Rules::high_port_fires},
      {Rule::icmp_host, &Rules::icmp_host_fires},
      {Rule::host_patterns, &Rules::host_patterns_fire},
  };

  bool cached_name_to_judge(char (&name)[kHostNameSize], const Packet& p);
  // Whether the rules judge an IPv6 datagram at all.
  [[nodiscard]] bool judges_ipv6(const Packet& p) const;

  const Configuration& config_;
  Blacklist& blacklist_;
  const HostCache& cache_;
  const HostAddresses* host_addresses_ = nullptr;
  const NeverJudged* never_judged_ = nullptr;
  const HostCache6* cache6_ = nullptr;
  OwnTraffic* own_traffic_ = nullptr;
};

// A host-name pattern matches a name that contains it, letters compared without case.
bool pattern_matches(const char* pattern, const char* name);

}  // namespace gvk
