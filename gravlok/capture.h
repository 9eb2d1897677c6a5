#pragma once
// Where traffic enters: one datagram at a time from each raw socket, decoded,
// then dispatched to the resolver, counted, judged and logged, in that order.
#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/host_cache.h"
#include "common/layout.h"
#include "gravlok/resolver_dispatch.h"
#include "gravlok/rules.h"
#include "gravlok/traffic_stats.h"

namespace gvk {

// Bytes asked for per read: the longest IPv4 header plus 8 (ICMP, UDP) or 20 (TCP).
constexpr size_t kIcmpReadSize = 68;
constexpr size_t kTcpReadSize = 80;
constexpr size_t kUdpReadSize = 68;

struct Packet {
  char source[kDottedQuadSize];
  char destination[kDottedQuadSize];
  int source_port = 0;       // 0 for ICMP
  int destination_port = 0;  // 0 for ICMP
  int icmp_type = 0;
  int icmp_check_flag = 0;   // 1 for ICMP other than the error reports 3, 4, 11, 12
};

// Decodes a datagram that starts with its IPv4 header; false below 20 bytes.
// Transport fields are read after the actual header (its length field); a
// field that lies beyond the bytes received reads as 0.
bool decode_datagram(Protocol protocol, const uint8_t* bytes, size_t length, Packet& out);

class Capture {
 public:
  Capture(const Layout& layout, const HostCache& cache, ResolverDispatch& dispatch, TrafficCounters& counters,
          Rules& rules);

  // Takes at most one datagram from each socket, ICMP first, then TCP, then
  // UDP. Returns the number of datagrams taken.
  int read_packets(int icmp_socket, int tcp_socket, int udp_socket);
  // The work for one datagram read from the socket of that protocol.
  void handle_datagram(Protocol protocol, const uint8_t* bytes, size_t length);
  // Kind: -1 TCP, -2 UDP, else the ICMP type.
  void log_packet(const char* source, int source_port, const char* destination, int destination_port,
                  int kind) const;

  int packet_logging = 0;

 private:
  const Layout& layout_;
  const HostCache& cache_;
  ResolverDispatch& dispatch_;
  TrafficCounters& counters_;
  Rules& rules_;
};

}  // namespace gvk
