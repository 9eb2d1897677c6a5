// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/capture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/activity_log.h"

namespace gvk {

namespace {

constexpr size_t kMinimumHeader = 20;

// ICMP error reports: destination unreachable, source quench, time exceeded,
// parameter problem. Everything else is tested against the "I" patterns.
bool is_icmp_error(int type) { return type == 3 || type == 4 || type == 11 || type == 12; }

}  // namespace

bool decode_datagram(Protocol protocol, const uint8_t* bytes, size_t length, Packet& out) {
  if (length < kMinimumHeader) return false;
  out.source = Ipv4Address::from_network_bytes(bytes + 12);
  out.destination = Ipv4Address::from_network_bytes(bytes + 16);

  // The transport header starts where the IPv4 header ends. A field beyond the
  // bytes received reads as 0, never as what an earlier datagram left behind.
  size_t header = static_cast<size_t>(bytes[0] & 0x0f) * 4;
  if (header < kMinimumHeader) header = kMinimumHeader;
  auto u16_at = [&](size_t offset) {
    return offset + 2 <= length ? (bytes[offset] << 8) | bytes[offset + 1] : 0;
  };

  out.source_port = out.destination_port = out.icmp_type = out.icmp_check_flag = 0;
  out.tcp_flags = 0;
  if (protocol == Protocol::icmp) {
    out.icmp_type = header < length ? bytes[header] : 0;
    out.icmp_check_flag = is_icmp_error(out.icmp_type) ? 0 : 1;
  } else {
    out.source_port = u16_at(header);
    out.destination_port = u16_at(header + 2);
    if (protocol == Protocol::tcp && header + 13 < length) out.tcp_flags = bytes[header + 13];
  }
  return true;
}

Capture::Capture(const Layout& layout, const HostCache& cache, ResolverDispatch& dispatch, TrafficCounters& counters,
                 Rules& rules, Blacklist& blacklist)
    : layout_(layout), cache_(cache), dispatch_(dispatch), counters_(counters), rules_(rules), blacklist_(blacklist) {}

namespace {

// The interface a datagram arrived on, from its IP_PKTINFO; 0 without one.
int arrival_interface(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO || c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
      continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    return info.ipi_ifindex;
  }
  return 0;
}

}  // namespace

