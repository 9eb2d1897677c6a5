// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// check-config: what the daemon would make of a configuration file, told as
// errors (the daemon would misread a line, or nothing would be judged) and
// warnings (read as meant, but probably not what the administrator wants),
// each with what to write instead.
#include <string>
#include <vector>

#include "gravlok/gravlok.h"
#include "gravlok/host_addresses.h"

namespace gvk {

enum class ProblemKind { error, warning };

struct ConfigurationProblem {
  int line_number;   // from 1; 0 for the file as a whole
  std::string line;  // the line as written, without its line end; the path for the file as a whole
  std::string why;   // what the daemon makes of it, and what to write instead
  ProblemKind kind = ProblemKind::error;
  // On a line of a directive beyond MA, BP, BR, SP, I, BA and AP (or "MA
  // auto"): only such an error keeps the configuration in use at a reload
  // and is told in the activity log. The others are read as the load reads
  // them, as they always were, and told in the journal alone.
  bool addition = false;
};

// True when any problem is an error: a reload should keep the running
// configuration then.
bool has_errors(const std::vector<ConfigurationProblem>& problems);

// A port the host listens on, as the kernel lists its sockets.
struct ListeningPort {
  bool tcp;  // else UDP
  int port;
  friend auto operator<=>(const ListeningPort&, const ListeningPort&) = default;
};

// The ports above 1024 that an IPv4 client elsewhere can reach, from the
// kernel's socket tables in proc_net ("tcp", "tcp6", "udp", "udp6"):
// listening TCP sockets and unconnected UDP ones, bound to every address or
// to one that is not loopback. Sorted, each once.
std::vector<ListeningPort> listening_ports(const std::string& proc_net);

// Reads the file at path as the daemon does (into config, whose tables then
// hold what the file gives) and names every problem, the lines' own in line
// order, then those of the file as a whole; empty when the file is clean.
// The ports that listening names are warned of when no AP line opens them.
std::vector<ConfigurationProblem> configuration_problems(const char* path, Configuration& config,
                                                         const std::vector<ListeningPort>& listening = {});
std::vector<ConfigurationProblem> configuration_problems(const char* path);

// The fleet's settings as a whole, once the file is read into config: a
// link that cannot start (no FLEETHOST), settings without an engine, and the
// credentials file at credentials_path, which must be a regular file of
// root that nobody else may read or write (its content is never shown).
std::vector<ConfigurationProblem> fleet_problems(const char* path, const Configuration& config,
                                                 const std::string& credentials_path);

// What the daemon watches, for check-config and status: the addresses it
// judges datagrams for (host_addresses: the interfaces' ones for "MA auto";
// none when not known) and its mode.
struct WatchDescription {
  std::string addresses;  // "192.0.2.10 10.0.0.5 (MA auto)", or why there are none
  std::string mode;       // "blocking", or "watch only (WO on): ..."
};
WatchDescription describe_watch(const Configuration& config, const HostAddresses* host_addresses);

}  // namespace gvk
