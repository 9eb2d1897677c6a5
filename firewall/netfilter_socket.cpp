// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/netfilter_socket.h"

#include "firewall/ruleset.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <sys/time.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace gvk::firewall {

namespace {
// The kernel answers within the write; this only bounds a wait that should not happen.
constexpr int kAnswerTimeoutSeconds = 10;
// A dump part is at most 32 KiB, however large the receive buffer.
constexpr size_t kDumpPartRoom = 64 * 1024;
}  // namespace

NetfilterSocket::NetfilterSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  socklen_t length = sizeof address;
  if (!fd_ || bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    open_error_ = errno;
    return;
  }
  port_ = address.nl_pid;
  // An error acknowledgement then carries the refused message's header only,
  // not a copy of a list of a thousand elements.
  const int on = 1;
  setsockopt(fd_.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  const timeval answer_timeout{kAnswerTimeoutSeconds, 0};
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &answer_timeout, sizeof answer_timeout);
}

int NetfilterSocket::commit(std::span<const uint8_t> transaction, size_t acknowledged_messages) {
  if (open_error_ != 0) return open_error_;
  // The whole transaction goes in one write; a large restore needs a larger
  // send buffer than the default (root may raise it past the system's limit).
  const int size = static_cast<int>(transaction.size() + 4096);
  if (transaction.size() > 65536 && setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd_.get(), transaction.data(), transaction.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;

  // The kernel handles the transaction inside the write and queues every
  // acknowledgement before the write returns; the wait is only a backstop.
  alignas(nlmsghdr) std::array<char, 8192> answer;
  size_t acknowledged = 0;
  int first_error = 0;
  while (acknowledged < acknowledged_messages) {
    // After a refusal the kernel need not acknowledge the rest: take what is there.
    const ssize_t n = recv(fd_.get(), answer.data(), answer.size(), first_error != 0 ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first_error != 0) return first_error;
    if (n < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
    // Every answer is an acknowledgement, telling 0 or a negated errno.
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_pid != port_ || m->nlmsg_type != NLMSG_ERROR ||
          m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        continue;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
      ++acknowledged;
      if (error->error != 0 && first_error == 0) first_error = -error->error;
    }
  }
  return first_error;
}

int NetfilterSocket::ask(std::span<const uint8_t> request, const std::function<void(const nlmsghdr&)>& visit) {
  if (open_error_ != 0) return open_error_;
  nlmsghdr asked{};
  if (request.size() < sizeof asked) return EINVAL;
  std::memcpy(&asked, request.data(), sizeof asked);
  const bool dump = (asked.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;

  std::vector<nlmsghdr> room(kDumpPartRoom / sizeof(nlmsghdr));  // aligned for the headers
  char* const answer = reinterpret_cast<char*>(room.data());
  bool interrupted = false;
  for (;;) {
    const ssize_t n = recv(fd_.get(), answer, kDumpPartRoom, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
    if (static_cast<size_t>(n) > kDumpPartRoom) return EMSGSIZE;
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_pid != port_ || m->nlmsg_seq != asked.nlmsg_seq) continue;
      if (m->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
      }
      if (m->nlmsg_type == NLMSG_DONE) {
        int error = 0;
        if (m->nlmsg_len >= NLMSG_LENGTH(sizeof error)) std::memcpy(&error, NLMSG_DATA(m), sizeof error);
        if (error < 0) return -error;
        return interrupted ? EINTR : 0;
      }
      visit(*m);
      if (!dump) return 0;
    }
  }
}

bool drop_rules_in_place(NetfilterSocket& socket, std::span<const uint8_t> rules_query) {
  int rules = 0;
  const int error = socket.ask(rules_query, [&](const nlmsghdr& m) {
    if ((m.nlmsg_type & 0xff) == NFT_MSG_NEWRULE) ++rules;
  });
  return error == 0 && static_cast<size_t>(rules) == kTableRuleCount;
}

}  // namespace gvk::firewall
