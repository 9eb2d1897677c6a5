// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// BlockIP's and UnBlockIP's transactions as bytes. They differ from one
// address to the next only in the address's four bytes, so the build runs
// libnftnl once (gravlok-firewall-transactions, over block_batch and
// unblock_batch of ruleset.h) and stores the bytes with the places of the
// address; the programs put their address there and send. Their tests check
// the bytes against what libnftnl makes at run time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "firewall/dotted_quad.h"

namespace gvk::firewall {

struct AddressTransaction {
  std::span<const uint8_t> bytes;
  std::span<const size_t> address_offsets;
  size_t acknowledged_messages;

  [[nodiscard]] std::vector<uint8_t> for_address(const Ipv4& address) const;
};

// See block_batch, add_batch and element_query of ruleset.h.
const AddressTransaction& block_transaction();
const AddressTransaction& add_transaction();
const AddressTransaction& query_transaction();
// The same question of the kernel's short hold.
const AddressTransaction& held_query_transaction();
const AddressTransaction& unblock_transaction();
const AddressTransaction& release_transaction();
// Those of table_batch and chain_rules_query, with no address in them.
const AddressTransaction& table_transaction();
const AddressTransaction& rules_query();

}  // namespace gvk::firewall
