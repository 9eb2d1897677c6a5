// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/transactions.h"

#include <gtest/gtest.h>

#include "firewall/ruleset.h"

namespace gvk::firewall {
namespace {

std::vector<uint8_t> bytes_of(Batch batch) {
  const std::span<const char> bytes = batch.finish();
  return {bytes.begin(), bytes.end()};
}

// The bytes stored at build time are those libnftnl makes now, for any address.
TEST(Transactions, StoredBytesAreLibnftnlsForEveryAddress) {
  const Ipv4 addresses[] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {192, 0, 2, 10}, {1, 2, 3, 4}, {10, 0, 0, 1}};
  for (const Ipv4& address : addresses) {
    SCOPED_TRACE(dotted_quad_text(address));
    Batch block = block_batch(address);
    EXPECT_EQ(block_transaction().acknowledged_messages, block.acknowledged_messages());
    EXPECT_EQ(block_transaction().for_address(address), bytes_of(std::move(block)));
    Batch unblock = unblock_batch(address);
    EXPECT_EQ(unblock_transaction().acknowledged_messages, unblock.acknowledged_messages());
    EXPECT_EQ(unblock_transaction().for_address(address), bytes_of(std::move(unblock)));
    Batch release = release_batch(address);
    EXPECT_EQ(release_transaction().acknowledged_messages, release.acknowledged_messages());
    EXPECT_EQ(release_transaction().for_address(address), bytes_of(std::move(release)));
  }
  EXPECT_TRUE(declare_transaction().address_offsets.empty());
  Batch declare = declare_batch();
  EXPECT_EQ(declare_transaction().acknowledged_messages, declare.acknowledged_messages());
  EXPECT_EQ(declare_transaction().for_address({1, 2, 3, 4}), bytes_of(std::move(declare)));
}

}  // namespace
}  // namespace gvk::firewall
