// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-firewall-transactions OUTPUT: run by the build, not installed.
// Writes BlockIP's and UnBlockIP's transactions, as libnftnl makes them, to
// OUTPUT (C++ source) with the places where the address goes: made for two
// addresses that differ in every byte, the bytes that differ are those places.
// BlockIP's questions to the kernel are stored the same way.
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "firewall/ruleset.h"

namespace {

using gvk::firewall::Batch;
using gvk::firewall::Ipv4;

struct Made {
  std::vector<uint8_t> bytes;
  size_t acknowledged = 0;
};

Made made(Batch batch) {
  const size_t acknowledged = batch.acknowledged_messages();
  const std::span<const char> bytes = batch.finish();
  return {{bytes.begin(), bytes.end()}, acknowledged};
}

void write_bytes(std::ofstream& out, const std::string& name, const Made& made, const std::vector<size_t>& offsets) {
  const std::vector<uint8_t>& a = made.bytes;
  out << "constexpr uint8_t k" << name << "Bytes[] = {";
  for (size_t i = 0; i < a.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << unsigned{a[i]} << ",";
  out << "\n};\nconstexpr std::array<size_t, " << offsets.size() << "> k" << name << "AddressOffsets = {";
  for (const size_t at : offsets) out << at << ", ";
  out << "};\nconstexpr size_t k" << name << "Acknowledged = " << made.acknowledged << ";\n\n";
}

template <typename Make>
bool write_transaction(std::ofstream& out, const std::string& name, Make make) {
  const Made sample = make({0x01, 0x02, 0x03, 0x04});
  const std::vector<uint8_t>& a = sample.bytes;
  const std::vector<uint8_t> b = make({0xfe, 0xfd, 0xfc, 0xfb}).bytes;
  if (a.size() != b.size()) return false;
  std::vector<size_t> offsets;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Only whole addresses, each in the first sample's byte order.
    if (i + 4 > a.size() || a[i] != 1 || a[i + 1] != 2 || a[i + 2] != 3 || a[i + 3] != 4) return false;
    offsets.push_back(i);
    i += 3;
  }
  if (offsets.empty()) return false;
  write_bytes(out, name, sample, offsets);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gravlok-firewall-transactions OUTPUT\n");
    return 2;
  }
  // Written aside and renamed, so that a failed run leaves no half file behind.
  const std::string output = argv[1];
  std::ofstream out(output + ".new");
  out << "// Made by gravlok-firewall-transactions at build time: do not edit.\n"
         "#include <array>\n#include <cstddef>\n#include <cstdint>\n\nnamespace {\n\n";
  if (!write_transaction(out, "Block", [](const Ipv4& a) { return made(gvk::firewall::block_batch(a)); }) ||
      !write_transaction(out, "Add", [](const Ipv4& a) { return made(gvk::firewall::add_batch(a)); }) ||
      !write_transaction(out, "Query", [](const Ipv4& a) { return Made{gvk::firewall::element_query(a), 0}; }) ||
      !write_transaction(out, "HeldQuery",
                         [](const Ipv4& a) {
                           return Made{gvk::firewall::element_query(a, gvk::firewall::kHoldTableName,
                                                                    gvk::firewall::kHeldSetName),
                                       0};
                         }) ||
      !write_transaction(out, "Unblock", [](const Ipv4& a) { return made(gvk::firewall::unblock_batch(a)); }) ||
      !write_transaction(out, "Release", [](const Ipv4& a) { return made(gvk::firewall::release_batch(a)); })) {
    std::fprintf(stderr, "gravlok-firewall-transactions: the address is not found in whole in the messages\n");
    return 1;
  }
  // Those with no address in them.
  write_bytes(out, "Table", made(gvk::firewall::table_batch()), {});
  write_bytes(out, "RulesQuery", Made{gvk::firewall::chain_rules_query(), 0}, {});
  out << "}  // namespace\n";
  out.close();
  return out.good() && std::rename((output + ".new").c_str(), output.c_str()) == 0 ? 0 : 1;
}
