// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The kernel hold test's judge: reads a configuration through the daemon's own
// loader and prints its port policy as HoldFW reads it (--policy), or judges
// rows of datagrams, one a line on standard input:
//   PROTOCOL SOURCE DESTINATION SOURCE_PORT DESTINATION_PORT FLAGS
// (tcp, udp or icmp; FLAGS letters of SARF or "-") with "held" or "free" per row.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "gravlok/configuration.h"
#include "gravlok/port_policy.h"

namespace {

uint8_t flag_bits(const std::string& letters) {
  uint8_t bits = 0;
  for (const char c : letters) {
    if (c == 'F') bits |= 0x01;
    if (c == 'S') bits |= gvk::kTcpSyn;
    if (c == 'R') bits |= gvk::kTcpRst;
    if (c == 'A') bits |= gvk::kTcpAck;
  }
  return bits;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "--policy" && mode != "--judge") {
    std::fprintf(stderr, "usage: %s --policy|--judge CONFIGURATION\n", argv[0]);
    return 2;
  }
  const auto config = std::make_unique<gvk::Configuration>();
  if (!gvk::load_configuration(*config, argv[2])) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 1;
  }
  const gvk::PortPolicy& policy = config->port_policy;
  if (mode == "--policy") {
    std::fputs(policy.serialize().c_str(), stdout);
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string protocol, source, destination, flags;
    int source_port = 0, destination_port = 0;
    if (!(in >> protocol >> source >> destination >> source_port >> destination_port >> flags)) {
      std::fprintf(stderr, "%s: cannot read row: %s\n", argv[0], line.c_str());
      return 2;
    }
    const auto from = gvk::Ipv4Address::parse(source);
    const auto to = gvk::Ipv4Address::parse(destination);
    if (!from || !to) return 2;
    gvk::Packet p{.source = *from, .destination = *to};
    if (protocol != "icmp") {
      p.source_port = source_port;
      p.destination_port = destination_port;
    }
    if (protocol == "tcp") p.tcp_flags = flag_bits(flags);
    std::puts(policy.verdict(p) != gvk::PortRule::none ? "held" : "free");
  }
  return 0;
}
