// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/transactions.h"

#include <algorithm>

// Made by the build: kBlockBytes, kBlockAddressOffsets, kBlockAcknowledged
// and the same for Add, Query, HeldQuery, Unblock, Release, Table and
// RulesQuery.
#include "generated/firewall/transaction_bytes.inc"

namespace gvk::firewall {

// Turns a stored transaction into one ready for a given address. The four accessors below each
// hand out a shared constant template whose spans view the generated arrays, and this method
// patches a fresh copy, so one template serves any number of addresses.
std::vector<uint8_t> AddressTransaction::for_address(const Ipv4& address) const {
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  // Nothing is bounds-checked here: each offset must leave room for the whole address, so 40
  // overwrites bytes 40 to 43.
  for (const size_t at : address_offsets) std::copy(address.begin(), address.end(), out.begin() + static_cast<long>(at));
  return out;
}

namespace {
#define GVK_STORED(Name) AddressTransaction{k##Name##Bytes, k##Name##AddressOffsets, k##Name##Acknowledged}
constexpr AddressTransaction kBlock = GVK_STORED(Block), kAdd = GVK_STORED(Add), kQuery = GVK_STORED(Query),
                             kHeldQuery = GVK_STORED(HeldQuery), kUnblock = GVK_STORED(Unblock),
                             kRelease = GVK_STORED(Release), kTable = GVK_STORED(Table),
                             kRulesQuery = GVK_STORED(RulesQuery);
#undef GVK_STORED
}  // namespace

const AddressTransaction& block_transaction() { return kBlock; }
const AddressTransaction& add_transaction() { return kAdd; }
const AddressTransaction& query_transaction() { return kQuery; }
const AddressTransaction& held_query_transaction() { return kHeldQuery; }
const AddressTransaction& unblock_transaction() { return kUnblock; }
const AddressTransaction& release_transaction() { return kRelease; }
const AddressTransaction& table_transaction() { return kTable; }
const AddressTransaction& rules_query() { return kRulesQuery; }

}  // namespace gvk::firewall
