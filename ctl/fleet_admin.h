// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// gravlok-ctl fleet pardon|distrust|trust: the administrator's word to every
// member at once, written to the engine's administrator keys, which only the
// administrator's engine user may write and every daemon follows. One short
// synchronous session with a deadline; no daemon is asked.
#include <ctime>
#include <ostream>
#include <string>

#include "common/layout.h"
#include "gravlok/fleet_keys.h"

namespace gvk {

struct FleetAdminOrder {
  enum class Kind { pardon, distrust, trust };
  Kind kind = Kind::pardon;
  std::string target;  // an address or prefix (pardon), a member's name
};

// Reads the configuration (the engine, or the Sentinels that name it, and
// FLEETMAXTIME, the pardon's length) and the administrator's credentials
// file, then writes the order. An exit status of gravlok-ctl.
int run_fleet_admin(const Layout& layout, const FleetAdminOrder& order, std::time_t now, std::ostream& out,
                    std::ostream& err);

}  // namespace gvk
