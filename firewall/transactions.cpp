// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/transactions.h"

#include <algorithm>

// Made by the build: kBlockBytes, kBlockAddressOffsets, kBlockAcknowledged
// and the same for Unblock and Declare.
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

const AddressTransaction& block_transaction() {
  // Built on the first call; the reference stays valid afterwards, so callers needn't copy it.
  static const AddressTransaction transaction{kBlockBytes, kBlockAddressOffsets, kBlockAcknowledged};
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

const AddressTransaction& declare_transaction() {
  static const AddressTransaction transaction{kDeclareBytes, kDeclareAddressOffsets, kDeclareAcknowledged};
  return transaction;
}

}  // namespace gvk::firewall
