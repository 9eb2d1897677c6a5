#include "gravlok/capture.h"

#include <unistd.h>

#include <cstdio>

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
  format_dotted_quad(out.source, bytes + 12);
  format_dotted_quad(out.destination, bytes + 16);

  // The transport header starts where the IPv4 header ends. A field beyond the
  // bytes received reads as 0, never as what an earlier datagram left behind.
  size_t header = static_cast<size_t>(bytes[0] & 0x0f) * 4;
  if (header < kMinimumHeader) header = kMinimumHeader;
  auto u16_at = [&](size_t offset) {
    return offset + 2 <= length ? (bytes[offset] << 8) | bytes[offset + 1] : 0;
  };

  out.source_port = out.destination_port = out.icmp_type = out.icmp_check_flag = 0;
  if (protocol == Protocol::icmp) {
    out.icmp_type = header < length ? bytes[header] : 0;
    out.icmp_check_flag = is_icmp_error(out.icmp_type) ? 0 : 1;
  } else {
    out.source_port = u16_at(header);
    out.destination_port = u16_at(header + 2);
  }
  return true;
}

Capture::Capture(const Layout& layout, const HostCache& cache, ResolverDispatch& dispatch, TrafficCounters& counters,
                 Rules& rules)
    : layout_(layout), cache_(cache), dispatch_(dispatch), counters_(counters), rules_(rules) {}

int Capture::read_packets(int icmp_socket, int tcp_socket, int udp_socket) {
  struct Source {
    Protocol protocol;
    int fd;
    size_t read_size;
  };
  const Source sources[] = {{Protocol::icmp, icmp_socket, kIcmpReadSize},
                            {Protocol::tcp, tcp_socket, kTcpReadSize},
                            {Protocol::udp, udp_socket, kUdpReadSize}};
  int taken = 0;
  for (const Source& s : sources) {
    uint8_t buffer[kTcpReadSize];
    // One datagram per read; what does not fit is dropped by the socket.
    const ssize_t n = read(s.fd, buffer, s.read_size);
    if (n < 0) continue;  // nothing waiting (or no socket)
    ++taken;
    handle_datagram(s.protocol, buffer, static_cast<size_t>(n));
  }
  return taken;
}

void Capture::handle_datagram(Protocol protocol, const uint8_t* bytes, size_t length) {
  Packet p;
  if (!decode_datagram(protocol, bytes, length, p)) return;

  if (!cache_.cache_has_address(p.source) && !dispatch_.is_in_resolver_state(p.source))
    dispatch_.dispatch_resolver(p.source, dispatch_.resolver_command(p.source));
  counters_.count(protocol);
  rules_.check_rules(p.source, p.source_port, p.destination, p.destination_port, p.icmp_check_flag);
  const int kind = protocol == Protocol::tcp ? -1 : protocol == Protocol::udp ? -2 : p.icmp_type;
  log_packet(p.source, p.source_port, p.destination, p.destination_port, kind);
}

void Capture::log_packet(const char* source, int source_port, const char* destination, int destination_port,
                         int kind) const {
  if (packet_logging != 1) return;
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
