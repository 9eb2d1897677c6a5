// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// BlockIP and UnBlockIP: one address, so transactions whose bytes were made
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

int commit(NetfilterSocket& socket, const AddressTransaction& transaction, const Ipv4& address) {
  return socket.commit(transaction.for_address(address), transaction.acknowledged_messages);
}

// 0 when the set asked of holds the address; ENOENT when it does not, or the
// set or its table is missing.
int ask_present(NetfilterSocket& socket, const AddressTransaction& query, const Ipv4& address) {
  return socket.ask(query.for_address(address), [](const nlmsghdr&) {});
}

}  // namespace

// Questions before transactions, and one socket: a refused transaction, or
// one that deletes, makes the kernel wait for its readers (some 15 ms) when
// the socket closes; a question costs nothing of the kind.
int block_ip(int argc, const char* const* argv) {
  const std::optional<Ipv4> address = one_address(argc, argv);
  if (!address) return usage("BlockIP ADDRESS (one dotted-quad IPv4 address)");
  return guarded("BlockIP", [&] {
    NetfilterSocket socket;
    const bool whole = drop_rules_in_place(socket, rules_query().bytes);
    // Already blocked: it keeps its time (a stored block renewed at start-up
    // must not outlive its record), in a table made whole where it is not.
    if (ask_present(socket, query_transaction(), *address) == 0) {
      const int error = whole ? 0 : commit(socket, table_transaction(), *address);
      return error == 0 ? kDone : refused("BlockIP", error);
    }
    int error = commit(socket, whole ? add_transaction() : block_transaction(), *address);
    // Without the table or its set: made, with the address.
    if (error == ENOENT) error = commit(socket, block_transaction(), *address);
    // Added meanwhile by another: blocked all the same.
    return error == 0 || error == EEXIST ? kDone : refused("BlockIP", error);
  });
}

int unblock_ip(int argc, const char* const* argv) {
  const std::optional<Ipv4> address = one_address(argc, argv);
  if (!address) return usage("UnBlockIP ADDRESS (one dotted-quad IPv4 address)");
  return guarded("UnBlockIP", [&] {
    NetfilterSocket socket;
    int error = ask_present(socket, query_transaction(), *address);
    if (error == 0) error = commit(socket, unblock_transaction(), *address);
    // Not in the set, or no set or table: nothing to lift.
    if (error != 0 && error != ENOENT) return refused("UnBlockIP", error);
    // A source lifted early (by the administrator) may still be in the
    // kernel's short hold; without the hold's table there is none.
    error = ask_present(socket, held_query_transaction(), *address);
    if (error == 0) error = commit(socket, release_transaction(), *address);
    return error == 0 || error == ENOENT ? kDone : refused("UnBlockIP", error);
  });
}

}  // namespace gvk::firewall
