// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/transactions.h"

#include <algorithm>

// Made by the build: kBlockBytes, kBlockAddressOffsets, kBlockAcknowledged
// and the same for Add, Query, HeldQuery, Unblock and Release.
#include "generated/firewall/transaction_bytes.inc"

namespace gvk::firewall {

std::vector<uint8_t> AddressTransaction::for_address(const Ipv4& address) const {
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  for (const size_t at : address_offsets) std::copy(address.begin(), address.end(), out.begin() + static_cast<long>(at));
  return out;
}

const AddressTransaction& block_transaction() {
  static const AddressTransaction transaction{kBlockBytes, kBlockAddressOffsets, kBlockAcknowledged};
  return transaction;
}

const AddressTransaction& add_transaction() {
  static const AddressTransaction transaction{kAddBytes, kAddAddressOffsets, kAddAcknowledged};
  return transaction;
}

const AddressTransaction& query_transaction() {
  static const AddressTransaction transaction{kQueryBytes, kQueryAddressOffsets, kQueryAcknowledged};
  return transaction;
}

const AddressTransaction& held_query_transaction() {
  static const AddressTransaction transaction{kHeldQueryBytes, kHeldQueryAddressOffsets, kHeldQueryAcknowledged};
  return transaction;
}

const AddressTransaction& unblock_transaction() {
  static const AddressTransaction transaction{kUnblockBytes, kUnblockAddressOffsets, kUnblockAcknowledged};
  return transaction;
}

const AddressTransaction& release_transaction() {
  static const AddressTransaction transaction{kReleaseBytes, kReleaseAddressOffsets, kReleaseAcknowledged};
  return transaction;
}

}  // namespace gvk::firewall
