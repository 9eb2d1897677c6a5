// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The IPv6 datagram decoder as the capture calls it: one protocol byte, then
// the bytes the IPv6 queue hands (the two addresses, then whatever transport
// bytes came, any length). Each field is checked against a plain reading of
// the bytes, a decode into a dirty packet shows nothing of it, and the key a
// block of the source would name reads back from its own text.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "gravlok/capture.h"

namespace {

using namespace gvk;

int u16_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return offset + 2 <= bytes.size() ? bytes[offset] << 8 | bytes[offset + 1] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr Protocol kProtocols[] = {Protocol::icmp, Protocol::tcp, Protocol::udp};
  const Protocol protocol = kProtocols[data[0] % 3];
  const std::vector<uint8_t> bytes(data + 1, data + size);

  Packet packet;
  packet.source_port = packet.destination_port = packet.icmp_type = packet.icmp_check_flag = 0x5a5a;
  packet.tcp_flags = 0x5a;
  packet.source = Ipv4Address::from_host_order(0x5a5a5a5a);
  const bool decoded = decode_datagram6(protocol, bytes.data(), bytes.size(), packet);
  FUZZ_CHECK(decoded == (bytes.size() >= 32));
  if (!decoded) return 0;

  FUZZ_CHECK(packet.ipv6);
  FUZZ_CHECK(std::memcmp(packet.source6.bytes(), bytes.data(), 16) == 0);
  FUZZ_CHECK(std::memcmp(packet.destination6.bytes(), bytes.data() + 16, 16) == 0);
  FUZZ_CHECK(packet.source.host_order() == 0 && packet.destination.host_order() == 0);
  if (protocol == Protocol::icmp) {
    const int type = bytes.size() > 32 ? bytes[32] : 0;
    FUZZ_CHECK(packet.icmp_type == type);
    FUZZ_CHECK(packet.icmp_check_flag == (type == 128 || type == 129 ? 1 : 0));
    FUZZ_CHECK(packet.source_port == 0 && packet.destination_port == 0 && packet.tcp_flags == 0);
  } else {
    FUZZ_CHECK(packet.source_port == u16_at(bytes, 32));
    FUZZ_CHECK(packet.destination_port == u16_at(bytes, 34));
    FUZZ_CHECK(packet.icmp_type == 0 && packet.icmp_check_flag == 0);
    FUZZ_CHECK(packet.tcp_flags == (protocol == Protocol::tcp && bytes.size() > 45 ? bytes[45] : 0));
  }
  // Every unit of a block reads back from its record text, or (a mapped
  // source, never blocked as IPv6) gives none.
  for (const int unit : {48, 64, 100, 128}) {
    const BlockKey key = BlockKey::ipv6(packet.source6, unit);
    FUZZ_CHECK(key.holds(packet.source6));
    const std::optional<BlockKey> back = BlockKey::parse_ipv6(key.text().c_str());
    if (key.ipv6_network().ipv4_mapped())
      FUZZ_CHECK(!back);
    else
      FUZZ_CHECK(back == key);
  }
  return 0;
}
