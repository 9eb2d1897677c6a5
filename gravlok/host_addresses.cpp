// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/host_addresses.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace gvk {

namespace {

// Follows the host's interface addresses over a route netlink socket and answers whether an
// address is its own or local. A round asks the kernel for the links and then for the addresses,
// while unasked changes arrive on the same socket. read_changes passes each datagram to
// apply_messages, which updates assigned_ and loopback_links_ and then rebuilds the sorted lists
// that the queries search. known_ is set when the first full round ends. After lost changes a new
// round runs, and generation_ tells the entries it confirmed from stale ones.
constexpr size_t kReadBytes = 32 * 1024;  // a dump's part is at most a page or two

bool in_loopback_network(Ipv4Address address) { return address.octet(0) == 127; }

// Keeps the list sorted and free of duplicates, as the binary searches and the comparison in
// rebuild need. An address held by two interfaces appears once.
template <class T>
void insert_sorted(std::vector<T>& values, T value) {
  const auto at = std::lower_bound(values.begin(), values.end(), value);
  if (at == values.end() || *at != value) values.insert(at, value);
}

}  // namespace

bool HostAddresses::open() {
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  attach(std::move(fd));
  return true;
}

// A request pending on an earlier socket is forgotten, as its answer cannot come on this one.
void HostAddresses::attach(UniqueFd fd) {
  fd_ = std::move(fd);
  asking_ = Asking::nothing;
  ask(Asking::links);
}

// Links first, so that the addresses that follow find their interface's
// kind known; the routes last, once the addresses are known. A second dump
// may not start before the first has ended.
void HostAddresses::ask(Asking what) {
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
      rtmsg route;
    } body;
  } request{};
  const bool links = what == Asking::links;
  const bool routes = what == Asking::routes;
  request.header.nlmsg_len = NLMSG_LENGTH(links ? sizeof(ifinfomsg) : routes ? sizeof(rtmsg) : sizeof(ifaddrmsg));
  request.header.nlmsg_type = links ? RTM_GETLINK : routes ? RTM_GETROUTE : RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++sequence_;
  if (links) {
    request.body.link.ifi_family = AF_UNSPEC;
    ++generation_;  // what this round does not report again is gone
  } else if (routes) {
    request.body.route.rtm_family = AF_UNSPEC;
  } else {
    request.body.address.ifa_family = AF_UNSPEC;  // both families
  }
  asking_ = what;
  // Sent to the kernel (the socket's default peer). A failed request leaves
  // the changes the kernel sends unasked; the next overrun asks again.
  if (send(fd_.get(), &request, request.header.nlmsg_len, MSG_DONTWAIT) < 0) asking_ = Asking::nothing;
}

// Reads until the socket has nothing more and returns whether the own IPv4 addresses changed on
// the way.
bool HostAddresses::read_changes() {
  if (!fd_) return false;
  bool changed = false;
  // Shared by all instances and reused for each datagram, so calls must not overlap and nothing
  // may keep a pointer into it.
  static uint8_t buffer[kReadBytes];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        recvfrom(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      // Changes were lost while the loop was busy: ask for everything again.
      again_ = true;
      if (asking_ == Asking::nothing) ask(Asking::links);
      continue;
    }
    if (n <= 0) return changed;
    // Only the kernel speaks here (a socket pair of a test gives no address).
    if (from_length >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid != 0) continue;
    // The call stands left of the || so that it runs even when changed is already true.
    changed = apply_messages(buffer, static_cast<size_t>(n)) || changed;
  }
}

bool HostAddresses::wait_known(std::chrono::milliseconds limit) { return wait_for(known_, limit); }

bool HostAddresses::wait_routes_known(std::chrono::milliseconds limit) { return wait_for(routes_known_, limit); }

