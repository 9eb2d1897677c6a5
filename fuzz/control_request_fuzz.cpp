// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// A request line of the control channel as the daemon answers it, against a
// view of a few blocks of both families: every answer is whole (its first
// line one of the four kinds, an "ok" one ending in "end"), a JSON answer's
// body is one document that parses and names its schema, and a query's
// blocks are those that share an address with it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gravlok/control.h"
#include "gravlok/control_json.h"

namespace {

using namespace gvk;

class FewBlocks final : public BlockCursor {
 public:
  std::optional<BlockFacts> next() override {
    if (at_ == 4) return std::nullopt;
    BlockFacts b;
    switch (at_++) {
      case 0:
        b.address = Ipv4Address::parse("198.51.100.7");
        b.seconds_left = 7000;
        b.origin = "BP port 23";
        b.origin_value = Origin::of_rule(Origin::Rule::blocked_port, 23);
        b.name = "\xff\xfe bad \n name";
        b.in_packet_filter = false;
        b.failed_at = 1;
        b.failure = "exit status 1";
        break;
      case 1:
        b.key6 = BlockKey::parse_ipv6("2001:db8:1:2::/64");
        b.seconds_left = -5;
        break;
      case 2:
        break;  // a damaged record
      default:
        b.address = Ipv4Address::parse("203.0.113.5");
        b.would_block = true;
        b.verdicts = 3;
        break;
    }
    return b;
  }

 private:
  int at_ = 0;
};

class View final : public ControlView {
 public:
  StatusFacts status() override {
    StatusFacts f;
    f.mode = "watch \"only\"\n";
    f.watched = std::vector<Ipv4Address>{*Ipv4Address::parse("192.0.2.10")};
    f.failed_commands.push_back({"BlockIP", 2, 5});
    return f;
  }
  std::unique_ptr<BlockCursor> blocks(std::time_t) override { return std::make_unique<FewBlocks>(); }
  std::optional<std::string> block_hazard(Ipv4Address) override { return std::nullopt; }
  BlockOutcome block(Ipv4Address) override { return BlockOutcome::blocked; }
  UnblockOutcome unblock(Ipv4Address) override { return UnblockOutcome::unblocked; }
  std::optional<FleetFacts> fleet_facts() override {
    FleetFacts f;
    f.link = "up";
    f.refused.emplace_back("loopback", 1);
    return f;
  }
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ControlChannel::kMaxRequestBytes) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  View view;
  ControlAnswer answer = answer_control_request(view, line, 1797424496);
  std::string text = std::move(answer.first);
  while (answer.rest && answer.rest->more(text, 64)) {
  }
  const size_t newline = text.find('\n');
  check(newline != std::string::npos);
  const std::string first = text.substr(0, newline);
  check(first == "ok" || first.starts_with("error: ") || first.starts_with("refused: ") ||
        first.starts_with("not blocked: "));
  if (first == "ok") check(text.ends_with("\nend\n"));
  if (first == "ok" && line.starts_with("json ")) {
    const std::string body = text.substr(newline + 1, text.size() - newline - 1 - 4);
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    check(!j.is_discarded());
    check(j.at("version") == kJsonSchemaVersion);
  }
  std::string why;
  if (const std::optional<BlockQuery> query = parse_block_query(line, why)) {
    FewBlocks all;
    while (const std::optional<BlockFacts> b = all.next()) {
      if (!query->matches(*b)) continue;
      check(b->address.has_value() || b->key6.has_value());
      check(b->key6.has_value() == query->ipv6);
    }
  } else {
    check(!why.empty());
  }
  return 0;
}
