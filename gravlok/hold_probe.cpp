// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/hold_probe.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <endian.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace gvk {

namespace {

constexpr std::string_view kTable = "gravlok_hold";
constexpr int kAnswerWaitMs = 200;  // the kernel answers at once; a stuck socket costs the status no more

void put_attribute(char* message, uint32_t& length, uint16_t type, const void* data, size_t size) {
  auto* attribute = reinterpret_cast<nlattr*>(message + length);
  attribute->nla_type = type;
  attribute->nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
  std::memcpy(message + length + NLA_HDRLEN, data, size);
  length += NLA_ALIGN(attribute->nla_len);
}

// The packets of one counter of the table: 0 and the count, or the errno the
// kernel answered with (ENOENT: no such table or counter).
int ask_counter(int fd, std::string_view name, uint32_t sequence, uint64_t& packets) {
  alignas(nlmsghdr) char request[256]{};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_type = static_cast<uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETOBJ);
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = sequence;
  auto* generic = reinterpret_cast<nfgenmsg*>(request + NLMSG_HDRLEN);
  generic->nfgen_family = NFPROTO_INET;
  generic->version = NFNETLINK_V0;
  uint32_t length = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  const std::string table(kTable), object(name);
  put_attribute(request, length, NFTA_OBJ_TABLE, table.c_str(), table.size() + 1);
  put_attribute(request, length, NFTA_OBJ_NAME, object.c_str(), object.size() + 1);
  const uint32_t type = htonl(NFT_OBJECT_COUNTER);
  put_attribute(request, length, NFTA_OBJ_TYPE, &type, sizeof type);
  header->nlmsg_len = length;
  if (send(fd, request, length, 0) != static_cast<ssize_t>(length)) return errno != 0 ? errno : EIO;

  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kAnswerWaitMs) <= 0) return ETIMEDOUT;
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    int remaining = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(m, remaining); m = NLMSG_NEXT(m, remaining)) {
      if (m->nlmsg_seq != sequence) continue;
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        return error->error != 0 ? -error->error : EPROTO;
      }
      if (m->nlmsg_type != (NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWOBJ)) continue;
      const char* at = static_cast<const char*>(NLMSG_DATA(m)) + NLMSG_ALIGN(sizeof(nfgenmsg));
      const char* end = reinterpret_cast<const char*>(m) + m->nlmsg_len;
      while (at + NLA_HDRLEN <= end) {
        const auto* a = reinterpret_cast<const nlattr*>(at);
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end) break;
        if ((a->nla_type & NLA_TYPE_MASK) == NFTA_OBJ_DATA) {
          const char* inner = at + NLA_HDRLEN;
          const char* inner_end = at + a->nla_len;
          while (inner + NLA_HDRLEN <= inner_end) {
            const auto* c = reinterpret_cast<const nlattr*>(inner);
            if (c->nla_len < NLA_HDRLEN || inner + c->nla_len > inner_end) break;
            if ((c->nla_type & NLA_TYPE_MASK) == NFTA_COUNTER_PACKETS && c->nla_len >= NLA_HDRLEN + 8) {
              uint64_t big_endian = 0;
              std::memcpy(&big_endian, inner + NLA_HDRLEN, sizeof big_endian);
              packets = be64toh(big_endian);
              return 0;
            }
            inner += NLA_ALIGN(c->nla_len);
          }
        }
        at += NLA_ALIGN(a->nla_len);
      }
      return EPROTO;
    }
  }
}

}  // namespace

std::optional<HoldCounts> read_hold_counts() {
  const UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) return std::nullopt;
  HoldCounts counts;
  const int holds = ask_counter(fd.get(), "holds", 1, counts.holds);
  if (holds == ENOENT) return counts;  // no table, or not one of ours
  if (holds != 0) return std::nullopt;
  counts.present = true;
  if (ask_counter(fd.get(), "held_drops", 2, counts.drops) != 0) counts.drops = 0;
  return counts;
}

}  // namespace gvk
