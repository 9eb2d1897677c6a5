// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/block.h"

namespace gvk {

// Settles the text by kind first; the rule and port are read only for a rule's block, so start-up,
// administrator and remote origins never show them.
std::string origin_text(const Origin& origin) {
  switch (origin.kind) {
    case Origin::Kind::start_up: return "start-up";
    case Origin::Kind::administrator: return "administrator";
    case Origin::Kind::remote: return "remote host";
    case Origin::Kind::rule: break;
  }
  switch (origin.rule) {
    case Origin::Rule::blocked_port: return "BP port " + std::to_string(origin.port);
    case Origin::Rule::high_port: return "high port " + std::to_string(origin.port);
    case Origin::Rule::icmp_host: return "ICMP host";
    case Origin::Rule::host_patterns: return "host pattern";
    case Origin::Rule::none: break;
  }
  // Reached for Rule::none, which block_source and block_source6 take as their default origin.
  return "rule";
}

}  // namespace gvk
