// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-hold-reload: how long a reload of the kernel hold takes with
// the largest tables, in a network namespace of its own (the host's packet
// filter is never touched; run as root). Each row is the work of one HoldFW
// run after it has read the policy: the tables compiled, the transaction
// built and committed, acknowledged by the kernel. Reloads alternate between
// two policies that differ in one port, so that every reload changes the
// tables. The process start of HoldFW itself is not in the figures.
//
//   --runs N   reloads per row (20)
//
// One line per row: "hold ROW: load MS, reload median MS, worst MS (N runs)",
// in place (what HoldFW does) and anew (the table dropped and made again:
// what it did before, and still does for a table of another shape).
#include <sched.h>

#include <cinttypes>

#include "bench/bench_support.h"
#include "firewall/hold_ruleset.h"
#include "firewall/netfilter_socket.h"

namespace gvk::bench {
namespace {

using firewall::HoldLoad;

struct Row {
  const char* name;
  PortPolicy policy;
};

PortPolicy with_addresses(PortPolicy p) {
  p.kernel_hold = true;
  for (int i = 0; i < kMaxMyAddresses; ++i)
    p.own_addresses[static_cast<size_t>(p.own_address_count++)] = Ipv4Address::from_host_order(0xC0000200u + 10 + i);
  // 1,024 networks, apart: 10.0.0.0/24, 10.0.2.0/24, ...
  for (int i = 0; i < kMaxNeverBlock; ++i) {
    const uint32_t first = 0x0A000000u + (static_cast<uint32_t>(i) << 9);
    p.never_block[static_cast<size_t>(p.never_block_count++)] = {first, first + 255};
  }
  return p;
}

std::vector<Row> rows() {
  std::vector<Row> all;
  PortPolicy every;
  every.blocked_dst_ports.set();
  every.trusted_src_ports.set();
  for (int port = 1; port < kPortCount; ++port) every.allowed_ports.set(static_cast<size_t>(port));
  every.replies_allowed = true;
  all.push_back({"every port, 1024 NB, 32 MA", with_addresses(every)});

  // The most runs of ports the hold takes, in each of the three lists.
  PortPolicy most;
  for (int run = 0; run < kMaxHoldPortRuns; ++run) {
    most.blocked_dst_ports.set(static_cast<size_t>(2 * run));
    most.trusted_src_ports.set(static_cast<size_t>(2 * run + 1));
    most.allowed_ports.set(static_cast<size_t>(kHighPortFloor + 2 + 2 * run));
  }
  most.replies_allowed = true;
  all.push_back({"512 port runs (the most) in BP, SP and AP each, 1024 NB, 32 MA", with_addresses(most)});

  PortPolicy open;
  open.kernel_hold = true;
  open.blocked_dst_ports.set(23);
  open.never_block[0] = {0, UINT32_MAX};
  open.never_block_count = 1;
  all.push_back({"no MA address, NB 0.0.0.0/0", open});

  // Every other port: beyond what the hold takes, refused before any change.
  PortPolicy alternate = every;
  alternate.blocked_dst_ports.reset();
  for (int port = 0; port < kPortCount; port += 2) alternate.blocked_dst_ports.set(static_cast<size_t>(port));
  all.push_back({"every other port in BP", with_addresses(alternate)});
  return all;
}

double load_ms(const PortPolicy& policy, HoldLoad load) {
  const int64_t start = now_ns();
  const firewall::HoldTransaction t = firewall::hold_transaction(policy, load);
  firewall::NetfilterSocket socket;
  const int error = socket.commit({reinterpret_cast<const uint8_t*>(t.bytes.data()), t.bytes.size()},
                                  t.acknowledged_messages);
  const int64_t end = now_ns();
  if (error != 0) throw std::runtime_error(std::string("the packet filter refused the hold: ") + std::strerror(error));
  return static_cast<double>(end - start) / 1e6;
}

void measure(const Row& row, HoldLoad load, int runs) {
  PortPolicy off;
  load_ms(off, HoldLoad::anew);  // no table
  const double first = load_ms(row.policy, load);
  PortPolicy other = row.policy;
  other.blocked_dst_ports.flip(8080);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(load_ms(i % 2 == 0 ? other : row.policy, load));
  std::sort(times.begin(), times.end());
  std::printf("hold %s, %s: load %.1f ms, reload median %.1f ms, worst %.1f ms (%d runs)\n", row.name,
              load == HoldLoad::in_place ? "in place" : "anew", first, times[times.size() / 2], times.back(), runs);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const Options options(argc, argv);
  const int runs = static_cast<int>(options.number("runs", 20));
  if (runs < 1) throw std::invalid_argument("--runs must be 1 or more");
  if (unshare(CLONE_NEWNET) != 0)
    throw std::runtime_error(std::string("cannot make a network namespace (run as root): ") + std::strerror(errno));
  for (const Row& row : rows()) {
    if (const std::string why = row.policy.hold_refusal(); !why.empty()) {
      std::printf("hold %s: refused: %s\n", row.name, why.c_str());
      continue;
    }
    measure(row, HoldLoad::in_place, runs);
    measure(row, HoldLoad::anew, runs);
  }
  return 0;
}

}  // namespace
}  // namespace gvk::bench

int main(int argc, char** argv) {
  try {
    return gvk::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gravlok-bench-hold-reload: %s\n", e.what());
    return 1;
  }
}
