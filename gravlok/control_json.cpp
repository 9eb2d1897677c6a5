// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/control_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace gvk {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kEnd = "end\n";

// A name from a cache file may hold any bytes: what is not UTF-8 is replaced,
// never thrown at.
std::string text_of(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void put_time(Json& object, const char* name, std::optional<std::time_t> when) {
  if (!when) {
    object[name] = nullptr;
    object[std::string(name) + "_iso"] = nullptr;
    return;
  }
  object[name] = static_cast<int64_t>(*when);
  object[std::string(name) + "_iso"] = iso_utc(*when);
}

Json document(const char* answer, std::time_t now) {
  Json j;
  j["version"] = kJsonSchemaVersion;
  j["answer"] = answer;
  put_time(j, "now", now);
  return j;
}

const char* kind_name(Origin::Kind kind) {
  switch (kind) {
    case Origin::Kind::start_up: return "start-up";
    case Origin::Kind::rule: return "rule";
    case Origin::Kind::administrator: return "administrator";
    case Origin::Kind::remote: return "remote";
  }
  return "rule";
}

// The configuration's word for the rule.
const char* rule_name(Origin::Rule rule) {
  switch (rule) {
    case Origin::Rule::blocked_port: return "BP";
    case Origin::Rule::high_port: return "high port";
    case Origin::Rule::icmp_host: return "ICMP host";
    case Origin::Rule::host_patterns: return "host pattern";
    case Origin::Rule::none: break;
  }
  return nullptr;
}

Json status_json(const StatusFacts& f, std::time_t now) {
  Json j = document("status", now);
  j["pid"] = static_cast<int64_t>(f.pid);
  put_time(j, "running_since", f.running_since);
  j["packet_log"] = f.packet_logging;
  j["blocks"] = f.blocks;
  j["blocks6"] = f.blocks6 ? Json(*f.blocks6) : Json(nullptr);
  j["resolver_state"] = f.resolver_state;
  j["resolver_state6"] = f.resolver_state6 ? Json(*f.resolver_state6) : Json(nullptr);
  j["last_minute"] = {{"tcp", f.tcp_last_minute}, {"udp", f.udp_last_minute}, {"icmp", f.icmp_last_minute}};
  j["mode"] = f.mode ? Json(*f.mode) : Json(nullptr);
  if (f.watched) {
    Json watched = Json::array();
    for (const Ipv4Address a : *f.watched) watched.push_back(a.text().c_str());
    j["watched"] = std::move(watched);
  } else {
    j["watched"] = nullptr;
  }
  Json failed = Json::array();
  for (const FailedCommands& c : f.failed_commands) {
    Json one = {{"program", c.program}, {"count", c.count}};
    put_time(one, "last", c.last != 0 ? std::optional<std::time_t>(c.last) : std::nullopt);
    failed.push_back(std::move(one));
  }
  j["failed_commands"] = std::move(failed);
  put_time(j, "table_missing_at", f.table_missing_at);
  j["kernel_hold"] = f.kernel_hold ? Json(*f.kernel_hold) : Json(nullptr);
  j["kernel_holds"] = f.kernel_holds ? Json(*f.kernel_holds) : Json(nullptr);
  if (f.kernel_hold_account)
    j["kernel_held"] = {{"sources", f.kernel_hold_account->first}, {"confirmed", f.kernel_hold_account->second}};
  else
    j["kernel_held"] = nullptr;
  return j;
}

Json block_json(const BlockFacts& b, std::time_t now) {
  Json j;
  const KeyText key = b.key6 ? b.key6->text() : BlockKey(*b.address).text();
  j["key"] = key.c_str();
  j["family"] = b.key6 ? "ipv6" : "ipv4";
  j["prefix_length"] = b.key6 ? b.key6->prefix_length() : 32;
  j["would_block"] = b.would_block;
  if (b.would_block) {
    j["seconds_left"] = nullptr;
    put_time(j, "ends", std::nullopt);
  } else {
    j["seconds_left"] = std::max(b.seconds_left, 0);
    put_time(j, "ends", now + std::max(b.seconds_left, 0));
  }
  put_time(j, "since", b.since);
  j["verdicts"] = b.would_block ? Json(b.verdicts) : Json(nullptr);
  j["origin"] = b.origin.empty() ? Json(nullptr) : Json(b.origin);
  const char* rule = b.origin_value ? rule_name(b.origin_value->rule) : nullptr;
  j["origin_kind"] = b.origin_value ? Json(kind_name(b.origin_value->kind)) : Json(nullptr);
  j["rule"] = rule ? Json(rule) : Json(nullptr);
  const bool has_port = b.origin_value && b.origin_value->kind == Origin::Kind::rule &&
                        (b.origin_value->rule == Origin::Rule::blocked_port ||
                         b.origin_value->rule == Origin::Rule::high_port);
  j["port"] = has_port ? Json(b.origin_value->port) : Json(nullptr);
  j["reporter"] = b.reporter.empty() ? Json(nullptr) : Json(b.reporter);
  j["name"] = b.name.empty() ? Json(nullptr) : Json(b.name);
  j["in_packet_filter"] = b.in_packet_filter ? Json(*b.in_packet_filter) : Json(nullptr);
  if (b.failed_at) {
    Json failure = {{"program", b.failed_program}, {"why", b.failure}};
    put_time(failure, "at", b.failed_at);
    j["last_failure"] = std::move(failure);
  } else {
    j["last_failure"] = nullptr;
  }
  return j;
}

// The list as one document, a block per line, made a slice at a time.
class JsonListAnswer final : public AnswerSource {
 public:
  JsonListAnswer(std::unique_ptr<BlockCursor> cursor, std::optional<std::string> query, std::time_t now)
      : cursor_(std::move(cursor)), query_(std::move(query)), now_(now) {}

  bool more(std::string& out, size_t budget) override {
    const size_t limit = out.size() + budget;
    if (!begun_) {
      Json head = document("list", now_);
      head["query"] = query_ ? Json(*query_) : Json(nullptr);
      std::string text = text_of(head);
      text.pop_back();  // the closing brace: the blocks follow
      out += text + ",\"blocks\":[\n";
      begun_ = true;
    }
    while (out.size() < limit) {
      const std::optional<BlockFacts> block = cursor_->next();
      if (!block) {
        out += "],\"damaged_records\":" + std::to_string(damaged_) + "}\n";
        out += kEnd;
        return false;
      }
      if (!block->address && !block->key6) {
        ++damaged_;
        continue;
      }
      if (any_) out += ",\n";
      out += text_of(block_json(*block, now_));
      any_ = true;
    }
    return true;
  }

 private:
  std::unique_ptr<BlockCursor> cursor_;
  std::optional<std::string> query_;
  std::time_t now_;
  bool begun_ = false, any_ = false;
  size_t damaged_ = 0;
};

Json fleet_json(const std::optional<FleetFacts>& facts, std::time_t now) {
  Json j = document("fleet", now);
  j["on"] = facts.has_value();
  if (!facts) return j;
  j["host"] = facts->host;
  j["watch_only"] = facts->watch_only;
  j["link"] = facts->link;
  j["engine"] = facts->engine.empty() ? Json(nullptr) : Json(facts->engine);
  j["last_error"] = facts->last_error.empty() ? Json(nullptr) : Json(facts->last_error);
  Json members = Json::array();
  for (const FleetFacts::Member& m : facts->members)
    members.push_back({{"name", m.name}, {"distrusted", m.distrusted}, {"applied_here", m.applied_here}});
  j["members"] = std::move(members);
  j["published"] = facts->published;
  j["applied"] = facts->applied;
  j["lifted"] = facts->lifted;
  j["waiting"] = facts->waiting;
  j["held"] = facts->held;
  j["not_applicable"] = facts->unsupported;
  Json refused = Json::object();
  for (const auto& [reason, count] : facts->refused) refused[reason] = count;
  j["refused"] = std::move(refused);
  return j;
}

class MatchingCursor final : public BlockCursor {
 public:
  MatchingCursor(std::unique_ptr<BlockCursor> all, const BlockQuery& query) : all_(std::move(all)), query_(query) {}
  std::optional<BlockFacts> next() override {
    while (std::optional<BlockFacts> block = all_->next())
      if (query_.matches(*block)) return block;
    return std::nullopt;
  }

 private:
  std::unique_ptr<BlockCursor> all_;
  BlockQuery query_;
};

std::optional<int> length_of(std::string_view digits, int most) {
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int n = 0;
  for (const char c : digits) n = n * 10 + (c - '0');
  if (n > most) return std::nullopt;
  return n;
}

uint32_t mask4(int length) { return length == 0 ? 0 : ~uint32_t{0} << (32 - length); }

}  // namespace