bool HostAddresses::wait_for(const bool& known, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ && !known) {
    read_changes();
    if (known) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || asking_ == Asking::nothing) break;
    pollfd p{fd_.get(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return known;
}

bool HostAddresses::apply_messages(const uint8_t* bytes, size_t length) {
  // The netlink macros count down a signed length, which may pass below zero on the last, padded
  // message.
  int left = static_cast<int>(std::min<size_t>(length, kReadBytes));
  for (auto* h = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    const auto* payload = static_cast<const uint8_t*>(NLMSG_DATA(h));
    const size_t payload_length = h->nlmsg_len - NLMSG_HDRLEN;
    // The end of the links dump sends the addresses request from inside this loop; its answer
    // arrives in a later datagram.
    if (h->nlmsg_type == NLMSG_DONE) {
      dump_done();
    } else if (h->nlmsg_type == NLMSG_ERROR) {
      // A refused dump ends the round with what is known kept; the next
      // overrun asks again.
      if (h->nlmsg_seq == sequence_) asking_ = Asking::nothing;
    } else {
      apply_one(h->nlmsg_type, payload, payload_length);
    }
  }
  // Once for each datagram, so during the first round the lists may still be partial; known_ tells
  // when they are complete.
  return rebuild();
}

void HostAddresses::apply_one(uint16_t type, const uint8_t* payload, size_t length) {
  if (type == RTM_NEWLINK || type == RTM_DELLINK) {
    if (length < sizeof(ifinfomsg)) return;
    ifinfomsg link;
    std::memcpy(&link, payload, sizeof link);
    const auto at = std::find(loopback_links_.begin(), loopback_links_.end(), link.ifi_index);
    const bool loopback = type == RTM_NEWLINK && (link.ifi_flags & IFF_LOOPBACK) != 0;
    if (loopback && at == loopback_links_.end()) loopback_links_.push_back(link.ifi_index);
    if (!loopback && at != loopback_links_.end()) loopback_links_.erase(at);
    if (type == RTM_DELLINK)
      std::erase_if(assigned_, [&](const Assigned& a) { return a.ifindex == link.ifi_index; });
    return;
  }
  if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
    apply_route(type, payload, length);
    return;
  }
  if (type != RTM_NEWADDR && type != RTM_DELADDR) return;
  if (length < NLMSG_ALIGN(sizeof(ifaddrmsg))) return;
  ifaddrmsg header;
  std::memcpy(&header, payload, sizeof header);
  if (header.ifa_family == AF_INET6) {
    apply_ipv6(type, static_cast<int>(header.ifa_index), header.ifa_scope, payload, length);
    return;
  }
  if (header.ifa_family != AF_INET) return;
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a
  // point-to-point link and the same as IFA_LOCAL elsewhere.
  std::optional<Ipv4Address> local, address;
  int left = static_cast<int>(length - NLMSG_ALIGN(sizeof(ifaddrmsg)));
  for (auto* a = reinterpret_cast<const rtattr*>(payload + NLMSG_ALIGN(sizeof(ifaddrmsg))); RTA_OK(a, left);
       a = RTA_NEXT(a, left)) {
    if (RTA_PAYLOAD(a) != 4) continue;
    const auto value = Ipv4Address::from_network_bytes(static_cast<const uint8_t*>(RTA_DATA(a)));
    if (a->rta_type == IFA_LOCAL) local = value;
    if (a->rta_type == IFA_ADDRESS) address = value;
  }
  if (!local) local = address;
  if (!local) return;
  const int ifindex = static_cast<int>(header.ifa_index);
  const auto same = [&](const Assigned& a) { return !a.ipv6 && a.address == *local && a.ifindex == ifindex; };
  const auto at = std::find_if(assigned_.begin(), assigned_.end(), same);
  if (type == RTM_DELADDR) {
    if (at != assigned_.end()) assigned_.erase(at);
  } else if (at != assigned_.end()) {
    at->scope = header.ifa_scope;
    at->generation = generation_;
  } else {
    assigned_.push_back({*local, ifindex, header.ifa_scope, generation_});
  }
}

