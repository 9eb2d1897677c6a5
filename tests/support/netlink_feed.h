// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The kernel's side of an rtnetlink socket, for tests: one end of a socket
// pair handed to HostAddresses, the other written with the messages the
// kernel would send.
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/address.h"
#include "common/unique_fd.h"
#include "support/addresses.h"

namespace gvk::test {

class NetlinkFeed {
 public:
  NetlinkFeed() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0) {
      daemon_end_ = UniqueFd(pair[0]);
      kernel_end_ = UniqueFd(pair[1]);
    }
  }
  UniqueFd daemon_end() { return std::move(daemon_end_); }

  // The type of the next request the daemon sent (RTM_GETLINK, RTM_GETADDR), 0 for none.
  uint16_t request() {
    uint8_t buffer[256];
    const ssize_t n = recv(kernel_end_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return 0;
    nlmsghdr h;
    std::memcpy(&h, buffer, sizeof h);
    return h.nlmsg_type;
  }

  void link(uint16_t type, int ifindex, bool loopback) {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = ifindex;
    info.ifi_flags = loopback ? IFF_LOOPBACK | IFF_UP : IFF_UP;
    add(type, &info, sizeof info, {});
  }
  void address(uint16_t type, int ifindex, const char* text, uint8_t scope = RT_SCOPE_UNIVERSE) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET;
    info.ifa_prefixlen = 24;
    info.ifa_scope = scope;
    info.ifa_index = static_cast<uint32_t>(ifindex);
    const uint32_t host = ip(text).host_order();
    const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                              static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    std::vector<uint8_t> attributes;
    for (const uint16_t kind : {IFA_ADDRESS, IFA_LOCAL}) {
      rtattr a{};
      a.rta_len = RTA_LENGTH(4);
      a.rta_type = kind;
      const auto* p = reinterpret_cast<const uint8_t*>(&a);
      attributes.insert(attributes.end(), p, p + sizeof a);
      attributes.insert(attributes.end(), bytes, bytes + 4);
    }
    add(type, &info, sizeof info, attributes);
  }
  void address6(uint16_t type, int ifindex, const char* text, uint8_t scope = RT_SCOPE_UNIVERSE) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET6;
    info.ifa_prefixlen = 64;
    info.ifa_scope = scope;
    info.ifa_index = static_cast<uint32_t>(ifindex);
    uint8_t bytes[16];
    inet_pton(AF_INET6, text, bytes);
    std::vector<uint8_t> attributes;
    rtattr a{};
    a.rta_len = RTA_LENGTH(16);
    a.rta_type = IFA_ADDRESS;
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    attributes.insert(attributes.end(), p, p + sizeof a);
    attributes.insert(attributes.end(), bytes, bytes + 16);
    add(type, &info, sizeof info, attributes);
  }
  // A route of the main table (a default one unless destination_length says otherwise) via the gateway.
  void route(uint16_t type, const char* gateway, int ifindex, uint8_t destination_length = 0,
             uint8_t table = RT_TABLE_MAIN) {
    rtmsg info{};
    const bool ipv6 = std::strchr(gateway, ':') != nullptr;
    info.rtm_family = ipv6 ? AF_INET6 : AF_INET;
    info.rtm_dst_len = destination_length;
    info.rtm_table = table;
    info.rtm_type = RTN_UNICAST;
    uint8_t bytes[16];
    inet_pton(info.rtm_family, gateway, bytes);
    std::vector<uint8_t> attributes;
    const auto attribute = [&](uint16_t kind, const void* data, size_t size) {
      rtattr a{};
      a.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
      a.rta_type = kind;
      const auto* p = reinterpret_cast<const uint8_t*>(&a);
      attributes.insert(attributes.end(), p, p + sizeof a);
      const auto* d = static_cast<const uint8_t*>(data);
      attributes.insert(attributes.end(), d, d + size);
      attributes.resize(RTA_ALIGN(attributes.size()));
    };
    attribute(RTA_GATEWAY, bytes, ipv6 ? 16 : 4);
    const uint32_t oif = static_cast<uint32_t>(ifindex);
    attribute(RTA_OIF, &oif, 4);
    add(type, &info, sizeof info, attributes);
  }
  void done() { add(NLMSG_DONE, nullptr, 0, {}); }

  // Sends what was added as one datagram, as the kernel sends a batch.
  void send_all() {
    send(kernel_end_.get(), pending_.data(), pending_.size(), 0);
    pending_.clear();
  }

 private:
  void add(uint16_t type, const void* body, size_t length, const std::vector<uint8_t>& attributes) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(NLMSG_ALIGN(length) + attributes.size()));
    h.nlmsg_type = type;
    const size_t at = pending_.size();
    pending_.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(pending_.data() + at, &h, sizeof h);
    if (length > 0) std::memcpy(pending_.data() + at + NLMSG_HDRLEN, body, length);
    if (!attributes.empty())
      std::memcpy(pending_.data() + at + NLMSG_HDRLEN + NLMSG_ALIGN(length), attributes.data(), attributes.size());
  }

  UniqueFd daemon_end_, kernel_end_;
  std::vector<uint8_t> pending_;
};

// Answers the two requests as a kernel would, ahead of time: lo (1) with
// 127.0.0.1, and interface 2 with the given addresses.
inline void answer_dumps(NetlinkFeed& feed, std::initializer_list<const char*> addresses) {
  feed.link(RTM_NEWLINK, 1, true);
  feed.link(RTM_NEWLINK, 2, false);
  feed.done();
  feed.send_all();
  feed.address(RTM_NEWADDR, 1, "127.0.0.1", RT_SCOPE_HOST);
  for (const char* a : addresses) feed.address(RTM_NEWADDR, 2, a);
  feed.done();
  feed.send_all();
}

}  // namespace gvk::test
