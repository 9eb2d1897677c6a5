// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/ruleset.h"

#include "gravlok/packet.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nf_tables.h>

#include <endian.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gvk::firewall {
namespace {

// Checks the netlink batches that change the packet filter by reading back the bytes they produce.
// A test builds a Batch, directly or through a helper such as block_batch, and passes what finish
// returns to decode, which walks the messages in order and fills a Decoded with their types,
// flags, elements and generation. each_attribute walks one level of attributes, and read_elements
// nests it to reach keys and timeouts. The first test is apart from this: it checks the timeout
// given to a restored element.
TEST(RestoredElement, TimeLeftUpToAWholeBlockPlusTheMargin) {
  struct Case {
    int32_t seconds_left;
    uint64_t timeout_ms;
  };
  // The seconds are held between 0 and 7200, then 300 are added and the sum is turned into
  // milliseconds: 600 gives (600 + 300) * 1000 = 900000, -5 counts as 0 and gives 300000, 7201
  // counts as 7200 and gives 7500000. INT32_MAX is here because adding 300 to it does not fit in
  // 32 bits.
  const Case cases[] = {
      {600, 900'000},          {1, 301'000},    {0, 300'000},           {-5, 300'000},
      {INT32_MIN, 300'000},    {7200, 7'500'000}, {7201, 7'500'000},    {INT32_MAX, 7'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds_left);
    const Element e = restored_element({10, 0, 0, 1}, c.seconds_left);
    EXPECT_EQ(e.timeout_ms, c.timeout_ms);
    EXPECT_EQ(e.address, (Ipv4{10, 0, 0, 1}));
  }
}

// What a transaction holds, read back from its bytes.
struct Decoded {
  std::vector<uint16_t> types;                 // nf_tables message types, batch markers left out
  std::vector<uint16_t> element_flags;         // of each element message, in order
  std::map<std::string, uint64_t> added;       // element -> timeout (0: the set's own)
  std::optional<uint32_t> generation;          // the batch's, when it names one
  size_t largest_message = 0;
  // Messages, batch markers aside, that ask for a reply through NLM_F_ACK. It must equal the
  // batch's own acknowledged_messages().
  size_t acknowledged = 0;
  bool framed = false;                         // opened and closed by the batch markers
};

// Calls visit(type, payload, length) for each attribute in bytes, as the
// kernel walks them.
template <typename Visit>
void each_attribute(const uint8_t* data, size_t size, Visit visit) {
  while (size >= NLA_HDRLEN) {
    nlattr a{};
    // Copied out, since a byte pointer promises no alignment for nlattr.
    std::memcpy(&a, data, sizeof a);
    // A length under the header size would wrap the payload size below, and one over size would
    // read past the buffer. A failed ASSERT returns from this function only, so the caller carries
    // on with the test already marked as failed.
    ASSERT_GE(a.nla_len, NLA_HDRLEN);
    ASSERT_LE(a.nla_len, size);
    // The mask drops the nested and byte-order flag bits that share the type field.
    visit(a.nla_type & NLA_TYPE_MASK, data + NLA_HDRLEN, size_t{a.nla_len} - NLA_HDRLEN);
    const size_t step = NLA_ALIGN(a.nla_len);
    // nla_len leaves out the padding, so the aligned step of the last attribute may pass the end:
    // with 6 bytes left and a length of 6, step is 8, and subtracting it would wrap size.
    if (step >= size) return;
    data += step;
    size -= step;
  }
}

// The elements of one element message, with their timeouts.
void read_elements(const nlmsghdr* message, std::map<std::string, uint64_t>& added) {
  // Attributes begin after the netlink header and the nfgenmsg behind it, 16 + 4 = 20 bytes into
  // the message.
  const auto* payload = reinterpret_cast<const uint8_t*>(message) + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  const size_t size = message->nlmsg_len - NLMSG_HDRLEN - NLMSG_ALIGN(sizeof(nfgenmsg));
  each_attribute(payload, size, [&](unsigned type, const uint8_t* list, size_t list_size) {
    if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return;
    // From here each level down is one more walk: the list holds elements, an element holds
    // fields, and the key field holds the value with the address bytes.
    each_attribute(list, list_size, [&](unsigned, const uint8_t* element, size_t element_size) {
      std::string address;
      // Stays 0 when the element has no timeout attribute, which is how added shows the set's own
      // timeout.
      uint64_t timeout = 0;
      // Kept until the whole element is read, so that the order of the key and flags fields does
      // not matter.
      uint32_t flags = 0;
      each_attribute(element, element_size, [&](unsigned field, const uint8_t* value, size_t value_size) {
        if (field == NFTA_SET_ELEM_TIMEOUT && value_size == 8) {
          std::memcpy(&timeout, value, 8);
          timeout = be64toh(timeout);
        }
        if (field == NFTA_SET_ELEM_FLAGS && value_size == 4) {
          std::memcpy(&flags, value, 4);
          flags = be32toh(flags);
        }
        if (field != NFTA_SET_ELEM_KEY) return;
        each_attribute(value, value_size, [&](unsigned, const uint8_t* key, size_t key_size) {
          // The key's length tells the family: 16 bytes are IPv6, and anything else must be the 4
          // of IPv4. The return leaves only this innermost visitor, ahead of the check for 4.
          if (key_size == 16) {
            Ipv6Prefix single;
            std::memcpy(single.address.data(), key, 16);
            address = ipv6_prefix_text(single);  // written as a /128
            return;
          }
          ASSERT_EQ(key_size, 4u);
          address = dotted_quad_text(Ipv4{key[0], key[1], key[2], key[3]});
        });
      });
      // The end of an IPv6 interval, told apart from a start.
      if ((flags & NFT_SET_ELEM_INTERVAL_END) != 0) address += " end";
      // Assigned, not inserted, so an element added twice in a batch shows the timeout of the
      // later message.
      added[address] = timeout;
    });
  });
}

// Goes through the messages in order. The batch markers count only for the framing and the
// generation; other messages give their type, size and acknowledgement flag, and element messages
// their remaining flags too. All that is kept is copied, so the result does not depend on the
// batch's buffer afterwards.
Decoded decode(std::span<const char> bytes) {
  Decoded d;
  // Signed, as libmnl takes it: mnl_nlmsg_next subtracts each message's aligned length from it.
  int left = static_cast<int>(bytes.size());
  std::vector<uint16_t> raw;
  for (auto* m = reinterpret_cast<const nlmsghdr*>(bytes.data()); mnl_nlmsg_ok(m, left);
       m = mnl_nlmsg_next(m, &left)) {
    raw.push_back(m->nlmsg_type);
    if (m->nlmsg_type == NFNL_MSG_BATCH_BEGIN) {
      const auto* payload = reinterpret_cast<const uint8_t*>(m) + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
      each_attribute(payload, m->nlmsg_len - NLMSG_HDRLEN - NLMSG_ALIGN(sizeof(nfgenmsg)),
                     [&](unsigned type, const uint8_t* value, size_t size) {
                       // The generation is the one attribute accepted in the opening message; any
                       // other fails the test.
                       ASSERT_EQ(type, unsigned{NFNL_BATCH_GENID});
                       ASSERT_EQ(size, 4u);
                       uint32_t generation;
                       std::memcpy(&generation, value, 4);
                       d.generation = be32toh(generation);
                     });
    }
    if (m->nlmsg_type == NFNL_MSG_BATCH_BEGIN || m->nlmsg_type == NFNL_MSG_BATCH_END) continue;
    // The high byte of the type names the netfilter subsystem and the low byte the message, so the
    // mask leaves the NFT_MSG value.
    const auto type = static_cast<uint16_t>(m->nlmsg_type & 0xff);
    d.types.push_back(type);
    d.largest_message = std::max<size_t>(d.largest_message, m->nlmsg_len);
    if (m->nlmsg_flags & NLM_F_ACK) ++d.acknowledged;
    if (type == NFT_MSG_NEWSETELEM || type == NFT_MSG_DELSETELEM)
      d.element_flags.push_back(static_cast<uint16_t>(m->nlmsg_flags & ~(NLM_F_REQUEST | NLM_F_ACK)));
    // Removals stop here. added therefore tells what was added at some point in the batch, not
    // what is left once it has run.
    if (type != NFT_MSG_NEWSETELEM) continue;
    read_elements(m, d.added);
  }
  EXPECT_EQ(left, 0) << "bytes after the last whole message";
  d.framed = raw.size() >= 2 && raw.front() == NFNL_MSG_BATCH_BEGIN && raw.back() == NFNL_MSG_BATCH_END;
  return d;
}

// The table declared: table, counter, sets, then each chain with its rules
// alone (input's two drop rules, prerouting's two, forward's six), and what follows.
std::vector<uint16_t> declared_then(uint16_t type) {
  std::vector<uint16_t> types = {NFT_MSG_NEWTABLE, NFT_MSG_NEWOBJ, NFT_MSG_NEWSET, NFT_MSG_NEWSET};
  for (const size_t rules : {2, 2, 6}) {
    types.insert(types.end(), {NFT_MSG_NEWCHAIN, NFT_MSG_DELRULE});
    types.insert(types.end(), rules, NFT_MSG_NEWRULE);
  }
  types.push_back(type);
  return types;
}

TEST(Batch, TheTableHoldsAsManyRulesAsBlockIpCountsAndTheForwardRulesLogTheirGroup) {
  const Decoded d = decode(table_batch().finish());
  EXPECT_EQ(static_cast<size_t>(std::count(d.types.begin(), d.types.end(), NFT_MSG_NEWRULE)), kTableRuleCount);
  const std::vector<std::vector<std::string>> forward = forward_rules_expressions();
  ASSERT_EQ(forward.size(), 6u);
  // New flows alone, then those rewritten by destination NAT; each of the
  // four rules logs between writing the original destination and putting
  // the datagram's own back.
  for (size_t i = 2; i < forward.size(); ++i) {
    std::vector<std::string> names;
    for (const std::string& e : forward[i]) names.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"meta", "cmp", "meta", "cmp", "payload", "payload", "ct", "payload",
                                               "ct", "payload", "log", "payload", "payload"}));
    EXPECT_NE(forward[i][10].find(std::to_string(kPublishedPortsLogGroup)), std::string::npos) << forward[i][10];
  }
}

