// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-per-datagram: the whole work for one datagram, in process:
// Capture::handle_datagram for a TCP SYN to port 80 of one of the host's
// addresses, which the rules judge and let pass. Around it stand the files of
// a busy host: a blacklist of 10, 1,000 or 10,000 records, a resolver state
// file of 1,000 records and a host-name cache file of 256 records. The source
// is either the last record of the cache file ("cached") or the last record
// of the state file ("in_state"), so neither the dispatch nor a rule starts a
// command, and every look-up has the most records in front of it.
//
// The same for an IPv6 SYN ("cached6"): its source's name in the IPv6 cache,
// and the IPv6 blacklist as long as the IPv4 one, of /64 networks, so that
// the two families' costs compare in one run.
//
// Besides the time, each benchmark reports "syscalls": system calls per
// datagram, counted by the kernel's raw_syscalls:sys_enter tracepoint through
// perf_event_open() on this process (root, or a perf_event_paranoid that
// allows it). Where that counter cannot be opened the column reads -1.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/bench_support.h"
#include "common/activity_log.h"
#include "common/host_cache6.h"
#include "common/layout.h"
#include "gravlok/blacklist.h"
#include "gravlok/capture.h"
#include "gravlok/command_runner.h"
#include "gravlok/configuration.h"
#include "gravlok/daemon.h"
#include "gravlok/resolver_dispatch.h"
#include "gravlok/rules.h"
#include "gravlok/traffic_stats.h"
#include "support/datagrams.h"

namespace gvk::bench {
namespace {

constexpr const char* kHostAddress = "192.0.2.10";
constexpr uint32_t kCacheNetwork = 0xc6120100;    // 198.18.1.0/24: 256 cached hosts
constexpr uint32_t kStateFirst = 0xc6120800;      // 198.18.8.0 + 1,000 in the state file
constexpr uint32_t kStateRecords = 1000;
constexpr uint32_t kBlacklistFirst = 0xc6130000;  // 198.19.0.0 + n blocked hosts
constexpr const char* kHostAddress6 = "2001:db8::10";
constexpr const char* kCachedSource6 = "2001:db8:1::ff";

// Counts what would be started; a started command means the benchmark is wrong.
class CountingSpawner final : public Spawner {
 public:
  int run_and_wait(const Command&) override {
    ++started;
    return 0;
  }
  [[nodiscard]] bool has_launcher() const override { return false; }
  std::optional<Route> start(CommandId, const Command&, Route) override {
    ++started;
    return Route::direct;
  }
  void kill_command(CommandId) override {}
  bool collect_events(bool, bool, std::vector<CommandEvent>&) override { return false; }
  int started = 0;
};

// System calls of this process while enabled, from the kernel's own tracepoint.
class SyscallCounter {
 public:
  SyscallCounter() {
    long id = -1;
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream in(path);
      if (in >> id) break;
    }
    if (id < 0) return;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = static_cast<uint64_t>(id);
    attr.disabled = 1;
    fd_.reset(static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC)));
  }
  [[nodiscard]] bool available() const { return static_cast<bool>(fd_); }
  void start() {
    ioctl(fd_.get(), PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_.get(), PERF_EVENT_IOC_ENABLE, 0);
  }
  // The disabling ioctl enters the kernel while still counted: one less.
  uint64_t stop() {
    ioctl(fd_.get(), PERF_EVENT_IOC_DISABLE, 0);
    uint64_t count = 0;
    if (::read(fd_.get(), &count, sizeof count) != sizeof count) return 0;
    return count > 0 ? count - 1 : 0;
  }

 private:
  UniqueFd fd_;
};

class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/gvk-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Layout make_layout(const TempRoot& root) {
  Layout layout = Layout::rooted_at(root.path());
  std::filesystem::create_directories(layout.program_dir);
  std::filesystem::create_directories(layout.cache_root);
  std::filesystem::create_directories(layout.cache_root6);
  return layout;
}

// The installed configuration with this host's address, as an administrator sets it up.
void write_configuration(const std::string& path) {
  std::ofstream out(path);
  std::ifstream shipped(GRAVLOK_SOURCE_DIR "/dist/gravlok.conf");
  if (shipped) out << shipped.rdbuf();
  else out << "SP 80\nBP 23\nBR 135 139\n";
  out << "\nMA " << kHostAddress << "\nMA " << kHostAddress6 << "\n";
}

// /64 networks of 2001:db8:100::/40, none of them the benchmark's source's.
void write_blacklist6(const std::string& path, uint32_t count) {
  std::vector<TimedAddress6> records;
  records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::array<uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8, 0x01};
    bytes[5] = static_cast<uint8_t>(i >> 16);
    bytes[6] = static_cast<uint8_t>(i >> 8);
    bytes[7] = static_cast<uint8_t>(i);
    records.push_back(Ipv6Records::make(BlockKey::ipv6(Ipv6Address::from_network_bytes(bytes.data()), 64), 7200));
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  write_all(fd.get(), records.data(), records.size() * sizeof(TimedAddress6), path);
}

