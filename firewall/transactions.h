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

const AddressTransaction& block_transaction();
const AddressTransaction& unblock_transaction();
// UnBlockIP's second: the address out of the kernel's short hold.
const AddressTransaction& release_transaction();
// BlockIP's for an address already in the set: the table made whole, the
// address (which has no place in it) left with the time it has.
const AddressTransaction& declare_transaction();

}  // namespace gvk::firewall
