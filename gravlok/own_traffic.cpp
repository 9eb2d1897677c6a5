// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/own_traffic.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace gvk {

namespace {

// A question's answer comes within microseconds; the wait is only a bound,
// so that a kernel that never answers cannot stop the loop.
constexpr int kAnswerWaitMs = 20;
constexpr size_t kAnswerBytes = 8192;

UniqueFd open_netlink(int protocol) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return fd;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return UniqueFd();
  return fd;
}

// A netlink message under construction: header, fixed part, attributes.
class Message {
 public:
  Message(uint16_t type, uint32_t sequence) {
    header()->nlmsg_type = type;
    header()->nlmsg_flags = NLM_F_REQUEST;
    header()->nlmsg_seq = sequence;
    header()->nlmsg_len = NLMSG_HDRLEN;
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_); }
  void* append(const void* data, size_t length) {
    void* at = bytes_ + header()->nlmsg_len;
    std::memcpy(at, data, length);
    header()->nlmsg_len += static_cast<uint32_t>(NLMSG_ALIGN(length));
    return at;
  }
  // An attribute; a nested one is closed with end().
  size_t begin(uint16_t type) {
    const size_t at = header()->nlmsg_len;
    nlattr attribute{NLA_HDRLEN, static_cast<uint16_t>(type | NLA_F_NESTED)};
    append(&attribute, sizeof attribute);
    return at;
  }
  void end(size_t at) {
    reinterpret_cast<nlattr*>(bytes_ + at)->nla_len = static_cast<uint16_t>(header()->nlmsg_len - at);
  }
  void attribute(uint16_t type, const void* data, size_t length) {
    const size_t at = header()->nlmsg_len;
    nlattr attribute{static_cast<uint16_t>(NLA_HDRLEN + length), type};
    append(&attribute, sizeof attribute);
    std::memset(bytes_ + header()->nlmsg_len, 0, NLA_ALIGN(length));
    append(data, length);
    reinterpret_cast<nlattr*>(bytes_ + at)->nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
  }

 private:
  alignas(nlmsghdr) uint8_t bytes_[512]{};
};

// Sends the question and waits for the message that answers it (by its
// sequence number; a late answer to an earlier question is passed over).
// The answer's payload goes to out; none for an error or no answer.
std::optional<size_t> ask(int fd, Message& question, uint8_t (&out)[kAnswerBytes], uint16_t& type) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const nlmsghdr* sent = question.header();
  if (sendto(fd, sent, sent->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  for (int turns = 0; turns < 8; ++turns) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, kAnswerWaitMs) <= 0) return std::nullopt;
    const ssize_t got = recv(fd, out, sizeof out, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    auto length = static_cast<size_t>(got);
    for (auto* m = reinterpret_cast<nlmsghdr*>(out); NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
      if (m->nlmsg_seq != sent->nlmsg_seq) continue;
      if (m->nlmsg_type == NLMSG_ERROR || m->nlmsg_type == NLMSG_DONE) return std::nullopt;
      type = m->nlmsg_type;
      const size_t payload = m->nlmsg_len - NLMSG_HDRLEN;
      std::memmove(out, NLMSG_DATA(m), payload);
      return payload;
    }
  }
  return std::nullopt;
}

// The attribute of that type among those in bytes, or none.
std::optional<std::pair<const uint8_t*, size_t>> find_attribute(const uint8_t* bytes, size_t length, uint16_t type) {
  size_t at = 0;
  while (at + NLA_HDRLEN <= length) {
    nlattr attribute;
    std::memcpy(&attribute, bytes + at, sizeof attribute);
    if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > length) return std::nullopt;
    if ((attribute.nla_type & NLA_TYPE_MASK) == type)
      return std::make_pair(bytes + at + NLA_HDRLEN, static_cast<size_t>(attribute.nla_len - NLA_HDRLEN));
    at += NLA_ALIGN(attribute.nla_len);
  }
  return std::nullopt;
}

void put_address(Message& m, uint16_t type4, uint16_t type6, const Packet& p, bool source) {
  if (p.ipv6) {
    m.attribute(type6, (source ? p.source6 : p.destination6).bytes(), Ipv6Address::kBytes);
  } else {
    const uint32_t address = htonl((source ? p.source : p.destination).host_order());
    m.attribute(type4, &address, sizeof address);
  }
}

bool transported(const Packet& p) { return p.protocol == IPPROTO_TCP || p.protocol == IPPROTO_UDP; }

}  // namespace

