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
    const struct {
      const AddressTransaction& stored;
      Batch made;
    } cases[] = {{block_transaction(), block_batch(address)},
                 {add_transaction(), add_batch(address)},
                 {unblock_transaction(), unblock_batch(address)},
                 {release_transaction(), release_batch(address)},
                 {table_transaction(), table_batch()}};
    for (const auto& [stored, made] : cases) {
      Batch batch = made;
      EXPECT_EQ(stored.acknowledged_messages, batch.acknowledged_messages());
      EXPECT_EQ(stored.for_address(address), bytes_of(std::move(batch)));
    }
    EXPECT_EQ(query_transaction().for_address(address), element_query(address));
    EXPECT_EQ(held_query_transaction().for_address(address), element_query(address, kHoldTableName, kHeldSetName));
    EXPECT_EQ(rules_query().for_address(address), chain_rules_query());
  }
}

}  // namespace
}  // namespace gvk::firewall