ReverseAnswer name_of(const char*) { return {"host.bench.example"}; }

// The daemon's modules wired as the daemon wires them, over a temporary layout.
struct World {
  explicit World(uint32_t blacklist_records)
      : layout(make_layout(root)),
        runner(spawner),
        cache(layout.cache_root, [](const char*) { return std::string(); }),
        cache6(layout.cache_root6, name_of),
        blacklist(layout, log, runner, cache),
        dispatch(layout, runner, log),
        counters(layout.statistics, log),
        rules(config, blacklist, cache),
        capture(layout, cache, dispatch, counters, rules, blacklist) {
    write_configuration(layout.configuration);
    load_configuration(config, layout.configuration.c_str());
    append_cache_records(layout.cache_root, kCacheNetwork, 256);
    write_timed_addresses(layout.resolver_state, kStateFirst, kStateRecords, 100000);
    write_timed_addresses(layout.blacklist, kBlacklistFirst, blacklist_records, 7200);
    write_blacklist6(layout.blacklist6, blacklist_records);
    // Named as dns-skelk names it, from outside: the daemon's cache has no
    // view of the file yet.
    HostCache6(layout.cache_root6, name_of).cache_insert(*parse_ipv6_text(kCachedSource6));
    rules.set_cache6(&cache6);
    capture.set_cache6(&cache6);
    blacklist.set_cache6(&cache6);
    // As the daemon runs them: files looked at again at most once per interval.
    cache.set_recheck_interval(Gravlok::kFileRecheckInterval);
    cache6.set_recheck_interval(Gravlok::kFileRecheckInterval);
    blacklist.set_recheck_interval(Gravlok::kFileRecheckInterval);
    dispatch.set_recheck_interval(Gravlok::kFileRecheckInterval);
  }

  TempRoot root;
  Layout layout;
  CountingSpawner spawner;
  CommandRunner runner;
  ActivityLog log;  // no path: logging off, as the daemon's packet log is by default
  Configuration config;
  HostCache cache;
  HostCache6 cache6;
  Blacklist blacklist;
  ResolverDispatch dispatch;
  TrafficCounters counters;
  Rules rules;
  Capture capture;
};

enum class Family { ipv4, ipv6 };

void handle_datagram(benchmark::State& state, uint32_t blacklist_records, uint32_t source, Family family) {
  World world(blacklist_records);
  const std::string source_text = ipv4_text(source);
  const bool v6 = family == Family::ipv6;
  const std::vector<uint8_t> syn = v6 ? test::tcp6_datagram(kCachedSource6, 40000, kHostAddress6, 80)
                                      : test::tcp_datagram(source_text.c_str(), 40000, kHostAddress, 80);
  const auto handle = [&] {
    if (v6) world.capture.handle_datagram6(Protocol::tcp, syn.data(), syn.size());
    else world.capture.handle_datagram(Protocol::tcp, syn.data(), syn.size());
  };

  // The fixture must be what it claims: the last blacklist record is found,
  // the source is not blocked, and the warm-up starts no command.
  if (blacklist_records > 0 &&
      world.blacklist.is_blacklisted(Ipv4Address::from_host_order(kBlacklistFirst + blacklist_records - 1)) != 1) {
    state.SkipWithError("the blacklist file is not read");
    return;
  }
  if (v6 && blacklist_records > 0 && world.blacklist.records6().size() != blacklist_records) {
    state.SkipWithError("the IPv6 blacklist file is not read");
    return;
  }
  for (int i = 0; i < 3; ++i) handle();
  if (world.spawner.started != 0 || world.counters.tcp_minute_count != 3) {
    state.SkipWithError("the datagram was not judged quietly (a command started, or it was not counted)");
    return;
  }

  SyscallCounter syscalls;
  if (syscalls.available()) syscalls.start();
  for (auto _ : state) handle();
  const double calls = syscalls.available() ? static_cast<double>(syscalls.stop()) : -1;

  if (world.spawner.started != 0) state.SkipWithError("a command was started while measuring");
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["syscalls"] = calls < 0 ? -1 : calls / iterations;
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace gvk::bench

int main(int argc, char** argv) {
  using namespace gvk::bench;
  struct Source {
    const char* name;
    uint32_t address;
    Family family;
  };
  const Source sources[] = {{"cached", kCacheNetwork + 255, Family::ipv4},
                            {"in_state", kStateFirst + kStateRecords - 1, Family::ipv4},
                            {"cached6", 0, Family::ipv6}};
  for (const Source& s : sources)
    for (uint32_t records : {10u, 1000u, 10000u})
      benchmark::RegisterBenchmark(
          ("handle_datagram/" + std::string(s.name) + "/blacklist:" + std::to_string(records)).c_str(),
          [records, s](benchmark::State& st) { handle_datagram(st, records, s.address, s.family); })
          ->Unit(benchmark::kNanosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
