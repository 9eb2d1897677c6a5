// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-set-watch: the moment each address enters an nftables set.
// Listens to the packet filter's own change notifications (the nf_tables
// netlink group), which the kernel sends once a transaction has taken effect,
// and prints one line "ADDRESS NS" (CLOCK_REALTIME) per element added, as it
// arrives, for a given time.
//
//   --seconds S   listens for S seconds (10, at most 600)
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cinttypes>
#include <csignal>

#include "bench/bench_support.h"

namespace gvk::bench {
namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

// Calls visit(type, payload, length) for each netlink attribute in [data, data + size).
template <typename Visit>
void each_attribute(const uint8_t* data, size_t size, Visit visit) {
  while (size >= NLA_HDRLEN) {
    nlattr a{};
    std::memcpy(&a, data, sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > size) return;
    visit(a.nla_type & NLA_TYPE_MASK, data + NLA_HDRLEN, size_t{a.nla_len} - NLA_HDRLEN);
    const size_t step = NLA_ALIGN(a.nla_len);
    if (step >= size) return;
    data += step;
    size -= step;
  }
}

void print_added(const nlmsghdr* m, int64_t at) {
  const auto* payload = reinterpret_cast<const uint8_t*>(NLMSG_DATA(m)) + NLMSG_ALIGN(sizeof(nfgenmsg));
  const size_t size = m->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  each_attribute(payload, size, [&](unsigned type, const uint8_t* list, size_t list_size) {
    if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return;
    each_attribute(list, list_size, [&](unsigned, const uint8_t* element, size_t element_size) {
      each_attribute(element, element_size, [&](unsigned field, const uint8_t* key, size_t key_size) {
        if (field != NFTA_SET_ELEM_KEY) return;
        each_attribute(key, key_size, [&](unsigned, const uint8_t* value, size_t value_size) {
          if (value_size == 4)
            std::printf("%u.%u.%u.%u %" PRId64 "\n", value[0], value[1], value[2], value[3], at);
        });
      });
    });
  });
}

int run(double seconds) {
  alarm(static_cast<unsigned>(seconds) + 2);  // backstop of the time bound
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  const int group = NFNLGRP_NFTABLES;
  const int buffer = 8 << 20;
  if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
    throw std::runtime_error(std::string("netlink: ") + std::strerror(errno) + " (needs root)");
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::fprintf(stderr, "set-watch: listening\n");

  alignas(nlmsghdr) static std::array<char, 1 << 16> answer;
  const int64_t deadline = now_ns() + static_cast<int64_t>(seconds * 1e9);
  for (Wait wait = Wait::idle; !stop_requested && wait != Wait::over;) {
    pollfd ready{fd.get(), POLLIN, 0};
    if ((wait = wait_until(&ready, 1, deadline)) != Wait::ready) continue;
    const ssize_t n = recv(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT);
    const int64_t at = now_ns(CLOCK_REALTIME);
    if (n <= 0) continue;  // ENOBUFS after a burst: the lost ones are not timed
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left))
      if ((m->nlmsg_type & 0xff) == NFT_MSG_NEWSETELEM && m->nlmsg_type >> 8 == NFNL_SUBSYS_NFTABLES)
        print_added(m, at);
  }
  return 0;
}

}  // namespace
}  // namespace gvk::bench

int main(int argc, char** argv) {
  return gvk::bench::run_tool("set-watch", argc, argv,
                              [](const gvk::bench::Options& options) { return gvk::bench::run(options.seconds(10)); });
}