bool entry_opened_by_host(const uint8_t* attributes, size_t length, const Packet& p) {
  const auto original = find_attribute(attributes, length, CTA_TUPLE_ORIG);
  if (!original) return false;
  const auto ip = find_attribute(original->first, original->second, CTA_TUPLE_IP);
  const auto proto = find_attribute(original->first, original->second, CTA_TUPLE_PROTO);
  if (!ip || !proto) return false;
  const auto source = find_attribute(ip->first, ip->second, p.ipv6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC);
  const auto destination = find_attribute(ip->first, ip->second, p.ipv6 ? CTA_IP_V6_DST : CTA_IP_V4_DST);
  const auto number = find_attribute(proto->first, proto->second, CTA_PROTO_NUM);
  const auto source_port = find_attribute(proto->first, proto->second, CTA_PROTO_SRC_PORT);
  const auto destination_port = find_attribute(proto->first, proto->second, CTA_PROTO_DST_PORT);
  if (!source || !destination || !number || !source_port || !destination_port) return false;
  const size_t width = p.ipv6 ? Ipv6Address::kBytes : 4;
  if (source->second != width || destination->second != width || number->second != 1 || source_port->second != 2 ||
      destination_port->second != 2)
    return false;
  uint8_t host[16];
  uint8_t peer[16];
  if (p.ipv6) {
    std::memcpy(host, p.destination6.bytes(), width);
    std::memcpy(peer, p.source6.bytes(), width);
  } else {
    const uint32_t h = htonl(p.destination.host_order());
    const uint32_t r = htonl(p.source.host_order());
    std::memcpy(host, &h, 4);
    std::memcpy(peer, &r, 4);
  }
  const uint16_t host_port = htons(static_cast<uint16_t>(p.destination_port));
  const uint16_t peer_port = htons(static_cast<uint16_t>(p.source_port));
  // The kernel finds an entry by either direction: one that the datagram's
  // source opened (a probe makes one) answers in the other and is no flow of the host.
  return *number->first == p.protocol && std::memcmp(source->first, host, width) == 0 &&
         std::memcmp(destination->first, peer, width) == 0 && std::memcmp(source_port->first, &host_port, 2) == 0 &&
         std::memcmp(destination_port->first, &peer_port, 2) == 0;
}

bool KernelOwnTraffic::answers_host_flow(const Packet& p) {
  if (!transported(p)) return false;
  if (!conntrack_) conntrack_ = open_netlink(NETLINK_NETFILTER);
  if (!conntrack_) return false;
  // The flow as the host would have opened it: from the datagram's
  // destination to its source.
  Message m((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET, ++sequence_);
  nfgenmsg family{};
  family.nfgen_family = p.ipv6 ? AF_INET6 : AF_INET;
  family.version = NFNETLINK_V0;
  m.append(&family, sizeof family);
  const size_t tuple = m.begin(CTA_TUPLE_ORIG);
  const size_t ip = m.begin(CTA_TUPLE_IP);
  put_address(m, CTA_IP_V4_SRC, CTA_IP_V6_SRC, p, false);
  put_address(m, CTA_IP_V4_DST, CTA_IP_V6_DST, p, true);
  m.end(ip);
  const size_t proto = m.begin(CTA_TUPLE_PROTO);
  m.attribute(CTA_PROTO_NUM, &p.protocol, 1);
  const uint16_t from = htons(static_cast<uint16_t>(p.destination_port));
  const uint16_t to = htons(static_cast<uint16_t>(p.source_port));
  m.attribute(CTA_PROTO_SRC_PORT, &from, 2);
  m.attribute(CTA_PROTO_DST_PORT, &to, 2);
  m.end(proto);
  m.end(tuple);
  uint8_t answer[kAnswerBytes];
  uint16_t type = 0;
  const std::optional<size_t> length = ask(conntrack_.get(), m, answer, type);
  if (!length || *length < sizeof(nfgenmsg)) return false;
  return entry_opened_by_host(answer + NLMSG_ALIGN(sizeof(nfgenmsg)), *length - NLMSG_ALIGN(sizeof(nfgenmsg)), p);
}

bool KernelOwnTraffic::socket_takes(const Packet& p) {
  if (!transported(p)) return false;
  if (!sock_diag_) sock_diag_ = open_netlink(NETLINK_SOCK_DIAG);
  if (!sock_diag_) return false;
  // The kernel's own look-up of the socket for one datagram. TCP takes the
  // socket's side first; UDP, for historical reasons, the datagram's source.
  inet_diag_req_v2 request{};
  request.sdiag_family = p.ipv6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = p.protocol;
  request.idiag_states = ~0U;
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const bool tcp = p.protocol == IPPROTO_TCP;
  const uint16_t host_port = htons(static_cast<uint16_t>(p.destination_port));
  const uint16_t peer_port = htons(static_cast<uint16_t>(p.source_port));
  auto put = [&](uint32_t (&to)[4], bool source) {
    if (p.ipv6) {
      std::memcpy(to, (source ? p.source6 : p.destination6).bytes(), Ipv6Address::kBytes);
    } else {
      to[0] = htonl((source ? p.source : p.destination).host_order());
    }
  };
  put(request.id.idiag_src, !tcp);
  put(request.id.idiag_dst, tcp);
  request.id.idiag_sport = tcp ? host_port : peer_port;
  request.id.idiag_dport = tcp ? peer_port : host_port;
  Message m(SOCK_DIAG_BY_FAMILY, ++sequence_);
  m.append(&request, sizeof request);
  uint8_t answer[kAnswerBytes];
  uint16_t type = 0;
  const std::optional<size_t> length = ask(sock_diag_.get(), m, answer, type);
  return length && type == SOCK_DIAG_BY_FAMILY && *length >= sizeof(inet_diag_msg);
}

}  // namespace gvk