void SocketQueue::set_fd(int fd) {
  fd_ = fd;
  may_be_readable = true;
  // Fails on what is no IPv4 socket (a test's socket pair): the interface is then not known.
  const int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

bool SocketQueue::next(const uint8_t*& bytes, size_t& length, int& ifindex) {
  if (!buffered() && may_be_readable && fd_ >= 0) {
    mmsghdr messages[kBatch] = {};
    iovec vectors[kBatch];
    alignas(cmsghdr) static uint8_t control[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
    for (size_t i = 0; i < kBatch; ++i) {
      // One datagram per message; what does not fit is dropped by the socket.
      vectors[i] = {data_[i], read_size_};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = control[i];
      messages[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
    count_ = n > 0 ? static_cast<size_t>(n) : 0;
    next_ = 0;
    for (size_t i = 0; i < count_; ++i) {
      length_[i] = messages[i].msg_len;
      ifindex_[i] = arrival_interface(messages[i].msg_hdr);
    }
    if (count_ == 0) may_be_readable = false;
  }
  if (!buffered()) return false;
  bytes = data_[next_];
  length = length_[next_];
  ifindex = ifindex_[next_];
  ++next_;
  return true;
}

void Capture::watch_with(const Configuration& config, const HostAddresses& host_addresses,
                         WouldBlockList& would_block) {
  config_ = &config;
  host_addresses_ = &host_addresses;
  would_block_ = &would_block;
}

void Capture::set_sockets(int icmp_socket, int tcp_socket, int udp_socket) {
  queues_[0].set_fd(icmp_socket);
  queues_[1].set_fd(tcp_socket);
  queues_[2].set_fd(udp_socket);
}

bool Capture::wait_readable(std::chrono::milliseconds timeout, int wake_fd, int notify_fd,
                            std::span<pollfd> others) {
  pollfd fds[5 + kMaxOtherPollFds];
  nfds_t n = 0;
  SocketQueue* polled[3];
  for (SocketQueue& q : queues_) {
    if (q.may_be_readable || q.fd() < 0) continue;
    polled[n] = &q;
    fds[n++] = {q.fd(), POLLIN, 0};
  }
  const nfds_t sockets = n;
  if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
  if (notify_fd >= 0) fds[n++] = {notify_fd, POLLIN, 0};
  const nfds_t own = n;
  for (size_t i = 0; i < others.size() && n < std::size(fds); ++i) fds[n++] = others[i];
  if (n == 0) return false;
  const int ready = poll(fds, n, static_cast<int>(timeout.count()));
  for (nfds_t i = own; i < n; ++i) others[i - own].revents = ready > 0 ? fds[i].revents : 0;
  if (ready <= 0) return false;
  for (nfds_t i = 0; i < sockets; ++i)
    if (fds[i].revents != 0) polled[i]->may_be_readable = true;
  return wake_fd >= 0 && (fds[sockets].revents & POLLIN) != 0;  // the wake pipe follows the sockets
}

int Capture::read_packets() {
  const bool anything_buffered = queues_[0].buffered() || queues_[1].buffered() || queues_[2].buffered();
  if (!anything_buffered || ++passes_since_look_ >= kLookAgainPasses) {
    passes_since_look_ = 0;
    wait_readable(std::chrono::milliseconds(0), -1);
  }
  static constexpr Protocol kOrder[] = {Protocol::icmp, Protocol::tcp, Protocol::udp};
  int taken = 0;
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    int ifindex = 0;
    if (!queues_[i].next(bytes, length, ifindex)) continue;
    ++taken;
    handle_datagram(kOrder[i], bytes, length, ifindex);
  }
  return taken;
}

namespace {

// Which rule made a block, as the blacklist keeps it.
Origin origin_of(const Verdict& verdict) {
  switch (verdict.rule) {
    case Rule::blocked_port: return Origin::of_rule(Origin::Rule::blocked_port, verdict.packet->destination_port);
    case Rule::high_port: return Origin::of_rule(Origin::Rule::high_port, verdict.packet->destination_port);
    case Rule::icmp_host: return Origin::of_rule(Origin::Rule::icmp_host, 0);
    case Rule::host_patterns: return Origin::of_rule(Origin::Rule::host_patterns, 0);
    case Rule::none: break;
  }
  return Origin::of_rule(Origin::Rule::none, 0);
}

}  // namespace

bool Capture::judged(const Packet& p, int ifindex) const {
  // Any local user can send from these: judged, they would let anybody on
  // the host cut it off from itself.
  if (p.source.octet(0) == 127) return false;
  if (host_addresses_ == nullptr) return true;
  return !host_addresses_->is_local(p.source) && !(ifindex > 0 && host_addresses_->is_loopback_interface(ifindex));
}

void Capture::handle_datagram(Protocol protocol, const uint8_t* bytes, size_t length, int ifindex) {
  Packet p;
  if (!decode_datagram(protocol, bytes, length, p)) return;

  if (!cache_.cache_has_address(p.source) && !dispatch_.is_in_resolver_state(p.source))
    dispatch_.dispatch_resolver(p.source, dispatch_.resolver_command(p.source));
  counters_.count(protocol);
  // The one place a verdict becomes a block: one per packet, whatever the
  // number of rules that fired. In watch-only mode it is told and listed instead.
  if (judged(p, ifindex)) {
    if (const Verdict verdict = rules_.check_rules(p)) {
      if (config_ != nullptr && config_->watch_only && would_block_ != nullptr)
        would_block_->note(p, verdict.rule);
      else
        blacklist_.block_source(p.source, p.source_port, p.destination, p.destination_port, origin_of(verdict));
    }
  }
  const int kind = protocol == Protocol::tcp ? -1 : protocol == Protocol::udp ? -2 : p.icmp_type;
  log_packet(p.source, p.source_port, p.destination, p.destination_port, kind);
}

void Capture::log_packet(Ipv4Address source_address, int source_port, Ipv4Address destination_address,
                         int destination_port, int kind) const {
  if (packet_logging != 1) return;
  const DottedQuad source_text = source_address.text();
  const DottedQuad destination_text = destination_address.text();
  const char* source = source_text.c_str();
  const char* destination = destination_text.c_str();
  char line[kLineSize];
  if (kind == -1)
    std::snprintf(line, sizeof line, "T %16s %5i %16s %5i", source, source_port, destination, destination_port);
  else if (kind == -2)
    std::snprintf(line, sizeof line, "U %16s %5i %16s %5i", source, source_port, destination, destination_port);
  else
    std::snprintf(line, sizeof line, "I %16s %16s %5i", source, destination, kind);
  append_log_line(layout_.packet_log.c_str(), line);
}

}  // namespace gvk
