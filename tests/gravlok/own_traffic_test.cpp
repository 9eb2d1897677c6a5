// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/own_traffic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace gvk {
namespace {

// Attributes as the kernel nests them.
struct Attributes {
  std::vector<uint8_t> bytes;
  void put(uint16_t type, const void* data, size_t length) {
    nlattr a{static_cast<uint16_t>(NLA_HDRLEN + length), type};
    const auto* head = reinterpret_cast<const uint8_t*>(&a);
    bytes.insert(bytes.end(), head, head + sizeof a);
    const auto* body = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), body, body + length);
    bytes.resize(NLA_ALIGN(bytes.size()));
  }
  void nest(uint16_t type, const Attributes& inner) { put(type | NLA_F_NESTED, inner.bytes.data(), inner.bytes.size()); }
};

// A conntrack entry whose original direction runs from one address and port to another.
Attributes entry(const char* from, uint16_t from_port, const char* to, uint16_t to_port, uint8_t protocol) {
  Attributes ip, proto, tuple, top;
  in_addr a{}, b{};
  inet_pton(AF_INET, from, &a);
  inet_pton(AF_INET, to, &b);
  ip.put(CTA_IP_V4_SRC, &a, 4);
  ip.put(CTA_IP_V4_DST, &b, 4);
  const uint16_t sport = htons(from_port), dport = htons(to_port);
  proto.put(CTA_PROTO_NUM, &protocol, 1);
  proto.put(CTA_PROTO_SRC_PORT, &sport, 2);
  proto.put(CTA_PROTO_DST_PORT, &dport, 2);
  tuple.nest(CTA_TUPLE_IP, ip);
  tuple.nest(CTA_TUPLE_PROTO, proto);
  const uint32_t status = 0;
  top.put(CTA_STATUS, &status, 4);  // before the tuple, as any attribute may be
  top.nest(CTA_TUPLE_ORIG, tuple);
  return top;
}

// The kernel finds an entry by either of its directions: only one the host
// opened, towards the datagram's source and port, is a flow of the host.
TEST(OwnTrafficEntry, OnlyAFlowFromTheDestinationToTheSourceIsTheHosts) {
  Packet answer{.source = *Ipv4Address::parse("198.51.100.88"), .destination = *Ipv4Address::parse("192.0.2.10"),
                .source_port = 88, .destination_port = 40088};
  answer.protocol = IPPROTO_UDP;
  struct Row {
    const char* what;
    Attributes attributes;
    bool host_flow;
  };
  const Row rows[] = {
      {"opened by the host", entry("192.0.2.10", 40088, "198.51.100.88", 88, IPPROTO_UDP), true},
      {"opened by the sender (its probe)", entry("198.51.100.88", 88, "192.0.2.10", 40088, IPPROTO_UDP), false},
      {"another port of the host", entry("192.0.2.10", 40089, "198.51.100.88", 88, IPPROTO_UDP), false},
      {"another peer port", entry("192.0.2.10", 40088, "198.51.100.88", 89, IPPROTO_UDP), false},
      {"another protocol", entry("192.0.2.10", 40088, "198.51.100.88", 88, IPPROTO_TCP), false},
      {"no tuple", Attributes{}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(entry_opened_by_host(row.attributes.bytes.data(), row.attributes.bytes.size(), answer), row.host_flow);
  }
  // Cut anywhere, the attributes are never read beyond their end.
  const Attributes whole = entry("192.0.2.10", 40088, "198.51.100.88", 88, IPPROTO_UDP);
  for (size_t length = 0; length < whole.bytes.size(); ++length)
    EXPECT_FALSE(entry_opened_by_host(whole.bytes.data(), length, answer)) << length;
}

}  // namespace
}  // namespace gvk
