// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// libnftnl's objects owned the C++ way: freed with their own free function
// whatever path leaves the scope, and an allocation that fails throws.
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/gen.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <new>

namespace gvk::firewall {

template <typename T, void (*Free)(const T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(const T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;
using Table = Owned<nftnl_table, nftnl_table_free>;
using Chain = Owned<nftnl_chain, nftnl_chain_free>;
using Set = Owned<nftnl_set, nftnl_set_free>;
using Rule = Owned<nftnl_rule, nftnl_rule_free>;
using Object = Owned<nftnl_obj, nftnl_obj_free>;
using Generation = Owned<nftnl_gen, nftnl_gen_free>;

template <typename T>
T checked(T p) {
  if (!p) throw std::bad_alloc();
  return p;
}

// Each element of one set-element message of a dump, once, by libnftnl's own
// walk: its iterator's "cur" followed by "next" hands the first element twice.
template <typename Visit>
void for_each_element(const nlmsghdr& message, Visit visit) {
  const Set part(checked(nftnl_set_alloc()));
  if (nftnl_set_elems_nlmsg_parse(&message, part.get()) < 0) return;
  nftnl_set_elem_foreach(
      part.get(),
      [](nftnl_set_elem* e, void* data) {
        (*static_cast<Visit*>(data))(e);
        return 0;
      },
      &visit);
}

// One request message (a question, or a dump): a header for the family,
// and what build adds; each request its own sequence number.
template <typename Build>
std::vector<uint8_t> request(uint16_t type, uint16_t family, uint16_t flags, Build build) {
  static uint32_t sequence = 0;
  std::vector<uint8_t> bytes(4096);
  nlmsghdr* m = nftnl_nlmsg_build_hdr(reinterpret_cast<char*>(bytes.data()), type, family, flags, ++sequence);
  build(m);
  bytes.resize(m->nlmsg_len);
  return bytes;
}

inline std::string text_of(const char* s) { return s != nullptr ? s : ""; }

}  // namespace gvk::firewall
