// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/host_addresses.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/addresses.h"
#include "support/netlink_feed.h"

namespace gvk {
namespace {

using test::ip;
using test::NetlinkFeed;

// Checks how the host's own addresses are learnt and kept up to date over netlink. Messages queued
// on the feed reach HostAddresses once send_all delivers them and read_changes takes them in. The
// order at the start matters: the link dump comes first, since it tells which interface is
// loopback, and the address dump is asked for after it. From then on single messages change what
// own, own6 and is_local answer.
std::vector<Ipv4Address> ips(std::initializer_list<const char*> texts) {
  std::vector<Ipv4Address> out;
  for (const char* t : texts) out.push_back(ip(t));
  return out;
}

TEST(HostAddresses, AsksForLinksThenAddressesAndFollowsTheirChanges) {
  NetlinkFeed feed;
  HostAddresses host;
  host.attach(feed.daemon_end());
  EXPECT_EQ(feed.request(), RTM_GETLINK);
  // Attaching asks for the links first; known() turns true once the address dump has been read to
  // its end.
  EXPECT_FALSE(host.known());

  feed.link(RTM_NEWLINK, 1, true);
  feed.link(RTM_NEWLINK, 2, false);
  feed.done();
  feed.send_all();
  host.read_changes();
  EXPECT_EQ(feed.request(), RTM_GETADDR) << "addresses are asked for once the links are known";
  EXPECT_TRUE(host.is_loopback_interface(1));
  EXPECT_FALSE(host.is_loopback_interface(2));

  feed.address(RTM_NEWADDR, 1, "127.0.0.1", RT_SCOPE_HOST);
  feed.address(RTM_NEWADDR, 2, "192.0.2.20");
  feed.address(RTM_NEWADDR, 2, "10.0.0.5");
  feed.done();
  feed.send_all();
  EXPECT_TRUE(host.read_changes());
  EXPECT_TRUE(host.known());
  EXPECT_EQ(host.own(), ips({"10.0.0.5", "192.0.2.20"}));

  struct Step {
    const char* what;
    uint16_t type;
    int ifindex;
    const char* address;
    std::vector<Ipv4Address> own;
  };
  // The steps share one host, so each expected list also carries the result of the steps before
  // it. Moving a row means working the lists out again.
  const Step steps[] = {
      {"an address added", RTM_NEWADDR, 2, "198.51.100.1", ips({"10.0.0.5", "192.0.2.20", "198.51.100.1"})},
      {"an address removed", RTM_DELADDR, 2, "10.0.0.5", ips({"192.0.2.20", "198.51.100.1"})},
      {"an address on loopback is never own", RTM_NEWADDR, 1, "192.0.2.99", ips({"192.0.2.20", "198.51.100.1"})},
      {"nor is 127.0.0.0/8 anywhere", RTM_NEWADDR, 2, "127.0.0.2", ips({"192.0.2.20", "198.51.100.1"})},
      {"the same address twice is once", RTM_NEWADDR, 2, "192.0.2.20", ips({"192.0.2.20", "198.51.100.1"})},
      {"a removal of what is not there", RTM_DELADDR, 2, "203.0.113.1", ips({"192.0.2.20", "198.51.100.1"})},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    feed.address(s.type, s.ifindex, s.address);
    feed.send_all();
    host.read_changes();
    EXPECT_EQ(host.own(), s.own);
  }
  for (const char* local : {"127.0.0.1", "127.9.9.9", "192.0.2.99", "192.0.2.20"})
    EXPECT_TRUE(host.is_local(ip(local))) << local;
  EXPECT_FALSE(host.is_local(ip("10.0.0.5"))) << "removed";
  EXPECT_FALSE(host.is_own(ip("192.0.2.99")));

  // An interface that goes takes its addresses with it.
  feed.link(RTM_DELLINK, 2, false);
  feed.send_all();
  EXPECT_TRUE(host.read_changes());
  EXPECT_TRUE(host.own().empty());
  // This address was added on interface 1, so the removal of interface 2 leaves it local.
  EXPECT_TRUE(host.is_local(ip("192.0.2.99")));
}

TEST(HostAddresses, DamagedMessagesChangeNothing) {
  NetlinkFeed feed;
  HostAddresses host;
  host.attach(feed.daemon_end());
  test::answer_dumps(feed, {"192.0.2.20"});
  host.read_changes();
  ASSERT_EQ(host.own(), ips({"192.0.2.20"}));
  // An empty buffer, one shorter than a header, a header whose length field of all ones claims far
  // more than its 16 bytes, and one whose length of zero is less than the header itself.
  const std::vector<std::vector<uint8_t>> damaged = {
      {}, {1, 2, 3}, std::vector<uint8_t>(16, 0xff), std::vector<uint8_t>(sizeof(nlmsghdr) + 2, 0)};
  for (const auto& bytes : damaged) {
    EXPECT_FALSE(host.apply_messages(bytes.data(), bytes.size()));
    EXPECT_EQ(host.own(), ips({"192.0.2.20"}));
  }
}

TEST(HostAddresses, FollowsIpv6AddressesBesideTheIpv4Ones) {
  NetlinkFeed feed;
  HostAddresses host;
  host.attach(feed.daemon_end());
  feed.link(RTM_NEWLINK, 1, true);
  feed.link(RTM_NEWLINK, 2, false);
  feed.done();
  feed.send_all();
  host.read_changes();
  feed.address6(RTM_NEWADDR, 1, "::1", RT_SCOPE_HOST);
  feed.address6(RTM_NEWADDR, 2, "2001:db8::10");
  feed.address6(RTM_NEWADDR, 2, "fe80::10", RT_SCOPE_LINK);
  feed.address(RTM_NEWADDR, 2, "192.0.2.20");
  feed.done();
  feed.send_all();
  host.read_changes();
  ASSERT_TRUE(host.known());
  EXPECT_EQ(host.own(), ips({"192.0.2.20"}));
  const auto v6 = [](const char* t) { return *Ipv6Address::parse(t); };
  // A link-local address is own just like a global one, while ::1 on the loopback interface is
  // local without being own.
  EXPECT_EQ(host.own6(), (std::vector<Ipv6Address>{v6("2001:db8::10"), v6("fe80::10")}));
  EXPECT_TRUE(host.is_local(v6("::1")));
  EXPECT_FALSE(host.is_own(v6("::1")));
  EXPECT_TRUE(host.is_local(v6("2001:db8::10")));
  EXPECT_FALSE(host.is_local(v6("2001:db8::11")));

  feed.address6(RTM_DELADDR, 2, "2001:db8::10");
  feed.send_all();
  host.read_changes();
  EXPECT_FALSE(host.is_own(v6("2001:db8::10")));
  EXPECT_EQ(host.own(), ips({"192.0.2.20"}));  // the IPv4 address stays: the same interface, another family
}

}  // namespace
}  // namespace gvk
