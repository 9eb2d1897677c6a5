// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The daemon as the control channel sees it: the facts of status and list
// taken from memory, and the administrator's block and unblock.
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "gravlok/control.h"
#include "gravlok/gravlok.h"

namespace gvk {

class Gravlok;

class DaemonControlView final : public ControlView {
 public:
  explicit DaemonControlView(Gravlok& daemon) : daemon_(daemon) {}

  [[nodiscard]] StatusFacts status() override;
  [[nodiscard]] std::unique_ptr<BlockCursor> blocks(std::time_t now) override;
  [[nodiscard]] std::optional<std::string> block_hazard(Ipv4Address address) override;
  BlockOutcome block(Ipv4Address address) override;
  UnblockOutcome unblock(Ipv4Address address) override;
  [[nodiscard]] std::optional<std::string> fleet() override;
  [[nodiscard]] std::optional<FleetFacts> fleet_facts() override;
  [[nodiscard]] std::optional<std::string> key_hazard(const BlockKey& key) override;
  BlockOutcome block_key(const BlockKey& key) override;
  UnblockOutcome unblock_key(const BlockKey& key) override;
  size_t unblock_all() override;

 private:
  Gravlok& daemon_;
};

// Which rule or who made the block of this record, as the daemon knows it;
// empty when it does not know.
std::string block_origin(Gravlok& daemon, const TimedAddress& record);

}  // namespace gvk
