// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-drain: the machine's ceiling. Opens the daemon's three raw
// sockets (ICMP, TCP, UDP) with the same receive buffer, and does nothing but
// empty them: poll() and recvmmsg(), counting datagrams, for a given time.
//
//   --seconds S   runs for S seconds (10, at most 600), then prints
//                 "received=N icmp=I tcp=T udp=U"
//   --ipv6 1      the daemon's three IPv6 raw sockets instead, read as it
//                 reads them: with the sender's name and the packet information
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cinttypes>
#include <csignal>

#include "bench/bench_support.h"

namespace gvk::bench {
namespace {

// The daemon's own buffer size, so the two readers differ only in their work.
constexpr int kReceiveBufferBytes = 8 << 20;
constexpr unsigned kBatch = 256;
constexpr size_t kReadSize = 80;  // the daemon's longest read: header and TCP ports

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

UniqueFd open_raw_socket(int family, int protocol) {
  UniqueFd fd(socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) throw std::runtime_error(std::string("raw socket: ") + std::strerror(errno) + " (needs root)");
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes) != 0)
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  const int on = 1;
  if (family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  else setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  return fd;
}

int run(double seconds, bool ipv6) {
  alarm(static_cast<unsigned>(seconds) + 2);  // backstop of the time bound
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int family = ipv6 ? AF_INET6 : AF_INET;
  const std::array<UniqueFd, 3> sockets{open_raw_socket(family, ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}),
                                        open_raw_socket(family, IPPROTO_TCP), open_raw_socket(family, IPPROTO_UDP)};
  static uint8_t buffers[kBatch][kReadSize];
  alignas(cmsghdr) static uint8_t control[kBatch][CMSG_SPACE(sizeof(in6_pktinfo))];
  static sockaddr_in6 names[kBatch];
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> messages{};
  const auto prepare = [&] {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i], kReadSize};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = control[i];
      messages[i].msg_hdr.msg_controllen = sizeof control[i];
      messages[i].msg_hdr.msg_name = ipv6 ? &names[i] : nullptr;
      messages[i].msg_hdr.msg_namelen = ipv6 ? sizeof names[i] : 0;
    }
  };

  std::array<uint64_t, 3> counts{};
  const int64_t deadline = now_ns() + static_cast<int64_t>(seconds * 1e9);
  std::array<pollfd, 3> fds{};
  for (Wait wait = Wait::idle; !stop_requested && wait != Wait::over;) {
    for (size_t i = 0; i < 3; ++i) fds[i] = {sockets[i].get(), POLLIN, 0};
    if ((wait = wait_until(fds.data(), fds.size(), deadline)) != Wait::ready) continue;
    for (size_t i = 0; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int n;
      while ((prepare(), n = recvmmsg(sockets[i].get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr)) > 0)
        counts[i] += static_cast<uint64_t>(n);
    }
  }
  std::printf("received=%" PRIu64 " icmp=%" PRIu64 " tcp=%" PRIu64 " udp=%" PRIu64 "\n",
              counts[0] + counts[1] + counts[2], counts[0], counts[1], counts[2]);
  return 0;
}

}  // namespace
}  // namespace gvk::bench

int main(int argc, char** argv) {
  return gvk::bench::run_tool("drain", argc, argv,
                              [](const gvk::bench::Options& options) {
                                return gvk::bench::run(options.seconds(10), options.number("ipv6", 0) != 0);
                              });
}
