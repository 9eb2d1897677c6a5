// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/never_judged.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "gravlok/gravlok.h"

namespace gvk {

namespace {

template <class T>
std::vector<T> sorted(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// A list of the other family holds none of them.
template <class T, class U>
bool in(const std::vector<T>* values, const U& value) {
  if constexpr (std::is_same_v<T, U>)
    return values != nullptr && std::binary_search(values->begin(), values->end(), value);
  else
    return false;
}

template <class T>
bool replace(std::vector<T>& list, std::vector<T> fresh) {
  fresh = sorted(std::move(fresh));
  if (fresh == list) return false;
  list = std::move(fresh);
  return true;
}

}  // namespace

bool NeverJudged::set_name_servers(std::vector<Ipv4Address> v4, std::vector<Ipv6Address> v6) {
  const bool changed = replace(name_servers_, std::move(v4));
  return replace(name_servers6_, std::move(v6)) || changed;
}

bool NeverJudged::set_fleet(std::vector<Ipv4Address> v4, std::vector<Ipv6Address> v6) {
  const bool changed = replace(fleet_, std::move(v4));
  return replace(fleet6_, std::move(v6)) || changed;
}

bool NeverJudged::configure(const Configuration& config, const std::string& resolv_conf) {
  const bool was_on = infrastructure_on_;
  infrastructure_on_ = config.never_block_auto;
  bool changed = set_fleet(config.fleet_addresses, config.fleet_addresses6) || was_on != infrastructure_on_;
  std::vector<Ipv4Address> servers;
  std::vector<Ipv6Address> servers6;
  if (infrastructure_on_) parse_resolv_conf(resolv_conf, servers, servers6);
  return set_name_servers(std::move(servers), std::move(servers6)) || changed;
}

const std::vector<Ipv4Address>* NeverJudged::gateways() const {
  return infrastructure_on_ && host_ != nullptr ? &host_->gateways() : nullptr;
}

const std::vector<Ipv6Address>* NeverJudged::gateways6() const {
  return infrastructure_on_ && host_ != nullptr ? &host_->gateways6() : nullptr;
}

bool NeverJudged::contains(Ipv4Address address) const {
  if (never_judged_fixed(address)) return true;
  if (host_ != nullptr && host_->is_local(address)) return true;
  if (in(&fleet_, address)) return true;
  return infrastructure_on_ && (in(gateways(), address) || in(&name_servers_, address));
}

bool NeverJudged::contains(const Ipv6Address& address) const {
  if (never_judged_fixed(address)) return true;
  if (host_ != nullptr && host_->is_local(address)) return true;
  if (in(&fleet6_, address)) return true;
  return infrastructure_on_ && (in(gateways6(), address) || in(&name_servers6_, address));
}

bool NeverJudged::covers(const BlockKey& key) const { return !why(key).empty(); }

std::string NeverJudged::why(const BlockKey& key) const {
  const auto reason = [this](auto address) -> std::string {
    if (never_judged_fixed(address)) return "a loopback, link-local, multicast or unspecified address";
    if (host_ != nullptr && host_->is_local(address)) return "an address of this host";
    if (in(&fleet_, address) || in(&fleet6_, address)) return "an engine or member of the fleet";
    if (infrastructure_on_ && (in(gateways(), address) || in(gateways6(), address))) return "a default gateway";
    if (infrastructure_on_ && (in(&name_servers_, address) || in(&name_servers6_, address))) return "a name server";
    return {};
  };
  if (const std::optional<Ipv4Address> address = key.ipv4()) return reason(*address);
  if (!key.is_ipv6()) return {};
  const Ipv6Address network = key.ipv6_network();
  // A network and a fixed one overlap when they agree on the shorter length.
  for (const Ipv6Prefix& fixed : never_judged_networks6()) {
    const int shorter = std::min(fixed.length, key.prefix_length());
    if (fixed.network.masked(shorter) == network.masked(shorter))
      return "a loopback, link-local, multicast or unspecified address";
  }
  for (const Ipv6Address& a : addresses6())
    if (key.holds(a)) return reason(a);
  return {};
}

std::vector<Ipv4Address> NeverJudged::addresses() const {
  std::vector<Ipv4Address> out = fleet_;
  if (host_ != nullptr)
    for (const Ipv4Address a : host_->local())
      if (!never_judged_fixed(a)) out.push_back(a);
  if (const auto* g = gateways()) out.insert(out.end(), g->begin(), g->end());
  if (infrastructure_on_) out.insert(out.end(), name_servers_.begin(), name_servers_.end());
  std::erase_if(out, [](Ipv4Address a) { return never_judged_fixed(a); });
  return sorted(std::move(out));
}

std::vector<Ipv6Address> NeverJudged::addresses6() const {
  std::vector<Ipv6Address> out = fleet6_;
  if (host_ != nullptr) out.insert(out.end(), host_->local6().begin(), host_->local6().end());
  if (const auto* g = gateways6()) out.insert(out.end(), g->begin(), g->end());
  if (infrastructure_on_) out.insert(out.end(), name_servers6_.begin(), name_servers6_.end());
  std::erase_if(out, [](const Ipv6Address& a) { return never_judged_fixed(a); });
  return sorted(std::move(out));
}

std::vector<std::string> NeverJudged::describe_infrastructure() const {
  std::vector<std::string> lines;
  const auto add = [&lines](const char* what, const auto& list) {
    for (const auto& a : list) lines.push_back(std::string(what) + " " + a.text().c_str());
  };
  if (const auto* g = gateways()) add("gateway", *g);
  if (const auto* g = gateways6()) add("gateway", *g);
  if (infrastructure_on_) {
    add("name server", name_servers_);
    add("name server", name_servers6_);
  }
  add("fleet", fleet_);
  add("fleet", fleet6_);
  return lines;
}

void NeverJudged::parse_resolv_conf(const std::string& path, std::vector<Ipv4Address>& v4,
                                    std::vector<Ipv6Address>& v6) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    address = address.substr(0, address.find('%'));  // a link-local server's zone
    if (const auto a = Ipv4Address::parse(address))
      v4.push_back(*a);
    else if (const auto a6 = Ipv6Address::parse(address))
      a6->ipv4_mapped() ? v4.push_back(*a6->ipv4_mapped()) : v6.push_back(*a6);
  }
}

}  // namespace gvk
