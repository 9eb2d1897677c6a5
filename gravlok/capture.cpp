// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/capture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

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
  out.protocol = static_cast<uint8_t>(protocol == Protocol::tcp   ? IPPROTO_TCP
                                      : protocol == Protocol::udp ? IPPROTO_UDP
                                                                  : IPPROTO_ICMP);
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

bool decode_datagram6(Protocol protocol, const uint8_t* bytes, size_t length, Packet& out) {
  if (length < kIpv6AddressBlock) return false;
  out = Packet();
  out.ipv6 = true;
  out.source6 = Ipv6Address::from_network_bytes(bytes);
  out.destination6 = Ipv6Address::from_network_bytes(bytes + 16);
  out.protocol = static_cast<uint8_t>(protocol == Protocol::tcp   ? IPPROTO_TCP
                                      : protocol == Protocol::udp ? IPPROTO_UDP
                                                                  : int{IPPROTO_ICMPV6});
  const size_t header = kIpv6AddressBlock;
  auto u16_at = [&](size_t offset) {
    return offset + 2 <= length ? (bytes[offset] << 8) | bytes[offset + 1] : 0;
  };
  if (protocol == Protocol::icmp) {
    // A missing type reads as 0, which is no type the rules judge.
    out.icmp_type = header < length ? bytes[header] : 0;
    out.icmp_check_flag = header < length && icmpv6_judged(out.icmp_type) ? 1 : 0;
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

// Ancillary room for either family's packet information.
constexpr size_t kControlSize =
    CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo)) ? CMSG_SPACE(sizeof(in6_pktinfo))
                                                                       : CMSG_SPACE(sizeof(in_pktinfo));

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
  // Fails on what is no IP socket (a test's socket pair): the interface is then not known.
  const int on = 1;
  if (fd >= 0 && !ipv6_) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (fd >= 0 && ipv6_) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
}

// The sender from the socket's name, the destination and interface from the
// packet information, in front of the transport bytes. Without a name (a
// socket pair) the bytes are handed as they came; a raw socket's datagram
// without packet information has no known destination and is not handed.
void SocketQueue::place_ipv6_addresses(size_t i, msghdr& header, size_t received) {
  offset_[i] = kIpv6AddressBlock;
  length_[i] = received;
  ifindex_[i] = 0;
  if (header.msg_namelen < sizeof(sockaddr_in6)) return;
  sockaddr_in6 from;
  std::memcpy(&from, header.msg_name, sizeof from);
  if (from.sin6_family != AF_INET6) return;
  length_[i] = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO || c->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo)))
      continue;
    in6_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    std::memcpy(data_[i], &from.sin6_addr, 16);
    std::memcpy(data_[i] + 16, &info.ipi6_addr, 16);
    offset_[i] = 0;
    length_[i] = kIpv6AddressBlock + received;
    ifindex_[i] = static_cast<int>(info.ipi6_ifindex);
    return;
  }
}

