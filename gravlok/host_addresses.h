// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The addresses of the host's own interfaces and which interfaces are
// loopback ones, as the kernel reports them over rtnetlink: the present ones
// asked for once, every change after that sent by the kernel unasked. The
// daemon polls the socket with its others; nothing is polled on a timer.
//
// An address counts as the host's own to judge datagrams for ("MA auto")
// only when it sits on an interface that is not a loopback one and lies
// outside 127.0.0.0/8; every address of the host, loopback ones included, is
// local: datagrams from it are never judged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/unique_fd.h"

namespace gvk {

class HostAddresses {
 public:
  // Opens the kernel's routing socket, subscribed to link, IPv4 and IPv6 address
  // changes, and asks for the present links and addresses. False (errno set)
  // when it cannot.
  bool open();
  // Takes fd as the kernel's end instead (tests hand one end of a socket
  // pair) and asks it for the present links and addresses.
  void attach(UniqueFd fd);
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Reads until the present addresses are known or the time is up; for
  // start-up and check-config. True when they are known.
  bool wait_known(std::chrono::milliseconds limit);
  // The same for the default routes, asked for once the addresses are known.
  bool wait_routes_known(std::chrono::milliseconds limit);
  // Takes whatever the kernel has sent, without waiting. True when the own
  // addresses changed.
  bool read_changes();
  // Applies one buffer of routing messages (what one read of the socket
  // gives). True when the own addresses changed.
  bool apply_messages(const uint8_t* bytes, size_t length);

  // An address of an interface that is not loopback, outside 127.0.0.0/8.
  [[nodiscard]] bool is_own(Ipv4Address address) const;
  // Any address of the host: own, on a loopback interface, or in 127.0.0.0/8.
  [[nodiscard]] bool is_local(Ipv4Address address) const;
  [[nodiscard]] bool is_loopback_interface(int ifindex) const;
  // The same for IPv6: own is an address of an interface that is not
  // loopback (link-local ones too); local is any of the host's and ::1.
  [[nodiscard]] bool is_own(const Ipv6Address& address) const;
  [[nodiscard]] bool is_local(const Ipv6Address& address) const;
  [[nodiscard]] const std::vector<Ipv6Address>& own6() const { return own6_; }
  // The own addresses, in ascending order.
  [[nodiscard]] const std::vector<Ipv4Address>& own() const { return own_; }
  // Every address of the host, loopback ones included (127.0.0.0/8 and ::1
  // beyond those of the interfaces are local too), in ascending order.
  [[nodiscard]] const std::vector<Ipv4Address>& local() const { return local_; }
  [[nodiscard]] const std::vector<Ipv6Address>& local6() const { return local6_; }
  // The next hops of the main table's default routes (an IPv6 router by its
  // link-local address), in ascending order, followed as the routes change.
  [[nodiscard]] const std::vector<Ipv4Address>& gateways() const { return gateways_; }
  [[nodiscard]] const std::vector<Ipv6Address>& gateways6() const { return gateways6_; }
  // Whether the local addresses or the gateways changed since the last call.
  bool take_spared_changed() { return std::exchange(spared_changed_, false); }
  // The own addresses added (true) and removed (false) since the last call,
  // oldest first; at most kMaxChanges are kept.
  struct Change {
    Ipv4Address address;
    bool added;
  };
  static constexpr size_t kMaxChanges = 256;
  std::vector<Change> take_changes() { return std::exchange(changes_, {}); }
  // True once the present addresses have been read in full at least once.
  [[nodiscard]] bool known() const { return known_; }

 private:
  struct Assigned {
    Ipv4Address address;
    int ifindex;
    uint8_t scope;
    uint64_t generation;  // the dump (or later change) that last reported it
    bool ipv6 = false;    // then address6 is the address
    Ipv6Address address6{};
  };
  // A default route's next hop (one of each of a multipath route's).
  struct Hop {
    bool ipv6 = false;
    Ipv4Address address;
    Ipv6Address address6{};
    int ifindex = 0;
    uint32_t priority = 0;  // two default routes differ by their metric
    uint64_t generation = 0;
    [[nodiscard]] bool same_route(const Hop& o) const {
      return ipv6 == o.ipv6 && address == o.address && address6 == o.address6 && ifindex == o.ifindex &&
             priority == o.priority;
    }
  };
  enum class Asking { nothing, links, addresses, routes };

  void ask(Asking what);
  void apply_one(uint16_t type, const uint8_t* payload, size_t length);
  void apply_ipv6(uint16_t type, int ifindex, uint8_t scope, const uint8_t* payload, size_t length);
  bool wait_for(const bool& known, std::chrono::milliseconds limit);
  void apply_route(uint16_t type, const uint8_t* payload, size_t length);
  void dump_done();
  bool rebuild();

  UniqueFd fd_;
  Asking asking_ = Asking::nothing;
  uint32_t sequence_ = 0;
  uint64_t generation_ = 0;
  bool known_ = false;
  bool routes_known_ = false;
  bool again_ = false;  // changes were lost during a round: another follows it
  std::vector<Assigned> assigned_;
  std::vector<int> loopback_links_;
  std::vector<Change> changes_;
  std::vector<Ipv4Address> own_;    // sorted
  std::vector<Ipv4Address> local_;  // sorted: own and loopback ones
  std::vector<Ipv6Address> own6_;   // sorted
  std::vector<Ipv6Address> local6_;  // sorted
  std::vector<Hop> hops_;
  std::vector<Ipv4Address> gateways_;  // sorted
  std::vector<Ipv6Address> gateways6_;  // sorted
  bool spared_changed_ = false;
};

}  // namespace gvk