TEST(Batch, AResetWithAFullBlacklistIsOneTransactionOfMessagesThatFit) {
  std::vector<Element> elements;
  for (uint32_t i = 0; i < 65536; ++i)
    elements.push_back(restored_element({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                                        static_cast<int32_t>(i % 7200)));
  Batch batch;
  batch.delete_table();
  batch.declare_table();
  batch.add_elements(elements);
  const Decoded d = decode(batch.finish());

  EXPECT_TRUE(d.framed);
  const std::vector<uint16_t> head(d.types.begin(), d.types.begin() + 10);
  EXPECT_EQ(head, (std::vector<uint16_t>{NFT_MSG_NEWTABLE, NFT_MSG_DELTABLE, NFT_MSG_NEWTABLE, NFT_MSG_NEWOBJ,
                                         NFT_MSG_NEWSET, NFT_MSG_NEWSET, NFT_MSG_NEWCHAIN, NFT_MSG_DELRULE,
                                         NFT_MSG_NEWRULE, NFT_MSG_NEWRULE}));
  EXPECT_EQ(d.types.size(), declared_then(0).size() + 1 + 65536 / kElementsPerMessage);
  EXPECT_EQ(d.acknowledged, d.types.size());
  EXPECT_EQ(batch.acknowledged_messages(), d.types.size());
  // An element list is one attribute, with a 16-bit length.
  EXPECT_LT(d.largest_message, 65535u);
  ASSERT_EQ(d.added.size(), elements.size());
  for (const Element& e : {elements.front(), elements[4321], elements.back()}) {
    SCOPED_TRACE(dotted_quad_text(e.address));
    EXPECT_EQ(d.added.at(dotted_quad_text(e.address)), e.timeout_ms);
  }
}

// A present address must keep its time: the addition is exclusive, so the
// kernel refuses it rather than give the element a whole block again.
TEST(Batch, ABlockAddsOnlyAnAbsentAddressUnderTheSetsTimeout) {
  Batch batch = block_batch({198, 51, 100, 7});
  const Decoded d = decode(batch.finish());
  EXPECT_TRUE(d.framed);
  EXPECT_FALSE(d.generation);
  EXPECT_EQ(d.types, declared_then(NFT_MSG_NEWSETELEM));
  EXPECT_EQ(d.element_flags, (std::vector<uint16_t>{NLM_F_CREATE | NLM_F_EXCL}));
  EXPECT_EQ(d.added, (std::map<std::string, uint64_t>{{"198.51.100.7", 0}}));
}

// BlockIP's usual transaction deletes nothing (a deletion makes the kernel
// wait for its readers) and declares nothing: the address alone, exclusive.
TEST(Batch, TheQuickBlockAddsTheAddressAloneAndDeletesNothing) {
  Batch batch = add_batch({198, 51, 100, 7});
  const Decoded d = decode(batch.finish());
  EXPECT_TRUE(d.framed);
  EXPECT_EQ(d.types, (std::vector<uint16_t>{NFT_MSG_NEWSETELEM}));
  EXPECT_EQ(d.element_flags, (std::vector<uint16_t>{NLM_F_CREATE | NLM_F_EXCL}));
  EXPECT_EQ(d.added, (std::map<std::string, uint64_t>{{"198.51.100.7", 0}}));
}

// Added without exclusion first, so that the removal of an element that
// expired meanwhile does not refuse the whole transaction.
TEST(Batch, ARenewalAddsRemovesAndAddsWithTheNewTimeout) {
  const Element elements[] = {{{10, 0, 0, 1}, 360'000}, {{10, 0, 0, 2}, 300'000}};
  Batch batch;
  batch.renew_elements(elements);
  const Decoded d = decode(batch.finish());
  EXPECT_EQ(d.types, (std::vector<uint16_t>{NFT_MSG_NEWSETELEM, NFT_MSG_DELSETELEM, NFT_MSG_NEWSETELEM}));
  EXPECT_EQ(d.element_flags, (std::vector<uint16_t>{NLM_F_CREATE, 0, NLM_F_CREATE}));
  // Both additions name the same two addresses and the later one wins in the map, so these are the
  // timeouts of the third message.
  EXPECT_EQ(d.added, (std::map<std::string, uint64_t>{{"10.0.0.1", 360'000}, {"10.0.0.2", 300'000}}));
}

// An IPv6 key is an interval: its first address, and the one past its last
// flagged as the end; a key that runs to the last address has no end.
TEST(Batch, AnIpv6KeyIsAddedAndRemovedAsItsInterval) {
  Batch block = block_batch6(*parse_ipv6_prefix("2001:db8::/64"));
  Decoded d = decode(block.finish());
  EXPECT_EQ(d.types, declared_then(NFT_MSG_NEWSETELEM));
  EXPECT_EQ(d.element_flags, (std::vector<uint16_t>{NLM_F_CREATE | NLM_F_EXCL}));
  EXPECT_EQ(d.added, (std::map<std::string, uint64_t>{{"2001:db8::/128", 0}, {"2001:db8:0:1::/128 end", 0}}));

  Batch unblock = unblock_batch6(*parse_ipv6_prefix("2001:db8::7/128"));
  d = decode(unblock.finish());
  EXPECT_EQ(d.types, (std::vector<uint16_t>{NFT_MSG_NEWSETELEM, NFT_MSG_DELSETELEM}));
  EXPECT_EQ(d.element_flags, (std::vector<uint16_t>{NLM_F_CREATE, 0}));
  EXPECT_EQ(d.added, (std::map<std::string, uint64_t>{{"2001:db8::7/128", 0}, {"2001:db8::8/128 end", 0}}));

  const Element6 last[] = {restored_element6(*parse_ipv6_prefix("ffff:ffff:ffff::/48"), 60)};
  Batch restore;
  restore.add_elements(last);
  d = decode(restore.finish());
  EXPECT_EQ(d.added, (std::map<std::string, uint64_t>{{"ffff:ffff:ffff::/128", 360'000}}));
}

TEST(Batch, AResetWithBothBlacklistsFullIsOneTransactionOfMessagesThatFit) {
  std::vector<Element> elements;
  std::vector<Element6> elements6;
  for (uint32_t i = 0; i < 65536; ++i) {
    elements.push_back(restored_element({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 60));
    Ipv6Prefix prefix = *parse_ipv6_prefix("2001:db8::/64");
    // Bytes 6 and 7 are the last two inside a /64, so i numbers 65536 neighbouring prefixes. The
    // end of one is the start of the next, and only the " end" suffix keeps the two apart in the
    // map.
    prefix.address[6] = static_cast<uint8_t>(i >> 8);
    prefix.address[7] = static_cast<uint8_t>(i);
    elements6.push_back(restored_element6(prefix, static_cast<int32_t>(i % 7200)));
  }
  Batch batch;
  batch.delete_table();
  batch.declare_table();
  batch.add_elements(elements);
  batch.add_elements(elements6);
  const Decoded d = decode(batch.finish());
  EXPECT_TRUE(d.framed);
  EXPECT_EQ(d.acknowledged, d.types.size());
  EXPECT_LT(d.largest_message, 65535u);
  // 65536 IPv4 addresses, 65536 starts and 65536 ends make 196608 entries.
  EXPECT_EQ(d.added.size(), 65536u * 3);  // each IPv6 key a start and an end
  const Element6& e = elements6[4321];
  EXPECT_EQ(d.added.at(ipv6_prefix_text({e.prefix.address, 128})), e.timeout_ms);
  // The timeout travels with the start alone. For i = 4321, or 0x10e1, the start has (4321 + 300)
  // * 1000 = 4621000 ms and the end, 2001:db8:0:10e2::, has none.
  EXPECT_EQ(d.added.at(ipv6_prefix_text({*e.prefix.end(), 128}) + " end"), 0u);
}

TEST(Batch, AGenerationGoesInTheOpeningMessage) {
  // Generation 0 must be sent like any other: an absent one decodes to an empty optional, which is
  // not equal to 0. 0x01020304 would show swapped bytes.
  for (const uint32_t generation : {0u, 1u, 0x01020304u, 0xffffffffu}) {
    SCOPED_TRACE(generation);
    Batch batch(generation);
    batch.delete_table();
    const Decoded d = decode(batch.finish());
    EXPECT_TRUE(d.framed);
    EXPECT_EQ(d.generation, generation);
    EXPECT_EQ(d.types, (std::vector<uint16_t>{NFT_MSG_NEWTABLE, NFT_MSG_DELTABLE}));
    EXPECT_EQ(d.acknowledged, 2u);
  }
}

TEST(Batch, AnUnblockAddsThenRemovesAndMakesNothingElse) {
  Batch batch = unblock_batch({198, 51, 100, 7});
  const Decoded d = decode(batch.finish());
  EXPECT_TRUE(d.framed);
  // The addition comes first so that the removal has an element to remove even if the address was
  // not blocked.
  EXPECT_EQ(d.types, (std::vector<uint16_t>{NFT_MSG_NEWSETELEM, NFT_MSG_DELSETELEM}));
  EXPECT_EQ(d.added, (std::map<std::string, uint64_t>{{"198.51.100.7", 0}}));
}

}  // namespace
}  // namespace gvk::firewall
