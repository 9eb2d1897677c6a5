// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// IPv4 datagrams as a raw socket delivers them: header first; IPv6 ones as
// the IPv6 queue hands them.
#include <arpa/inet.h>

#include <cstdint>
#include <vector>

namespace gvk::test {

// Builds datagrams as byte vectors, with ports and lengths high byte first. The TCP, UDP and ICMP
// helpers make a minimal transport header and hand it to ipv4_datagram() or ipv6_datagram(), which
// put the addresses in front. The IPv4 form is a real header with its checksum left zero; the IPv6
// form carries no protocol field, so its reader must know the protocol by other means.
inline std::vector<uint8_t> ipv4_datagram(uint8_t protocol, const char* source, const char* destination,
                                          const std::vector<uint8_t>& transport, int option_words = 0) {
  std::vector<uint8_t> d(20 + 4 * option_words, 0);
  // Version 4 and the header length in 32-bit words: two option words give 0x47, a 28-byte header.
  // option_words must stay within 0 to 10, as the length has only four bits.
  d[0] = static_cast<uint8_t>(0x40 | (5 + option_words));
  d[8] = 64;
  d[9] = protocol;
  // A reader that assumes a 20-byte header finds port 0xEEEE here instead of the real one.
  for (int i = 20; i < static_cast<int>(d.size()); ++i) d[i] = 0xEE;  // option bytes, never ports
  inet_pton(AF_INET, source, &d[12]);
  inet_pton(AF_INET, destination, &d[16]);
  d.insert(d.end(), transport.begin(), transport.end());
  // Taken after the transport bytes are added, so it covers the whole datagram: 20 + 20 = 40 is
  // stored as 0x00 0x28.
  const auto total = static_cast<uint16_t>(d.size());
  d[2] = static_cast<uint8_t>(total >> 8);
  d[3] = static_cast<uint8_t>(total & 0xff);
  return d;
}

// Port 443 becomes 0x01 0xBB. length must be at least 4; the bytes after the ports stay zero, so a
// TCP header made here has no flags set.
inline std::vector<uint8_t> ports_header(int source_port, int destination_port, size_t length) {
  std::vector<uint8_t> t(length, 0);
  t[0] = static_cast<uint8_t>(source_port >> 8);
  t[1] = static_cast<uint8_t>(source_port);
  t[2] = static_cast<uint8_t>(destination_port >> 8);
  t[3] = static_cast<uint8_t>(destination_port);
  return t;
}

inline std::vector<uint8_t> tcp_datagram(const char* source, int source_port, const char* destination,
                                         int destination_port, int option_words = 0) {
  return ipv4_datagram(6, source, destination, ports_header(source_port, destination_port, 20), option_words);
}

inline std::vector<uint8_t> udp_datagram(const char* source, int source_port, const char* destination,
                                         int destination_port, int option_words = 0) {
  return ipv4_datagram(17, source, destination, ports_header(source_port, destination_port, 8), option_words);
}

inline std::vector<uint8_t> icmp_datagram(const char* source, const char* destination, int type,
                                          int option_words = 0) {
  // The type stands where the other protocols keep the source port's high byte, so type 8 misread
  // as a port would be 2048.
  return ipv4_datagram(1, source, destination, {static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0, 0}, option_words);
}

// An IPv6 datagram as the daemon's IPv6 queue hands it (and as a test's
// socket pair carries it): source, destination, then the transport header.
inline std::vector<uint8_t> ipv6_datagram(const char* source, const char* destination,
                                          const std::vector<uint8_t>& transport) {
  // Two 16-byte addresses, so the transport header starts at offset 32.
  std::vector<uint8_t> d(32, 0);
  inet_pton(AF_INET6, source, &d[0]);
  inet_pton(AF_INET6, destination, &d[16]);
  d.insert(d.end(), transport.begin(), transport.end());
  return d;
}

inline std::vector<uint8_t> tcp6_datagram(const char* source, int source_port, const char* destination,
                                          int destination_port) {
  return ipv6_datagram(source, destination, ports_header(source_port, destination_port, 20));
}

inline std::vector<uint8_t> udp6_datagram(const char* source, int source_port, const char* destination,
                                          int destination_port) {
  return ipv6_datagram(source, destination, ports_header(source_port, destination_port, 8));
}

inline std::vector<uint8_t> icmp6_datagram(const char* source, const char* destination, int type) {
  // ICMPv6 numbers its types differently from ICMP: an echo request is 128 here, but 8 in
  // icmp_datagram().
  return ipv6_datagram(source, destination, {static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0, 0});
}

}  // namespace gvk::test
