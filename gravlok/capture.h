// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Where traffic enters: one datagram at a time from each raw socket, decoded,
// then dispatched to the resolver, counted, judged and logged, in that order.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/address.h"
#include "common/host_cache.h"
#include "common/layout.h"
#include "gravlok/blacklist.h"
#include "gravlok/gravlok.h"
#include "gravlok/host_addresses.h"
#include "gravlok/packet.h"
#include "gravlok/resolver_dispatch.h"
#include "gravlok/rules.h"
#include "gravlok/traffic_stats.h"
#include "gravlok/would_block.h"

namespace gvk {

// Bytes asked for per read: the longest IPv4 header plus 8 (ICMP, UDP) or 20 (TCP).
constexpr size_t kIcmpReadSize = 68;
constexpr size_t kTcpReadSize = 80;
constexpr size_t kUdpReadSize = 68;

// Decodes a datagram that starts with its IPv4 header; false below 20 bytes.
// Transport fields are read after the actual header (its length field); a
// field that lies beyond the bytes received reads as 0.
bool decode_datagram(Protocol protocol, const uint8_t* bytes, size_t length, Packet& out);

// The datagrams of one raw socket. They are fetched from the kernel in
// batches (one recvmmsg() for up to kBatch) but handed out one at a time, so
// the loop still takes at most one datagram per socket per pass while a flood
// costs a fraction of a system call per datagram. Each comes with the index of
// the interface it arrived on (0 when the socket does not tell it).
class SocketQueue {
 public:
  static constexpr size_t kBatch = 64;
  explicit SocketQueue(size_t read_size) : read_size_(read_size) {}

  void set_fd(int fd);
  [[nodiscard]] int fd() const { return fd_; }
  // The next datagram, fetching a batch when none is buffered; false when the
  // socket had nothing (the queue is then marked not readable).
  bool next(const uint8_t*& bytes, size_t& length, int& ifindex);
  [[nodiscard]] bool buffered() const { return next_ < count_; }

  // False after the socket was found empty, until poll() says otherwise: an
  // idle socket costs no read in every pass.
  bool may_be_readable = true;

 private:
  int fd_ = -1;
  size_t read_size_;
  size_t count_ = 0, next_ = 0;
  uint8_t data_[kBatch][kTcpReadSize] = {};
  size_t length_[kBatch] = {};
  int ifindex_[kBatch] = {};
};

class Capture {
 public:
  Capture(const Layout& layout, const HostCache& cache, ResolverDispatch& dispatch, TrafficCounters& counters,
          Rules& rules, Blacklist& blacklist);

  void set_sockets(int icmp_socket, int tcp_socket, int udp_socket);
  // What decides whether and how a datagram is judged: the host's own and
  // loopback addresses and interfaces (whose datagrams are never judged;
  // without them only 127.0.0.0/8 is known), the configuration's mode, and
  // the list that takes the verdicts in watch-only mode.
  void watch_with(const Configuration& config, const HostAddresses& host_addresses, WouldBlockList& would_block);
  // Takes at most one datagram from each socket, ICMP first, then TCP, then
  // UDP. Returns the number of datagrams taken.
  int read_packets();
  // Waits up to timeout (0: only looks) for a socket, wake_fd or notify_fd
  // (either may be -1) to become readable; true when wake_fd is.
  static constexpr size_t kMaxOtherPollFds = 16;
  // The others (up to kMaxOtherPollFds) are polled too; their revents are left for their owner.
  bool wait_readable(std::chrono::milliseconds timeout, int wake_fd, int notify_fd = -1,
                     std::span<pollfd> others = {});
  // The work for one datagram read from the socket of that protocol, which
  // arrived on interface ifindex (0: not known).
  void handle_datagram(Protocol protocol, const uint8_t* bytes, size_t length, int ifindex = 0);
  // False for the host's own traffic: from one of its addresses or
  // 127.0.0.0/8, or over a loopback interface.
  [[nodiscard]] bool judged(const Packet& packet, int ifindex) const;
  // Kind: -1 TCP, -2 UDP, else the ICMP type.
  void log_packet(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port,
                  int kind) const;

  int packet_logging = 0;

 private:
  // Sockets found empty are looked at again (one poll) when nothing at all is
  // buffered, or every kLookAgainPasses passes during a flood on another socket.
  static constexpr int kLookAgainPasses = 64;

  SocketQueue queues_[3] = {SocketQueue(kIcmpReadSize), SocketQueue(kTcpReadSize), SocketQueue(kUdpReadSize)};
  int passes_since_look_ = 0;
  const Layout& layout_;
  const HostCache& cache_;
  ResolverDispatch& dispatch_;
  TrafficCounters& counters_;
  Rules& rules_;
  Blacklist& blacklist_;
  const Configuration* config_ = nullptr;
  const HostAddresses* host_addresses_ = nullptr;
  WouldBlockList* would_block_ = nullptr;
};

}  // namespace gvk
