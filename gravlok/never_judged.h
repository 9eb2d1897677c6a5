// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What is never judged, blocked or held, in one place: the fixed networks
// (never_judged_fixed()), every address of the host's interfaces whether an
// "MA" line names it or not, the fleet's engines and members, and with "NB
// auto" the infrastructure the host relies on: its default gateways (both
// families, an IPv6 router by its link-local address) and its name servers.
// The rules, the kernel's hold, the stored blocks at start-up and reload,
// the fleet's blocks and the administrator's all ask it.
#include <string>
#include <vector>

#include "common/address.h"
#include "gravlok/host_addresses.h"
#include "gravlok/port_policy.h"

namespace gvk {

struct Configuration;

class NeverJudged {
 public:
  // The host's addresses and gateways, as the kernel reports them.
  void set_host_addresses(const HostAddresses* addresses) { host_ = addresses; }
  // "NB auto": the gateways and name servers count; the fleet's count always.
  void set_infrastructure_on(bool on) { infrastructure_on_ = on; }
  [[nodiscard]] bool infrastructure_on() const { return infrastructure_on_; }
  // The name servers of resolv.conf and the fleet's engines and members;
  // each list replaced whole. True when it changed.
  bool set_name_servers(std::vector<Ipv4Address> v4, std::vector<Ipv6Address> v6);
  bool set_fleet(std::vector<Ipv4Address> v4, std::vector<Ipv6Address> v6);

  // What a configuration adds: "NB auto" (and then the name servers of
  // resolv_conf, read now) and the fleet's addresses. True when it changed.
  bool configure(const Configuration& config, const std::string& resolv_conf);

  [[nodiscard]] bool contains(Ipv4Address address) const;
  [[nodiscard]] bool contains(const Ipv6Address& address) const;
  // Whether a block of the key would cover an address of the set: an IPv6
  // network that overlaps a fixed network or holds an address of the list.
  [[nodiscard]] bool covers(const BlockKey& key) const;
  // Why, as a short text ("an address of this host", "a default gateway"...);
  // empty when the key covers nothing of the set.
  [[nodiscard]] std::string why(const BlockKey& key) const;

  // The addresses beyond the fixed networks, sorted: for the kernel's hold.
  [[nodiscard]] std::vector<Ipv4Address> addresses() const;
  [[nodiscard]] std::vector<Ipv6Address> addresses6() const;
  // The infrastructure's part alone, as status lists it: one line each,
  // "gateway 192.0.2.1", "name server 2001:db8::53", "fleet 192.0.2.30".
  [[nodiscard]] std::vector<std::string> describe_infrastructure() const;

  // Name servers of a resolv.conf text ("nameserver ADDRESS" lines; a
  // link-local one's zone dropped).
  static void parse_resolv_conf(const std::string& path, std::vector<Ipv4Address>& v4, std::vector<Ipv6Address>& v6);

 private:
  [[nodiscard]] const std::vector<Ipv4Address>* gateways() const;
  [[nodiscard]] const std::vector<Ipv6Address>* gateways6() const;

  const HostAddresses* host_ = nullptr;
  bool infrastructure_on_ = false;
  std::vector<Ipv4Address> name_servers_, fleet_;       // sorted
  std::vector<Ipv6Address> name_servers6_, fleet6_;     // sorted
};

}  // namespace gvk
