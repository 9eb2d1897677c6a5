// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The datagram decoder as the capture calls it: one protocol byte, then the
// bytes a raw socket returned (any length, any header length field). Each
// field is checked against a plain reading of the bytes, and a decode into a
// packet left dirty by an earlier one must show nothing of it.
#include <algorithm>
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
  // An exact-size copy, so a read past the end is the sanitizer's finding.
  const std::vector<uint8_t> bytes(data + 1, data + size);

  Packet packet;
  packet.source_port = packet.destination_port = packet.icmp_type = packet.icmp_check_flag = 0x5a5a;
  const bool decoded = decode_datagram(protocol, bytes.data(), bytes.size(), packet);
  FUZZ_CHECK(decoded == (bytes.size() >= 20));
  if (!decoded) return 0;

  const auto address_at = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  FUZZ_CHECK(packet.source.host_order() == address_at(12));
  FUZZ_CHECK(packet.destination.host_order() == address_at(16));

  const size_t header = std::max<size_t>(20, static_cast<size_t>(bytes[0] & 0x0f) * 4);
  if (protocol == Protocol::icmp) {
    const int type = header < bytes.size() ? bytes[header] : 0;
    FUZZ_CHECK(packet.icmp_type == type);
    FUZZ_CHECK(packet.icmp_check_flag == (type == 3 || type == 4 || type == 11 || type == 12 ? 0 : 1));
    FUZZ_CHECK(packet.source_port == 0 && packet.destination_port == 0);
  } else {
    FUZZ_CHECK(packet.source_port == u16_at(bytes, header));
    FUZZ_CHECK(packet.destination_port == u16_at(bytes, header + 2));
    FUZZ_CHECK(packet.icmp_type == 0 && packet.icmp_check_flag == 0);
  }
  // The text form, as the logs and commands use it, is a canonical address.
  FUZZ_CHECK(Ipv4Address::parse(packet.source.text().c_str()) == packet.source);
  return 0;
}
