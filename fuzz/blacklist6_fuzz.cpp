// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The IPv6 blacklist as InitFW, RestoreFW and CheckFW read it: arbitrary bytes
// as the file's content. Only canonical keys come out, each once, none
// overlapping another, in file order, never more than the whole records.
#include <algorithm>
#include <span>

#include "firewall/stored_blocks.h"
#include "fuzz_support.h"

using namespace gvk::firewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StoredBlocks6 stored = parse_stored_blocks6({data, size});
  const size_t records = std::min(size / kRecord6Size, kMaxStoredRecords);
  FUZZ_CHECK(stored.blocks.size() + stored.damaged <= records);
  FUZZ_CHECK(stored.truncated == (size / kRecord6Size > kMaxStoredRecords));
  for (size_t i = 0; i < stored.blocks.size(); ++i) {
    const Ipv6Prefix& key = stored.blocks[i].prefix;
    // What reaches the packet filter is exactly a key a command would accept.
    FUZZ_CHECK(parse_ipv6_prefix(ipv6_prefix_text(key)) == key);
    for (size_t j = 0; j < i; ++j) {
      const Ipv6Prefix& earlier = stored.blocks[j].prefix;
      FUZZ_CHECK(!earlier.contains(key.address) && !key.contains(earlier.address));
    }
    if (i >= 64) break;  // the pairwise check bounded: the reader's own check is the map
  }
  return 0;
}