// Follows the IPv4 steps of apply_one and relies on its length check.
void HostAddresses::apply_ipv6(uint16_t type, int ifindex, uint8_t scope, const uint8_t* payload, size_t length) {
  std::optional<Ipv6Address> local, address;
  int left = static_cast<int>(length - NLMSG_ALIGN(sizeof(ifaddrmsg)));
  for (auto* a = reinterpret_cast<const rtattr*>(payload + NLMSG_ALIGN(sizeof(ifaddrmsg))); RTA_OK(a, left);
       a = RTA_NEXT(a, left)) {
    if (RTA_PAYLOAD(a) != Ipv6Address::kBytes) continue;
    const auto value = Ipv6Address::from_network_bytes(static_cast<const uint8_t*>(RTA_DATA(a)));
    if (a->rta_type == IFA_LOCAL) local = value;
    if (a->rta_type == IFA_ADDRESS) address = value;
  }
  // The usual path for IPv6: the kernel sends IFA_LOCAL only for an address with a peer.
  if (!local) local = address;
  if (!local) return;
  const auto same = [&](const Assigned& a) { return a.ipv6 && a.address6 == *local && a.ifindex == ifindex; };
  const auto at = std::find_if(assigned_.begin(), assigned_.end(), same);
  if (type == RTM_DELADDR) {
    if (at != assigned_.end()) assigned_.erase(at);
  } else if (at != assigned_.end()) {
    at->scope = scope;
    at->generation = generation_;
  } else {
    assigned_.push_back({Ipv4Address(), ifindex, scope, generation_, true, *local});
  }
}

// Only the main table's default routes of either family: what the host's
// own traffic leaves by.
void HostAddresses::apply_route(uint16_t type, const uint8_t* payload, size_t length) {
  if (length < NLMSG_ALIGN(sizeof(rtmsg))) return;
  rtmsg header;
  std::memcpy(&header, payload, sizeof header);
  if ((header.rtm_family != AF_INET && header.rtm_family != AF_INET6) || header.rtm_dst_len != 0 ||
      header.rtm_type != RTN_UNICAST)
    return;
  const bool ipv6 = header.rtm_family == AF_INET6;
  const size_t address_size = ipv6 ? Ipv6Address::kBytes : 4;
  uint32_t table = header.rtm_table;
  uint32_t priority = 0;
  int ifindex = 0;
  std::vector<Hop> hops;
  const auto hop_of = [&](const rtattr* a, int on) {
    Hop h;
    h.ipv6 = ipv6;
    h.ifindex = on;
    if (ipv6)
      h.address6 = Ipv6Address::from_network_bytes(static_cast<const uint8_t*>(RTA_DATA(a)));
    else
      h.address = Ipv4Address::from_network_bytes(static_cast<const uint8_t*>(RTA_DATA(a)));
    return h;
  };
  int left = static_cast<int>(length - NLMSG_ALIGN(sizeof(rtmsg)));
  for (auto* a = reinterpret_cast<const rtattr*>(payload + NLMSG_ALIGN(sizeof(rtmsg))); RTA_OK(a, left);
       a = RTA_NEXT(a, left)) {
    const size_t size = RTA_PAYLOAD(a);
    if (a->rta_type == RTA_TABLE && size == 4) std::memcpy(&table, RTA_DATA(a), 4);
    if (a->rta_type == RTA_PRIORITY && size == 4) std::memcpy(&priority, RTA_DATA(a), 4);
    if (a->rta_type == RTA_OIF && size == 4) std::memcpy(&ifindex, RTA_DATA(a), 4);
    if (a->rta_type == RTA_GATEWAY && size == address_size) hops.push_back(hop_of(a, 0));
    if (a->rta_type != RTA_MULTIPATH) continue;
    // Each next hop of a multipath route, with its own attributes.
    auto* next = static_cast<const uint8_t*>(RTA_DATA(a));
    size_t rest = size;
    while (rest >= sizeof(rtnexthop)) {
      rtnexthop nh;
      std::memcpy(&nh, next, sizeof nh);
      if (nh.rtnh_len < sizeof nh || nh.rtnh_len > rest) break;
      int inner = static_cast<int>(nh.rtnh_len - RTNH_ALIGN(sizeof nh));
      for (auto* b = reinterpret_cast<const rtattr*>(next + RTNH_ALIGN(sizeof nh)); inner > 0 && RTA_OK(b, inner);
           b = RTA_NEXT(b, inner))
        if (b->rta_type == RTA_GATEWAY && RTA_PAYLOAD(b) == address_size) hops.push_back(hop_of(b, nh.rtnh_ifindex));
      const size_t step = RTNH_ALIGN(nh.rtnh_len);
      if (step >= rest) break;
      next += step;
      rest -= step;
    }
  }
  if (table != RT_TABLE_MAIN) return;
  for (Hop& h : hops) {
    if (h.ifindex == 0) h.ifindex = ifindex;
    h.priority = priority;
    h.generation = generation_;
    const auto at = std::find_if(hops_.begin(), hops_.end(), [&](const Hop& o) { return o.same_route(h); });
    if (type == RTM_DELROUTE) {
      if (at != hops_.end()) hops_.erase(at);
    } else if (at != hops_.end()) {
      at->generation = generation_;
    } else {
      hops_.push_back(h);
    }
  }
}

