// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The kernel hold test's judge: reads a configuration through the daemon's own
// loader and prints its port policy as HoldFW reads it (--policy), or judges
// rows of datagrams, one a line on standard input:
//   PROTOCOL SOURCE DESTINATION SOURCE_PORT DESTINATION_PORT FLAGS [ICMP_TYPE]
// (tcp, udp or icmp; FLAGS letters of SARF or "-"; IPv4 or IPv6 addresses, of
// ICMPv6 only echo request and reply judged) with "held" or "free" per row.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "common/layout.h"
#include "gravlok/configuration.h"
#include "gravlok/host_addresses.h"
#include "gravlok/never_judged.h"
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
  // As the daemon hands it to the kernel's hold: what is never judged on
  // this host (its addresses, with "NB auto" its gateways and name servers)
  // spared, as the kernel reports them where the judge runs.
  gvk::PortPolicy policy = config->port_policy;
  gvk::HostAddresses host;
  if (host.open()) {
    host.wait_known(std::chrono::seconds(2));
    host.wait_routes_known(std::chrono::seconds(1));
  }
  gvk::NeverJudged never_judged;
  never_judged.set_host_addresses(&host);
  never_judged.configure(*config, gvk::Layout().resolv_conf);
  policy.spared = never_judged.addresses();
  policy.spared6 = never_judged.addresses6();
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
    int icmp_type = 0;
    in >> icmp_type;
    const auto from = gvk::Ipv4Address::parse(source);
    const auto to = gvk::Ipv4Address::parse(destination);
    const auto from6 = gvk::Ipv6Address::parse(source);
    const auto to6 = gvk::Ipv6Address::parse(destination);
    gvk::Packet p;
    if (from && to) {
      p.source = *from;
      p.destination = *to;
    } else if (from6 && to6) {
      p.ipv6 = true;
      p.source6 = *from6;
      p.destination6 = *to6;
      if (protocol == "icmp" && icmp_type != 128 && icmp_type != 129) {
        std::puts("free");
        continue;
      }
    } else {
      return 2;
    }
    if (protocol != "icmp") {
      p.source_port = source_port;
      p.destination_port = destination_port;
    }
    if (protocol == "tcp") p.tcp_flags = flag_bits(flags);
    std::puts(policy.verdict(p) != gvk::PortRule::none ? "held" : "free");
  }
  return 0;
}
