// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "common/safe_open.h"
#include "gravlok/daemon.h"
#include "gravlok/fleet_link.h"
#include "gravlok/fleet_policy.h"

namespace gvk {

namespace {

const char* family_label(const BlockKey& key) { return key.is_ipv6() ? "ipv6" : "ipv4"; }

// A label value as the format wants it: backslash, quote and newline escaped.
std::string escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Exposition {
 public:
  // A family's HELP and TYPE lines, once.
  void family(const char* name, const char* type, const char* help) {
    out_ << "# HELP gravlok_" << name << " " << help << "\n# TYPE gravlok_" << name << " " << type << "\n";
  }
  // One sample; labels as name, value pairs.
  template <class Value>
  void sample(const char* name, std::initializer_list<std::pair<const char*, std::string_view>> labels, Value value) {
    out_ << "gravlok_" << name;
    if (labels.size() > 0) {
      out_ << "{";
      bool first = true;
      for (const auto& [label, text] : labels) {
        out_ << (first ? "" : ",") << label << "=\"" << escaped(text) << "\"";
        first = false;
      }
      out_ << "}";
    }
    out_ << " " << value << "\n";
  }
  [[nodiscard]] std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// The drops the kernel counted for each raw socket of the table, by inode.
std::unordered_map<ino_t, uint64_t> socket_drops(const std::string& path) {
  std::unordered_map<ino_t, uint64_t> drops;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // sl local rem st queues tr retrnsmt uid timeout inode ref pointer drops
    if (w.size() < 13) continue;
    drops[static_cast<ino_t>(std::strtoull(w[9].c_str(), nullptr, 10))] = std::strtoull(w.back().c_str(), nullptr, 10);
  }
  return drops;
}

std::optional<ino_t> inode_of(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return std::nullopt;
  return st.st_ino;
}

constexpr const char* kProtocolNames[] = {"icmp", "tcp", "udp"};

}  // namespace

const char* origin_label(const Origin& origin) {
  switch (origin.kind) {
    case Origin::Kind::start_up: return "start-up";
    case Origin::Kind::rule: return "rule";
    case Origin::Kind::administrator: return "administrator";
    case Origin::Kind::remote: return "remote";
  }
  return "rule";
}

const char* rule_label(const Origin& origin) {
  switch (origin.rule) {
    case Origin::Rule::blocked_port: return "blocked_port";
    case Origin::Rule::high_port: return "high_port";
    case Origin::Rule::icmp_host: return "icmp_host";
    case Origin::Rule::host_patterns: return "host_pattern";
    case Origin::Rule::none: break;
  }
  return "none";
}

void MetricsCounts::on_block_event(const BlockEvent& event) {
  const Block& b = event.block;
  switch (event.change) {
    case BlockChange::made:
      ++made[{family_label(b.key), origin_label(b.origin), rule_label(b.origin)}];
      break;
    case BlockChange::renewed:
      ++renewed[family_label(b.key)];
      break;
    case BlockChange::lifted:
    case BlockChange::expired:
      ++lifted[{family_label(b.key), event.change == BlockChange::expired ? "expired"
                                     : event.by_administrator          ? "administrator"
                                                                       : "early"}];
      break;
  }
}

std::string metrics_exposition(Gravlok& d, std::time_t now) {
  Exposition e;
  e.family("datagrams_total", "counter", "Datagrams read from the raw sockets, IPv4 and IPv6.");
  for (const Protocol p : {Protocol::icmp, Protocol::tcp, Protocol::udp})
    e.sample("datagrams_total", {{"protocol", kProtocolNames[static_cast<int>(p)]}}, d.counters.total(p));
  e.family("ipv6_datagrams_total", "counter", "Datagrams read from the IPv6 raw sockets.");
  e.sample("ipv6_datagrams_total", {}, d.counters.total6());

  e.family("socket_drops_total", "counter", "Datagrams the kernel dropped because a raw socket's queue was full.");
  const std::array<int, 6> fds = d.raw_socket_fds();
  for (int family = 0; family < 2; ++family) {
    const auto drops = socket_drops(family == 0 ? d.layout().proc_net_raw : d.layout().proc_net_raw6);
    for (int p = 0; p < 3; ++p) {
      uint64_t value = 0;
      if (const std::optional<ino_t> inode = inode_of(fds[static_cast<size_t>(family * 3 + p)]))
        if (const auto found = drops.find(*inode); found != drops.end()) value = found->second;
      e.sample("socket_drops_total", {{"family", family == 0 ? "ipv4" : "ipv6"}, {"protocol", kProtocolNames[p]}},
               value);
    }
  }

  const MetricsCounts& m = d.metrics;
  e.family("blocks_made_total", "counter", "Blocks made, by family, origin and rule.");
  e.sample("blocks_made_total", {{"family", "ipv4"}, {"origin", "rule"}, {"rule", "blocked_port"}},
           m.made.contains({"ipv4", "rule", "blocked_port"}) ? m.made.at({"ipv4", "rule", "blocked_port"}) : 0);
  for (const auto& [key, count] : m.made) {
    if (key == MetricsCounts::MadeKey{"ipv4", "rule", "blocked_port"}) continue;
    e.sample("blocks_made_total",
             {{"family", std::get<0>(key)}, {"origin", std::get<1>(key)}, {"rule", std::get<2>(key)}}, count);
  }
  e.family("blocks_renewed_total", "counter", "Stored blocks put in force again at a start.");
  for (const char* family : {"ipv4", "ipv6"})
    e.sample("blocks_renewed_total", {{"family", family}}, m.renewed.contains(family) ? m.renewed.at(family) : 0);
  e.family("blocks_lifted_total", "counter", "Blocks lifted: expired, by the administrator, or ended early.");
  for (const char* family : {"ipv4", "ipv6"})
    for (const char* reason : {"expired", "administrator", "early"}) {
      const auto found = m.lifted.find({family, reason});
      e.sample("blocks_lifted_total", {{"family", family}, {"reason", reason}},
               found == m.lifted.end() ? 0 : found->second);
    }
  e.family("blocks", "gauge", "Blocks held now.");
  e.sample("blocks", {{"family", "ipv4"}}, d.blacklist.size());
  e.sample("blocks", {{"family", "ipv6"}}, d.blacklist.size6());

  e.family("commands_total", "counter", "Firewall commands that ended, by program.");
  // The firewall's programs from the start, at 0 until one ends.
  std::map<std::string, Blacklist::ProgramCounts> programs = d.blacklist.program_counts();
  const Layout& l = d.layout();
  for (const std::string* path : {&l.init_fw, &l.block_ip, &l.unblock_ip, &l.block_ip6, &l.unblock_ip6, &l.check_fw})
    programs.try_emplace(path->substr(path->rfind('/') + 1));
  for (const auto& [program, counts] : programs) e.sample("commands_total", {{"program", program}}, counts.ended);
  e.family("command_failures_total", "counter", "Firewall commands that failed, were killed or could not start.");
  for (const auto& [program, counts] : programs)
    e.sample("command_failures_total", {{"program", program}}, counts.failed);

  e.family("kernel_hold_loaded", "gauge", "1 while the packet filter holds sources at their first offending datagram.");
  e.sample("kernel_hold_loaded", {}, d.kernel_hold.state() == KernelHold::State::on ? 1 : 0);
  const HoldAccount& account = d.kernel_hold.account();
  e.family("kernel_hold_sources_total", "counter", "Sources the kernel's hold held.");
  e.sample("kernel_hold_sources_total", {}, account.held);
  e.family("kernel_hold_sources_confirmed_total", "counter", "Sources the kernel held that gravlok then blocked.");
  e.sample("kernel_hold_sources_confirmed_total", {}, account.confirmed);

  const FleetFacts fleet = d.fleet.facts();
  e.family("fleet_on", "gauge", "1 when a FLEET or FLEETSENTINEL line names an engine.");
  e.sample("fleet_on", {}, d.fleet.on() ? 1 : 0);
  e.family("fleet_link_state", "gauge", "1 for the state the fleet's link is in, 0 for the others.");
  for (const fleet::LinkState state : {fleet::LinkState::off, fleet::LinkState::waiting, fleet::LinkState::discovering,
                                       fleet::LinkState::connecting, fleet::LinkState::syncing, fleet::LinkState::up}) {
    const char* name = fleet::link_state_name(state);
    e.sample("fleet_link_state", {{"state", name}}, fleet.link == name ? 1 : 0);
  }
  e.family("fleet_decisions_applied_total", "counter", "Blocks of other members applied here.");
  e.sample("fleet_decisions_applied_total", {}, fleet.applied);
  e.family("fleet_decisions_lifted_total", "counter", "Blocks of other members lifted here.");
  e.sample("fleet_decisions_lifted_total", {}, fleet.lifted);
  e.family("fleet_decisions_refused_total", "counter", "Blocks of other members refused, by reason.");
  for (int r = static_cast<int>(fleet::Refusal::invalid); r <= static_cast<int>(fleet::Refusal::watch_only); ++r) {
    const char* reason = fleet::refusal_name(static_cast<fleet::Refusal>(r));
    uint64_t count = 0;
    for (const auto& [name, n] : fleet.refused)
      if (name == reason) count = n;
    e.sample("fleet_decisions_refused_total", {{"reason", reason}}, count);
  }

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(d.metrics.take_longest_pass_ns()) / 1e9);
  e.family("loop_longest_pass_seconds", "gauge", "The longest pass of the loop since the last write (a few ms coarse).");
  e.sample("loop_longest_pass_seconds", {}, seconds);
  e.family("start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.");
  e.sample("start_time_seconds", {}, static_cast<int64_t>(d.started_at));
  static_cast<void>(now);
  return e.text();
}

int write_metrics_file(const std::string& directory, const std::string& text) {
  const std::string temporary = directory + "/." + kMetricsFileName + ".tmp";
  const std::string final_path = directory + "/" + kMetricsFileName;
  // Never through a link, never anything but a regular file: the directory
  // may be writable by the exporter's own user.
  const OpenedFile file =
      open_regular_file(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Links::refused, 0644);
  if (!file) return file.error;
  if (fchmod(file.fd.get(), 0644) != 0) return errno;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(file.fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      unlink(temporary.c_str());
      return error;
    }
    written += static_cast<size_t>(n);
  }
  if (rename(temporary.c_str(), final_path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return error;
  }
  return 0;
}

}  // namespace gvk