void HostAddresses::dump_done() {
  if (asking_ == Asking::links) {
    ask(Asking::addresses);
    return;
  }
  if (asking_ == Asking::addresses) {
    std::erase_if(assigned_, [this](const Assigned& a) { return a.generation < generation_; });
    known_ = true;
    ask(Asking::routes);
    return;
  }
  if (asking_ != Asking::routes) return;
  asking_ = Asking::nothing;
  std::erase_if(hops_, [this](const Hop& h) { return h.generation < generation_; });
  routes_known_ = true;
  if (again_) {
    again_ = false;
    ask(Asking::links);
  }
}

bool HostAddresses::rebuild() {
  std::vector<Ipv4Address> own, local;
  std::vector<Ipv6Address> own6, local6;
  for (const Assigned& a : assigned_) {
    if (a.ipv6) {
      insert_sorted(local6, a.address6);
      if (!is_loopback_interface(a.ifindex) && !a.address6.is_loopback() && a.scope != RT_SCOPE_HOST)
        insert_sorted(own6, a.address6);
      continue;
    }
    insert_sorted(local, a.address);
    // 127.0.0.1 on lo has host scope; so has any address the administrator
    // keeps for the host's own use.
    if (!is_loopback_interface(a.ifindex) && !in_loopback_network(a.address) && a.scope != RT_SCOPE_HOST)
      insert_sorted(own, a.address);
  }
  std::vector<Ipv4Address> gateways;
  std::vector<Ipv6Address> gateways6;
  for (const Hop& h : hops_) {
    if (h.ipv6)
      insert_sorted(gateways6, h.address6);
    else
      insert_sorted(gateways, h.address);
  }
  if (local != local_ || local6 != local6_ || gateways != gateways_ || gateways6 != gateways6_) spared_changed_ = true;
  gateways_ = std::move(gateways);
  gateways6_ = std::move(gateways6);
  local_ = std::move(local);
  local6_ = std::move(local6);
  own6_ = std::move(own6);
  if (own == own_) return false;
  const auto note = [this](Ipv4Address address, bool added) {
    if (changes_.size() < kMaxChanges) changes_.push_back({address, added});
  };
  for (const Ipv4Address a : own)
    if (!std::binary_search(own_.begin(), own_.end(), a)) note(a, true);
  for (const Ipv4Address a : own_)
    if (!std::binary_search(own.begin(), own.end(), a)) note(a, false);
  own_ = std::move(own);
  return true;
}

bool HostAddresses::is_own(Ipv4Address address) const {
  return std::binary_search(own_.begin(), own_.end(), address);
}

bool HostAddresses::is_local(Ipv4Address address) const {
  return in_loopback_network(address) || std::binary_search(local_.begin(), local_.end(), address);
}

bool HostAddresses::is_own(const Ipv6Address& address) const {
  return std::binary_search(own6_.begin(), own6_.end(), address);
}

bool HostAddresses::is_local(const Ipv6Address& address) const {
  return address.is_loopback() || std::binary_search(local6_.begin(), local6_.end(), address);
}

// An index not yet reported counts as not loopback, which is why a round asks for the links first.
bool HostAddresses::is_loopback_interface(int ifindex) const {
  return std::find(loopback_links_.begin(), loopback_links_.end(), ifindex) != loopback_links_.end();
}

}  // namespace gvk
