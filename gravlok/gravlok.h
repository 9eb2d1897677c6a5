// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Types shared by the parts of the packet-watch daemon: the TimedAddress record
// of the blacklist and resolver state files, and the configuration tables.
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/address.h"
#include "gravlok/port_policy.h"

namespace gvk {

// 20-byte record: a DottedQuad and the seconds still to run, little-endian.
struct TimedAddress {
  char address[kDottedQuadSize];
  int32_t seconds_left;
};
static_assert(sizeof(TimedAddress) == 20);
static_assert(std::is_trivially_copyable_v<TimedAddress>);
static_assert(std::endian::native == std::endian::little, "record files are little-endian");

// 48-byte record of the IPv6 files: the key's text "ADDR/LEN" and the
// seconds still to run, little-endian, as the IPv4 record.
struct TimedAddress6 {
  char address[kKeyTextSize];
  int32_t seconds_left;
};
static_assert(sizeof(TimedAddress6) == 48);
static_assert(std::is_trivially_copyable_v<TimedAddress6>);

constexpr int kMaxHostPatterns = 65536;
constexpr int kDefaultIpv6Unit = 64;
constexpr int kPatternSize = 64;

using HostPattern = char[kPatternSize];

struct AllowedPortHost {
  int32_t port;
  char pattern[kPatternSize];
};

// The FLEET* lines: the link to the other members of a fleet, off while no
// FLEET or FLEETSENTINEL line names an engine. Values are kept as written;
// the daemon turns them into the link's settings.
struct FleetConfiguration {
  std::vector<std::string> engines;    // FLEET ADDRESS:PORT, tried in turn
  std::vector<std::string> sentinels;  // FLEETSENTINEL ADDRESS:PORT
  std::string master_name = "gravlok";  // FLEETMASTER
  std::string host;                      // FLEETHOST: this host's name, its engine user
  std::vector<std::pair<std::string, std::string>> members;  // FLEETMEMBER NAME ADDRESS
  int quorum = 1;                // FLEETQUORUM
  std::vector<std::string> share;  // FLEETSHARE: the rule classes published; empty: all
  int rate = 600;                // FLEETRATE: new reports a minute per member
  int cap = 10000;               // FLEETCAP: applied blocks per member
  long max_seconds = 7200;       // FLEETMAXTIME
  // TLS to the engine and the Sentinels: FLEETCA, FLEETCERT, FLEETKEY (paths)
  // and FLEETTLSNAME (the name in the engine's certificate). A line of them
  // that cannot be read sets tls_invalid: the link then stays off rather
  // than speak in the clear.
  std::string tls_ca, tls_certificate, tls_key, tls_name;
  bool tls_invalid = false;
  [[nodiscard]] bool tls_wanted() const {
    return tls_invalid || !tls_ca.empty() || !tls_certificate.empty() || !tls_key.empty() || !tls_name.empty();
  }
  [[nodiscard]] bool on() const { return !engines.empty() || !sentinels.empty(); }
  friend bool operator==(const FleetConfiguration&, const FleetConfiguration&) = default;
};

// The tables that the configuration file fills and the rules read. Each entry
// of a port table is 'Y' (marked) or 'N'. The pattern lists have their full
// capacity from the start but are never touched beyond their counts, so an
// unused table costs no resident memory.
struct Configuration {
  Configuration();
  void reset();  // every port 'N', every list empty

  std::array<char, kPortCount> blocked_dst_ports;
  std::array<char, kPortCount> trusted_src_ports;
  // The "MA" lines as written, and the address each names (none for a text
  // that is not a canonical address, which then matches no packet).
  char my_addresses[kMaxMyAddresses][kKeyTextSize];
  std::optional<Ipv4Address> my_address_values[kMaxMyAddresses];
  // An "MA" line of an IPv6 address (a /128) or network.
  std::optional<Ipv6Prefix> my_address6_values[kMaxMyAddresses];
  int my_address_count = 0;
  std::unique_ptr<HostPattern[]> icmp_hosts;
  int icmp_host_count = 0;
  std::unique_ptr<HostPattern[]> banned_hosts;
  int banned_host_count = 0;
  std::unique_ptr<AllowedPortHost[]> allowed_port_hosts;
  int allowed_port_host_count = 0;
  // The "NB" networks. After a load they are disjoint, sorted and merged where
  // they touch, so one binary search answers whatever their number.
  std::array<AddressRange, kMaxNeverBlock> never_block;
  int never_block_count = 0;
  // The IPv6 "NB" networks, sorted after a load (they count against the same limit).
  std::array<Ipv6Prefix, kMaxNeverBlock> never_block6;
  int never_block6_count = 0;
  // "U6 N": an IPv6 offender is blocked by its /N network (48..128).
  int ipv6_unit = kDefaultIpv6Unit;
  // "RA on": a TCP segment with the ACK flag is a reply to a connection of
  // this host, which the high-port rule does not judge.
  bool replies_allowed = false;
  // "RA flows": "RA on", and the high-port rule asks the kernel's connection
  // tracking whether a datagram it would block answers a flow of the host.
  bool replies_flows = false;
  // "AP auto": a high port that a socket of the host listens on is exempt
  // from the high-port rule, as if an "AP" line named it.
  bool allowed_ports_auto = false;
  // "KH on": the kernel holds a source at the first datagram that the port
  // rules judge, until the daemon's block takes over. Off unless written.
  bool kernel_hold = false;
  // The port rules of the tables above, as one value; a load sets it from
  // them once the whole file is read.
  PortPolicy port_policy;

  // The fleet's engines, Sentinels and members, never judged: a table of
  // their own, sorted, so that no number of "NB" lines crowds them out.
  std::vector<Ipv4Address> fleet_addresses;
  std::vector<Ipv6Address> fleet_addresses6;
  // "NB auto": the host's default gateways and name servers are never
  // judged either, as they change.
  bool never_block_auto = false;

  // "MA auto": the addresses of the host's interfaces count as its own too,
  // as they change (loopback ones never do).
  bool my_addresses_auto = false;
  // "WO on": every rule judges, each verdict is told and listed, none blocks.
  bool watch_only = false;
  // A "WO" line was read, on or off: only then does the activity log tell the
  // mode, and the high ports listened on that blocking would close.
  bool watch_only_given = false;
  FleetConfiguration fleet;
  // "METRICS [DIR]": the metrics, for Prometheus's node exporter, are written
  // every 15 s into DIR (none: Layout::metrics_directory). Off unless written.
  bool metrics = false;
  std::string metrics_directory;

  [[nodiscard]] bool never_blocked(Ipv4Address address) const;
};

}  // namespace gvk
