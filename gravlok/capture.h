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
#include "common/host_cache6.h"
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

// An IPv6 raw socket hands the transport header alone: the kernel has taken
// off the IPv6 header and its extension headers, and has put fragments back
// together (a raw socket of a transport protocol never sees a fragment, nor a
// next header other than its own). The addresses come beside it (the sender
// as the socket's name, the destination in the packet information), and the
// queue puts them in front: source (16 bytes), destination (16), then the
// transport header. Decodes that; false below 32 bytes. A transport field
// beyond the bytes received reads as 0. For ICMPv6, icmp_check_flag is 1 for
// echo request and reply (128, 129) only.
constexpr size_t kIpv6AddressBlock = 32;
bool decode_datagram6(Protocol protocol, const uint8_t* bytes, size_t length, Packet& out);
// ICMPv6 types the rules may judge: echo request and echo reply.
constexpr bool icmpv6_judged(int type) { return type == 128 || type == 129; }

// Bytes asked for per read of an IPv6 socket: the address block and the
// transport header (8 for ICMPv6 and UDP, 20 for TCP).
constexpr size_t kIcmp6ReadSize = kIpv6AddressBlock + 8;
constexpr size_t kTcp6ReadSize = kIpv6AddressBlock + 20;
constexpr size_t kUdp6ReadSize = kIpv6AddressBlock + 8;

// The datagrams of one raw socket. They are fetched from the kernel in
// batches (one recvmmsg() for up to kBatch) but handed out one at a time, so
// the loop still takes at most one datagram per socket per pass while a flood
// costs a fraction of a system call per datagram. Each comes with the index of
// the interface it arrived on (0 when the socket does not tell it).
class SocketQueue {
 public:
  static constexpr size_t kBatch = 64;
  // An IPv6 queue hands each datagram with its address block in front (see
  // decode_datagram6). A socket that names no sender (a test's socket pair)
  // hands its datagrams as they are, the block written by the sender.
  explicit SocketQueue(size_t read_size, bool ipv6 = false) : read_size_(read_size), ipv6_(ipv6) {}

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
  // Room for the address block in front of the longest read.
  static constexpr size_t kRowSize = kIpv6AddressBlock + kTcpReadSize;

  void place_ipv6_addresses(size_t i, msghdr& header, size_t received);

  int fd_ = -1;
  size_t read_size_;
  bool ipv6_;
  size_t count_ = 0, next_ = 0;
  uint8_t data_[kBatch][kRowSize] = {};
  size_t length_[kBatch] = {};
  size_t offset_[kBatch] = {};  // where the handed bytes start in their row
  int ifindex_[kBatch] = {};
};

class Capture {
 public:
  Capture(const Layout& layout, const HostCache& cache, ResolverDispatch& dispatch, TrafficCounters& counters,
          Rules& rules, Blacklist& blacklist);

  void set_sockets(int icmp_socket, int tcp_socket, int udp_socket);
  // The IPv6 sockets (-1 for none: a host without IPv6 watches IPv4 alone).
  void set_sockets6(int icmp_socket, int tcp_socket, int udp_socket);
  // What decides whether and how a datagram is judged: the host's own and
  // loopback addresses and interfaces (whose datagrams are never judged;
  // without them only 127.0.0.0/8 is known), the configuration's mode, and
  // the list that takes the verdicts in watch-only mode.
  void watch_with(const Configuration& config, const HostAddresses& host_addresses, WouldBlockList& would_block);
  // The names of IPv6 sources: a source with a cached name starts no resolver.
  void set_cache6(const HostCache6* cache6) { cache6_ = cache6; }
  // Takes at most one datagram from each socket, ICMP first, then TCP, then
  // UDP, then the same for IPv6. Returns the number of datagrams taken.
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
  // The same for an IPv6 datagram as its queue hands it.
  void handle_datagram6(Protocol protocol, const uint8_t* bytes, size_t length, int ifindex = 0);
  // False for the host's own traffic: from one of its addresses or
  // 127.0.0.0/8, or over a loopback interface.
  [[nodiscard]] bool judged(const Packet& packet, int ifindex) const;
  // For IPv6: never the host's own traffic (its addresses, ::1, a loopback
  // interface), and of ICMPv6 only echo request and reply: an error, a
  // neighbour or router message or a multicast listener report is the
  // network's own housekeeping, and blocking its sender would cut the host off.
  [[nodiscard]] bool judged6(const Packet& packet, Protocol protocol, int ifindex) const;
  // Only a configuration that names IPv6 (an IPv6 "MA" line, or "MA auto")
  // has IPv6 datagrams counted, handed to the resolver, judged or logged: a
  // file of IPv4 lines alone makes the counts, commands and logs of IPv4.
  [[nodiscard]] bool ipv6_watched() const;
  // Kind: -1 TCP, -2 UDP, else the ICMP type.
  void log_packet(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port,
                  int kind) const;
  // The IPv6 lines: "T6 SRC SPORT DST DPORT", "U6 ...", "I6 SRC DST TYPE".
  void log_packet6(const Packet& p, int kind) const;

  int packet_logging = 0;

 private:
  // Sockets found empty are looked at again (one poll) when nothing at all is
  // buffered, or every kLookAgainPasses passes during a flood on another socket.
  static constexpr int kLookAgainPasses = 64;

  static constexpr size_t kQueues = 6;
  SocketQueue queues_[kQueues] = {SocketQueue(kIcmpReadSize),        SocketQueue(kTcpReadSize),
                                  SocketQueue(kUdpReadSize),         SocketQueue(kIcmp6ReadSize, true),
                                  SocketQueue(kTcp6ReadSize, true), SocketQueue(kUdp6ReadSize, true)};
  int passes_since_look_ = 0;
  // The sockets' readiness was just taken by the loop's own wait: the next
  // pass need not look again (a flood wakes the loop for a few datagrams at
  // a time, and a second poll() of every socket per wake-up costs more than
  // judging them).
  bool just_waited_ = false;
  const Layout& layout_;
  const HostCache& cache_;
  ResolverDispatch& dispatch_;
  TrafficCounters& counters_;
  Rules& rules_;
  Blacklist& blacklist_;
  const Configuration* config_ = nullptr;
  const HostAddresses* host_addresses_ = nullptr;
  WouldBlockList* would_block_ = nullptr;
  const HostCache6* cache6_ = nullptr;
};

}  // namespace gvk