bool SocketQueue::next(const uint8_t*& bytes, size_t& length, int& ifindex) {
  if (!buffered() && may_be_readable && fd_ >= 0) {
    mmsghdr messages[kBatch] = {};
    iovec vectors[kBatch];
    alignas(cmsghdr) static uint8_t control[kBatch][kControlSize];
    static sockaddr_in6 names[kBatch];
    const size_t room = ipv6_ ? kIpv6AddressBlock : 0;  // an IPv6 row keeps the front for the addresses
    for (size_t i = 0; i < kBatch; ++i) {
      // One datagram per message; what does not fit is dropped by the socket.
      vectors[i] = {data_[i] + room, read_size_};
      if (ipv6_) {
        messages[i].msg_hdr.msg_name = &names[i];
        messages[i].msg_hdr.msg_namelen = sizeof names[i];
      }
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = control[i];
      messages[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
    count_ = n > 0 ? static_cast<size_t>(n) : 0;
    next_ = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (ipv6_) {
        place_ipv6_addresses(i, messages[i].msg_hdr, messages[i].msg_len);
        continue;
      }
      offset_[i] = 0;
      length_[i] = messages[i].msg_len;
      ifindex_[i] = arrival_interface(messages[i].msg_hdr);
    }
    if (count_ == 0 || (edge_told && count_ < kBatch)) may_be_readable = false;
  }
  if (!buffered()) return false;
  bytes = data_[next_] + offset_[next_];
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

void Capture::set_sockets6(int icmp_socket, int tcp_socket, int udp_socket) {
  queues_[3].set_fd(icmp_socket);
  queues_[4].set_fd(tcp_socket);
  queues_[5].set_fd(udp_socket);
}

bool Capture::wait_readable(std::chrono::milliseconds timeout, int wake_fd, int notify_fd,
                            std::span<pollfd> others) {
  pollfd fds[kQueues + 2 + kMaxOtherPollFds];
  nfds_t n = 0;
  SocketQueue* polled[kQueues];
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
  just_waited_ = ready >= 0 && wake_fd >= 0;
  if (ready <= 0) return false;
  for (nfds_t i = 0; i < sockets; ++i)
    if (fds[i].revents != 0) polled[i]->may_be_readable = true;
  return wake_fd >= 0 && (fds[sockets].revents & POLLIN) != 0;  // the wake pipe follows the sockets
}

void Capture::watch_with_loop(std::function<void()> look) {
  look_ = std::move(look);
  for (SocketQueue& q : queues_) q.edge_told = static_cast<bool>(look_);
}

void Capture::mark_readable(int fd) {
  for (SocketQueue& q : queues_)
    if (q.fd() == fd && fd >= 0) q.may_be_readable = true;
}

std::array<int, 6> Capture::socket_fds() const {
  static_assert(kQueues == 6);
  std::array<int, 6> fds{};
  for (size_t i = 0; i < kQueues; ++i) fds[i] = queues_[i].fd();
  return fds;
}

int Capture::read_packets() {
  bool anything_buffered = false;
  for (const SocketQueue& q : queues_) anything_buffered = anything_buffered || q.buffered();
  if (look_) {
    if (++passes_since_look_ >= kLookAgainPasses) {
      passes_since_look_ = 0;
      look_();
    }
  } else if (std::exchange(just_waited_, false)) {
    passes_since_look_ = 0;
  } else if (!anything_buffered || ++passes_since_look_ >= kLookAgainPasses) {
    passes_since_look_ = 0;
    wait_readable(std::chrono::milliseconds(0), -1);
  }
  static constexpr Protocol kOrder[] = {Protocol::icmp, Protocol::tcp, Protocol::udp};
  int taken = 0;
  for (size_t i = 0; i < kQueues; ++i) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    int ifindex = 0;
    if (!queues_[i].next(bytes, length, ifindex)) continue;
    ++taken;
    if (i < 3)
      handle_datagram(kOrder[i], bytes, length, ifindex);
    else
      handle_datagram6(kOrder[i - 3], bytes, length, ifindex);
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

void Capture::note_sources(bool on) {
  if (on == !seen_.empty()) return;
  if (on) {
    seen_.assign(kSeenSlots, 0);
  } else {
    std::vector<uint32_t>().swap(seen_);
  }
}

bool Capture::judged(const Packet& p, int ifindex) const {
  // Any local user can send from these: judged, they would let anybody on
  // the host cut it off from itself.
  if (p.source.octet(0) == 127) return false;
  if (host_addresses_ == nullptr) return true;
  return !host_addresses_->is_local(p.source) && !(ifindex > 0 && host_addresses_->is_loopback_interface(ifindex));
}

void Capture::handle_datagram(Protocol protocol, const uint8_t* bytes, size_t length, int ifindex, bool forwarded) {
  Packet p;
  if (!decode_datagram(protocol, bytes, length, p)) return;

  if (!cache_.cache_has_address(p.source) && !dispatch_.is_in_resolver_state(p.source))
    dispatch_.dispatch_resolver(p.source, dispatch_.resolver_command(p.source));
  if (!forwarded) counters_.count(protocol);
  // The one place a verdict becomes a block: one per packet, whatever the
  // number of rules that fired. In watch-only mode it is told and listed instead.
  if (judged(p, ifindex)) {
    if (const Verdict verdict = rules_.check_rules(p)) {
      if (config_ != nullptr && config_->watch_only && would_block_ != nullptr)
        would_block_->note(p, verdict.rule);
      else
        blacklist_.block_source(p.source, p.source_port, p.destination, p.destination_port, origin_of(verdict));
    } else if (!seen_.empty()) {
      seen_[seen_slot(p.source)] = p.source.host_order();  // a source blocked needs no note
    }
  }
  if (forwarded) return;
  const int kind = protocol == Protocol::tcp ? -1 : protocol == Protocol::udp ? -2 : p.icmp_type;
  log_packet(p.source, p.source_port, p.destination, p.destination_port, kind);
}

bool Capture::judged6(const Packet& p, Protocol protocol, int ifindex) const {
  if (protocol == Protocol::icmp && !icmpv6_judged(p.icmp_type)) return false;
  if (p.source6.is_loopback()) return false;
  if (host_addresses_ == nullptr) return true;
  return !host_addresses_->is_local(p.source6) && !(ifindex > 0 && host_addresses_->is_loopback_interface(ifindex));
}

bool Capture::ipv6_watched() const {
  return config_ == nullptr || config_->port_policy.own6_count > 0 || config_->my_addresses_auto;
}

void Capture::handle_datagram6(Protocol protocol, const uint8_t* bytes, size_t length, int ifindex, bool forwarded) {
  if (!ipv6_watched()) return;
  Packet p;
  if (!decode_datagram6(protocol, bytes, length, p)) return;
  if (!forwarded) counters_.count6(protocol);
  if (judged6(p, protocol, ifindex)) {
    // A source inside a blocked network is blacklisted: no resolver, no
    // second block. A peer on the link or a multicast sender is never named.
    // In the order of the IPv4 path, the blacklist last: a named source, the
    // usual one, costs no look-up of its networks here.
    if (!p.source6.is_link_local() &&
        (cache6_ == nullptr ||
         !cache6_->cache_has_address(std::span<const uint8_t, 16>(p.source6.bytes(), Ipv6Address::kBytes))) &&
        !dispatch_.is_in_resolver_state(p.source6) && !blacklist_.blocked_network_of(p.source6))
      dispatch_.dispatch_resolver6(p.source6);
    if (const Verdict verdict = rules_.check_rules(p)) {
      const std::optional<BlockKey> blocked = blacklist_.blocked_network_of(p.source6);
      const BlockKey key = blocked ? *blocked : rules_.block_key(p.source6);
      if (config_ != nullptr && config_->watch_only && would_block_ != nullptr)
        would_block_->note6(p, verdict.rule, key);
      else
        blacklist_.block_source6(key, p.source_port, p.destination6, p.destination_port, origin_of(verdict), p.source6);
    }
  }
  if (!forwarded) log_packet6(p, protocol == Protocol::tcp ? -1 : protocol == Protocol::udp ? -2 : p.icmp_type);
}

void Capture::handle_forwarded(const uint8_t* bytes, size_t length, bool ipv6) {
  const auto protocol_of = [](uint8_t number) -> std::optional<Protocol> {
    if (number == IPPROTO_TCP) return Protocol::tcp;
    if (number == IPPROTO_UDP) return Protocol::udp;
    return std::nullopt;
  };
  if (!ipv6) {
    if (length < 20) return;
    if (const std::optional<Protocol> protocol = protocol_of(bytes[9]))
      handle_datagram(*protocol, bytes, length, 0, true);
    return;
  }
  // The packet filter logs only datagrams whose transport header follows
  // the IPv6 header at once; laid out as an IPv6 raw socket's queue hands them.
  constexpr size_t kHeader6 = 40;
  if (length < kHeader6) return;
  const std::optional<Protocol> protocol = protocol_of(bytes[6]);
  if (!protocol) return;
  uint8_t laid_out[kIpv6AddressBlock + kTcpReadSize] = {};
  std::memcpy(laid_out, bytes + 8, kIpv6AddressBlock);
  const size_t transport = std::min(length - kHeader6, sizeof laid_out - kIpv6AddressBlock);
  std::memcpy(laid_out + kIpv6AddressBlock, bytes + kHeader6, transport);
  handle_datagram6(*protocol, laid_out, kIpv6AddressBlock + transport, 0, true);
}

int Capture::read_forwarded(PublishedPorts& published) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  bool ipv6 = false;
  // Found empty, it is read again when the loop's wait says so, or now and
  // then while other sockets keep the loop from waiting.
  if (!published.may_be_readable && ++forwarded_passes_since_look_ < kLookAgainPasses) return 0;
  forwarded_passes_since_look_ = 0;
  if (!published.next(bytes, length, ipv6)) return 0;
  handle_forwarded(bytes, length, ipv6);
  return 1;
}

void Capture::log_packet6(const Packet& p, int kind) const {
  if (packet_logging != 1) return;
  const Ipv6Text source = p.source6.text();
  const Ipv6Text destination = p.destination6.text();
  char line[kLineSize];
  if (kind == -1)
    std::snprintf(line, sizeof line, "T6 %s %i %s %i", source.c_str(), p.source_port, destination.c_str(),
                  p.destination_port);
  else if (kind == -2)
    std::snprintf(line, sizeof line, "U6 %s %i %s %i", source.c_str(), p.source_port, destination.c_str(),
                  p.destination_port);
  else
    std::snprintf(line, sizeof line, "I6 %s %s %i", source.c_str(), destination.c_str(), kind);
  append_log_line(layout_.packet_log.c_str(), line);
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
