// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// BlockIP6 and UnBlockIP6: one IPv6 key, an interval of the IPv6 set. Unlike
// an IPv4 address a key's transaction differs in its length too (and a key
// that runs to the last address has no end), so it is made by libnftnl at
// run time, as InitFW's is.
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "firewall/command_support.h"
#include "firewall/commands.h"
#include "firewall/netfilter_socket.h"
#include "firewall/nftnl_owned.h"
#include "firewall/ruleset.h"
#include "firewall/table_state.h"

namespace gvk::firewall {

namespace {

std::optional<Ipv6Prefix> one_key(int argc, const char* const* argv) {
  if (argc != 2) return std::nullopt;
  return parse_ipv6_prefix(argv[1]);
}

int commit(NetfilterSocket& socket, Batch batch) {
  const std::span<const char> bytes = batch.finish();
  return socket.commit({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, batch.acknowledged_messages());
}

// The hold's IPv6 set holds single sources; those inside the key are found
// by a dump of the set, which is missing (ENOENT) where there is no hold.
int held_inside(NetfilterSocket& socket, const Ipv6Prefix& prefix, std::vector<Ipv6>& held) {
  const Set filter(checked(nftnl_set_alloc()));
  nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, kHoldTableName);
  nftnl_set_set_str(filter.get(), NFTNL_SET_NAME, kHeld6SetName);
  const std::vector<uint8_t> ask = request(NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP,
                                           [&](nlmsghdr* m) { nftnl_set_elems_nlmsg_build_payload(m, filter.get()); });
  return socket.ask(ask, [&](const nlmsghdr& answer) {
    for_each_element(answer, [&](nftnl_set_elem* e) {
      uint32_t length = 0;
      const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
      if (key == nullptr || length != sizeof(Ipv6)) return;
      Ipv6 address;
      std::memcpy(address.data(), key, address.size());
      if (prefix.contains(address)) held.push_back(address);
    });
  });
}

// A source lifted early may still be in the kernel's short hold. Without the
// hold, or with the source gone from it meanwhile, there is nothing to do.
int release(const Ipv6Prefix& prefix) {
  constexpr int kAttempts = 4;
  int error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NetfilterSocket socket;
    std::vector<Ipv6> held;
    error = held_inside(socket, prefix, held);
    if (error == ENOENT) return 0;
    if (error == EINTR) continue;
    if (error != 0 || held.empty()) return error;
    Batch batch;
    batch.release_from_hold6(held);
    error = commit(socket, std::move(batch));
    if (error != ENOENT) return error;  // ENOENT: one expired between the dump and the removal
  }
  return error == ENOENT ? 0 : error;
}

// The key of the interval that starts at start, as the set holds it.
std::optional<Ipv6Prefix> key_starting_at(const TableFound& table, const Ipv6& start) {
  const auto end = table.ends6.upper_bound(start);
  for (unsigned length = kShortestIpv6Prefix; length <= 128; ++length) {
    const Ipv6Prefix key{start, static_cast<uint8_t>(length)};
    if (parse_ipv6_prefix(ipv6_prefix_text(key)) != key) continue;  // host bits set
    const std::optional<Ipv6> key_end = key.end();
    if (key_end ? end != table.ends6.end() && *end == *key_end : end == table.ends6.end()) return key;
  }
  return std::nullopt;
}

// Whether one interval of the set holds the whole key: asked of the key's
// last address, the kernel answers with the start of the interval holding it
// (or ENOENT), and an interval that holds the last address and starts at the
// key's first holds all between. The key, or a wider one from the same
// start, is blocked already.
bool covered(NetfilterSocket& socket, const Ipv6Prefix& prefix) {
  bool starts_with_key = false;
  const int error = socket.ask(element6_query(prefix.last(), false), [&](const nlmsghdr& answer) {
    for_each_element(answer, [&](nftnl_set_elem* e) {
      uint32_t length = 0;
      const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
      starts_with_key = starts_with_key ||
                        (key != nullptr && length == prefix.address.size() &&
                         std::memcmp(key, prefix.address.data(), length) == 0);
    });
  });
  return error == 0 && starts_with_key;
}

// The kernel refused the key as one that overlaps the set's intervals. A key
// in the set, or inside one there, is blocked already and keeps its time; a
// key around narrower ones takes their place, in one transaction.
int block_overlapping(NetfilterSocket& socket, const Ipv6Prefix& prefix) {
  TableFound table;
  uint32_t generation = 0;
  int error = read_table(socket, table, generation);
  if (error != 0) return error;
  std::vector<Element6> narrower;
  for (auto it = table.starts6.lower_bound(prefix.address); it != table.starts6.end(); ++it) {
    if (!prefix.contains(it->first)) break;
    const std::optional<Ipv6Prefix> key = key_starting_at(table, it->first);
    if (!key) return EEXIST;  // an interval not made here: left alone
    if (*key == prefix) return 0;
    narrower.push_back({*key});
  }
  if (narrower.empty()) return 0;  // inside a wider key
  const Element6 wider{prefix};
  Batch batch(generation);
  batch.declare_table();
  batch.delete_elements(narrower);
  batch.add_new_elements({&wider, 1});
  return commit(socket, std::move(batch));
}

}  // namespace

int block_ip6(int argc, const char* const* argv) {
  const std::optional<Ipv6Prefix> prefix = one_key(argc, argv);
  if (!prefix) return usage("BlockIP6 ADDR/LEN (one IPv6 network address as inet_ntop writes it, LEN 48 to 128)");
  return guarded("BlockIP6", [&] {
    constexpr int kAttempts = 4;
    int error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // As BlockIP: questions first, then the key alone, and the table made
      // only where it is missing.
      NetfilterSocket socket;
      const bool whole = drop_rules_in_place(socket, chain_rules_query());
      if (covered(socket, *prefix)) {
        error = whole ? 0 : commit(socket, table_batch());
        break;
      }
      error = commit(socket, whole ? add_batch6(*prefix) : block_batch6(*prefix));
      if (error == ENOENT) error = commit(socket, block_batch6(*prefix));
      if (error == EEXIST) error = block_overlapping(socket, *prefix);
      // ERESTART, EINTR: the set changed while it was read.
      if (error != ERESTART && error != EINTR) break;
    }
    return error == 0 ? kDone : refused("BlockIP6", error);
  });
}

int unblock_ip6(int argc, const char* const* argv) {
  const std::optional<Ipv6Prefix> prefix = one_key(argc, argv);
  if (!prefix) return usage("UnBlockIP6 ADDR/LEN (one IPv6 network address as inet_ntop writes it, LEN 48 to 128)");
  return guarded("UnBlockIP6", [&] {
    NetfilterSocket socket;
    const int error = commit(socket, unblock_batch6(*prefix));
    // Without the table or its set there is nothing to lift.
    if (error != 0 && error != ENOENT) return refused("UnBlockIP6", error);
    const int held = release(*prefix);
    return held == 0 ? kDone : refused("UnBlockIP6", held);
  });
}

}  // namespace gvk::firewall