std::string iso_utc(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool BlockQuery::matches(const BlockFacts& block) const {
  if (block.key6) {
    if (!ipv6) return false;
    const int shorter = std::min(length, block.key6->prefix_length());
    return block.key6->ipv6_network().masked(shorter) == network6.masked(shorter);
  }
  if (!block.address || ipv6) return false;
  const uint32_t mask = mask4(length);
  return (block.address->host_order() & mask) == (network4.host_order() & mask);
}

std::optional<BlockQuery> parse_block_query(std::string_view text, std::string& why) {
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  BlockQuery query;
  if (address.find(':') != std::string_view::npos) {
    const std::optional<Ipv6Address> a = Ipv6Address::parse(address);
    if (a) {
      if (const std::optional<Ipv4Address> mapped = a->ipv4_mapped(); mapped && slash == std::string_view::npos) {
        query.network4 = *mapped;
        return query;
      }
      query.ipv6 = true;
      query.network6 = *a;
      query.length = 128;
      if (slash == std::string_view::npos) return query;
      if (const std::optional<int> length = length_of(text.substr(slash + 1), 128)) {
        query.length = *length;
        return query;
      }
    }
  } else if (const std::optional<Ipv4Address> a = Ipv4Address::parse(address)) {
    query.network4 = *a;
    if (slash == std::string_view::npos) return query;
    if (const std::optional<int> length = length_of(text.substr(slash + 1), 32)) {
      query.length = *length;
      return query;
    }
  }
  why = "not an address or network (a.b.c.d, a.b.c.d/LEN, an IPv6 address or ADDR/LEN)";
  return std::nullopt;
}

std::unique_ptr<BlockCursor> matching_blocks(std::unique_ptr<BlockCursor> all, const BlockQuery& query) {
  return std::make_unique<MatchingCursor>(std::move(all), query);
}

std::optional<ControlAnswer> answer_json_request(ControlView& view, std::string_view line, std::time_t now) {
  if (line == "status") return "ok\n" + text_of(status_json(view.status(), now)) + "\n" + std::string(kEnd);
  if (line == "fleet") return "ok\n" + text_of(fleet_json(view.fleet_facts(), now)) + "\n" + std::string(kEnd);
  if (line == "list") return ControlAnswer("ok\n", std::make_unique<JsonListAnswer>(view.blocks(now), std::nullopt, now));
  if (line.starts_with("list ")) {
    const std::string_view text = line.substr(5);
    std::string why;
    const std::optional<BlockQuery> query = parse_block_query(text, why);
    if (!query) return ControlAnswer("error: list " + why + "\n");
    return ControlAnswer("ok\n", std::make_unique<JsonListAnswer>(matching_blocks(view.blocks(now), *query),
                                                                 std::string(text), now));
  }
  return std::nullopt;
}

}  // namespace gvk
