// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// BlockIP and UnBlockIP: one address, so a transaction whose bytes were made
// by libnftnl when the programs were built (see transactions.h); the
// programs link nothing but the C and C++ runtimes, statically, and start
// in a fraction of the time a shared library would add.
#include <cerrno>

#include "firewall/command_support.h"
#include "firewall/commands.h"
#include "firewall/netfilter_socket.h"
#include "firewall/transactions.h"

namespace gvk::firewall {

namespace {

std::optional<Ipv4> one_address(int argc, const char* const* argv) {
  if (argc != 2) return std::nullopt;
  return parse_dotted_quad(argv[1]);
}

int commit(const AddressTransaction& transaction, const Ipv4& address) {
  const std::vector<uint8_t> bytes = transaction.for_address(address);
  NetfilterSocket socket;
  return socket.commit(bytes, transaction.acknowledged_messages);
}

}  // namespace

int block_ip(int argc, const char* const* argv) {
  const std::optional<Ipv4> address = one_address(argc, argv);
  if (!address) return usage("BlockIP ADDRESS (one dotted-quad IPv4 address)");
  return guarded("BlockIP", [&] {
    int error = commit(block_transaction(), *address);
    // Already blocked: it keeps its time (a stored block renewed at start-up
    // must not outlive its record), and only the table is made whole.
    if (error == EEXIST) error = commit(declare_transaction(), *address);
    return error == 0 ? kDone : refused("BlockIP", error);
  });
}

int unblock_ip(int argc, const char* const* argv) {
  const std::optional<Ipv4> address = one_address(argc, argv);
  if (!address) return usage("UnBlockIP ADDRESS (one dotted-quad IPv4 address)");
  return guarded("UnBlockIP", [&] {
    const int error = commit(unblock_transaction(), *address);
    // Without the table or its set there is nothing to lift.
    if (error != 0 && error != ENOENT) return refused("UnBlockIP", error);
    // A source lifted early (by the administrator) may still be in the
    // kernel's short hold; without the hold's table there is none.
    const int held = commit(release_transaction(), *address);
    return held == 0 || held == ENOENT ? kDone : refused("UnBlockIP", held);
  });
}

}  // namespace gvk::firewall
