// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/published_ports.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace gvk {

namespace {

// The copy: an IPv6 header and a TCP header with room for options.
constexpr uint32_t kCopyRange = 128;
// Room for some thousands of copies while the loop is busy; what does not
// fit is dropped by the kernel and counted from the sequence numbers.
constexpr int kReceiveBufferBytes = 1 << 20;

constexpr uint16_t kPacketMessage = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
constexpr uint16_t kConfigMessage = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;

// One configuration message with one attribute, acknowledged; the kernel's
// answer (0 or an errno).
int configure(int fd, uint16_t group, uint16_t attribute, const void* value, size_t length) {
  alignas(nlmsghdr) uint8_t message[NLMSG_SPACE(sizeof(nfgenmsg) + NLA_HDRLEN + 16)] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(message);
  header->nlmsg_type = kConfigMessage;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = attribute;
  auto* generic = static_cast<nfgenmsg*>(NLMSG_DATA(header));
  generic->nfgen_family = AF_UNSPEC;
  generic->version = NFNETLINK_V0;
  generic->res_id = htons(group);
  auto* nla = reinterpret_cast<nlattr*>(reinterpret_cast<uint8_t*>(generic) + NLMSG_ALIGN(sizeof(nfgenmsg)));
  nla->nla_type = attribute;
  nla->nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
  std::memcpy(reinterpret_cast<uint8_t*>(nla) + NLA_HDRLEN, value, length);
  header->nlmsg_len =
      static_cast<uint32_t>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)) + NLA_ALIGN(nla->nla_len)));
  if (send(fd, message, header->nlmsg_len, 0) < 0) return errno;
  alignas(nlmsghdr) uint8_t answer[512];
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_seq != attribute) continue;
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
      return -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
    }
  }
  return EPROTO;
}

}  // namespace

bool PublishedPorts::open(uint16_t group) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) {
    why_ = std::strerror(errno);
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    why_ = std::strerror(errno);
    return false;
  }
  // The answers are read as they come while configuring; then the socket
  // never blocks the loop.
  timeval wait{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const nfulnl_msg_config_cmd bind_group{NFULNL_CFG_CMD_BIND};
  nfulnl_msg_config_mode mode{};
  mode.copy_range = htonl(kCopyRange);
  mode.copy_mode = NFULNL_COPY_PACKET;
  const uint16_t flags = htons(NFULNL_CFG_F_SEQ);
  // Each copy goes to the daemon at once, not with the next hundred.
  const uint32_t threshold = htonl(1);
  int error = configure(fd.get(), group, NFULA_CFG_CMD, &bind_group, sizeof bind_group);
  if (error == 0) error = configure(fd.get(), group, NFULA_CFG_MODE, &mode, sizeof mode);
  if (error == 0) error = configure(fd.get(), group, NFULA_CFG_FLAGS, &flags, sizeof flags);
  if (error == 0) error = configure(fd.get(), group, NFULA_CFG_QTHRESH, &threshold, sizeof threshold);
  if (error != 0) {
    why_ = std::strerror(error);
    return false;
  }
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes) != 0)
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  set_fd(std::move(fd));
  return true;
}

void PublishedPorts::set_fd(UniqueFd fd) {
  fd_ = std::move(fd);
  why_.clear();
  filled_ = at_ = 0;
  may_be_readable = true;
}

bool PublishedPorts::parse(const uint8_t* message, size_t length, const uint8_t*& payload, size_t& payload_length,
                           bool& ipv6, int64_t& sequence) {
  if (length < NLMSG_LENGTH(sizeof(nfgenmsg))) return false;
  nlmsghdr header;
  std::memcpy(&header, message, sizeof header);
  if (header.nlmsg_type != kPacketMessage || header.nlmsg_len > length) return false;
  nfgenmsg generic;
  std::memcpy(&generic, message + NLMSG_HDRLEN, sizeof generic);
  if (generic.nfgen_family != AF_INET && generic.nfgen_family != AF_INET6) return false;
  ipv6 = generic.nfgen_family == AF_INET6;
  payload = nullptr;
  payload_length = 0;
  sequence = -1;
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  while (at + NLA_HDRLEN <= header.nlmsg_len) {
    nlattr nla;
    std::memcpy(&nla, message + at, sizeof nla);
    if (nla.nla_len < NLA_HDRLEN || at + nla.nla_len > header.nlmsg_len) return false;
    const uint8_t* value = message + at + NLA_HDRLEN;
    const size_t value_length = nla.nla_len - NLA_HDRLEN;
    switch (nla.nla_type & NLA_TYPE_MASK) {
      case NFULA_PAYLOAD:
        payload = value;
        payload_length = value_length;
        break;
      case NFULA_SEQ:
        if (value_length == 4) {
          uint32_t s;
          std::memcpy(&s, value, sizeof s);
          sequence = ntohl(s);
        }
        break;
      default: break;
    }
    at += NLA_ALIGN(nla.nla_len);
  }
  return payload != nullptr;
}

void PublishedPorts::count_sequence(int64_t sequence) {
  if (sequence < 0) return;
  // The numbers are the log's own, counted in 32 bits: a gap is what the
  // kernel dropped since the last one read.
  if (next_sequence_ >= 0) lost += static_cast<uint32_t>(static_cast<uint32_t>(sequence) - static_cast<uint32_t>(next_sequence_));
  next_sequence_ = (sequence + 1) & 0xffffffff;
}

bool PublishedPorts::next(const uint8_t*& bytes, size_t& length, bool& ipv6) {
  for (;;) {
    while (at_ + NLMSG_HDRLEN <= filled_) {
      nlmsghdr header;
      std::memcpy(&header, buffer_ + at_, sizeof header);
      if (header.nlmsg_len < NLMSG_HDRLEN || at_ + header.nlmsg_len > filled_) {
        at_ = filled_;
        break;
      }
      const uint8_t* message = buffer_ + at_;
      at_ += NLMSG_ALIGN(header.nlmsg_len);
      int64_t sequence = -1;
      if (!parse(message, header.nlmsg_len, bytes, length, ipv6, sequence)) continue;
      count_sequence(sequence);
      ++received;
      return true;
    }
    if (!fd_) return false;
    const ssize_t n = recv(fd_.get(), buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      // The kernel dropped copies: the next sequence number tells how many.
      continue;
    }
    if (n <= 0) {
      filled_ = at_ = 0;
      may_be_readable = false;
      return false;
    }
    filled_ = static_cast<size_t>(n);
    at_ = 0;
  }
}

}  // namespace gvk
