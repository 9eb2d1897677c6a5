// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "dns-skelk/resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/address.h"
#include "common/descriptors.h"
#include "common/record_file.h"
#include "common/single_instance.h"

namespace gvk {

namespace {


struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Below a cache file's level nothing belongs to the cache; the bound keeps a
// deep chain of directories from using up the daemon's descriptors.
constexpr int kMaxWalkDepth = 8;

UniqueDir directory_stream(UniqueFd fd) {
  UniqueDir dir(fdopendir(fd.get()));
  if (dir) static_cast<void>(fd.release());  // the stream owns it now
  return dir;
}

UniqueFd open_subdirectory(int dir_fd, const char* name) {
  return UniqueFd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Descriptors 0 to 2 of the daemon lead to /dev/null: left closed, the next
// file the daemon opens would become its standard output or error.
void point_standard_descriptors_at(UniqueFd null) {
  for (int target = 0; target <= 2; ++target) {
    if (target == null.get())
      ::fcntl(target, F_SETFD, 0);  // already in place; only the close-on-exec flag goes
    else
      ::dup2(null.get(), target);
  }
  if (null.get() <= 2) static_cast<void>(null.release());
}

}  // namespace

std::chrono::microseconds record_pause_for(int tcp, int udp, int icmp) {
  using std::chrono::microseconds;
  const auto per = [](int count, int64_t each_us) { return microseconds(std::max(count, 0) * each_us); };
  return per(tcp, 1000) + per(udp, 100) + per(icmp, 10);
}

std::chrono::microseconds pass_pause(std::chrono::microseconds refresh_delay, std::chrono::microseconds pass_took) {
  const auto rest_of_minute =
      std::chrono::microseconds(kPassIntervalMicroseconds) - std::max(pass_took, std::chrono::microseconds(0));
  return std::max(refresh_delay, rest_of_minute);
}

namespace {

[[noreturn]] void run_daemon_child(Resolver& resolver, const InstanceLock& lock, StartHandshake& handshake) {
  const int pid = static_cast<int>(getpid());
  // Nothing in the system reads the pid file: a failure to write it is not
  // fatal. The lock on it, which keeps a second daemon out, is held already.
  static_cast<void>(lock.write_pid(pid));
  resolver.log.log_activity_format("DNS skelk running - Process ID=%i", pid);
  handshake.report_ready();
  for (;;) resolver.refresh_cycle();
}

int start_daemon(const Layout& layout) {
  // Before anything is touched: a second daemon ends here, leaving the first,
  // its pid file and the cache as they are.
  const InstanceLock lock = InstanceLock::claim(layout.dns_skelk_pid);
  if (lock.state() == InstanceLock::State::held_by_another) {
    std::fprintf(stderr, "dns-skelk: already running (process id %i, %s)\n", static_cast<int>(lock.recorded_pid()),
                 layout.dns_skelk_pid.c_str());
    return 1;
  }
  if (!lock.held()) {
    std::fprintf(stderr, "dns-skelk: cannot lock %s: %s\n", layout.dns_skelk_pid.c_str(), std::strerror(lock.error()));
    return 1;
  }

  Resolver resolver(layout, system_reverse_lookup,
                    [](std::chrono::microseconds pause) { sleep_microseconds(static_cast<long>(pause.count())); });
  resolver.log.set_path(layout.activity_log.c_str());
  resolver.log.set_journal(system_journal("dns-skelk"));
  std::fputs("DNS Skelk Activated...\n", stdout);
  std::fflush(stdout);  // before fork, so the child's copy of the buffer is empty

  // Problems before detaching are reported here, while standard error still
  // leads somewhere, and end with a failure status.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) {
    std::fprintf(stderr, "dns-skelk: cannot open /dev/null: %s\n", std::strerror(errno));
    return 1;
  }
  StartHandshake handshake;
  if (!handshake.open()) {
    std::fprintf(stderr, "dns-skelk: cannot start the daemon: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "dns-skelk: cannot start the daemon: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    point_standard_descriptors_at(std::move(null));
    run_daemon_child(resolver, lock, handshake);
  }
  // A supervisor that reads the pid file once this process has ended finds
  // the daemon's id there.
  if (!handshake.wait_until_ready()) {
    std::fputs("dns-skelk: the daemon ended before it was running\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace

void sleep_microseconds(long microseconds) {
  if (microseconds <= 0) return;
  // nanosleep, unlike usleep, takes pauses of a second and more; a signal
  // that interrupts it does not shorten the pause.
  timespec left{microseconds / 1000000, (microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int64_t monotonic_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

Resolver::Resolver(const Layout& layout, ReverseLookup lookup, Pause pause, MonotonicClock clock)
    : cache(layout.cache_root, lookup),
      cache6(layout.cache_root6, std::move(lookup)),
      layout_(layout),
      pause_(std::move(pause)),
      clock_(std::move(clock)) {}

off_t Resolver::record_size() const {
  return static_cast<off_t>(walking6_ ? sizeof(HostRecord6) : sizeof(HostRecord));
}

void Resolver::report_not_regular(const std::string& path) {
  const int64_t now = clock_();
  if (skip_reported_ && now - last_skip_report_us_ < kPassIntervalMicroseconds) return;
  skip_reported_ = true;
  last_skip_report_us_ = now;
  log.log_activity_format("Skipped %s: not a regular file", path.c_str());
}

void Resolver::read_pacing() {
  // Never through a link, never hanging on a FIFO: anything but a regular
  // file leaves the pacing as it was, as a missing file does.
  UniqueFd fd(::open(layout_.statistics.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) report_not_regular(layout_.statistics);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    report_not_regular(layout_.statistics);
    return;
  }
  UniqueFile file(fdopen(fd.get(), "r"));
  if (!file) return;
  static_cast<void>(fd.release());  // the stream owns it now
  // A value the line does not supply keeps its previous content, and the
  // delay is computed all the same.
  if (std::fscanf(file.get(), "%i %i %i", &stats_tcp, &stats_udp, &stats_icmp) < 3) {
  }
  refresh_delay = record_pause_for(stats_tcp, stats_udp, stats_icmp);
}

void Resolver::refresh_tree(const std::string& directory) {
  // The directory itself is taken as named (the cache root is the
  // installation's); nothing below it is reached through a link.
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;  // unopenable (or a missing root): skipped for this pass
  walk_at(std::move(fd), directory, 0, Visit::refresh);
}

void Resolver::walk(Visit visit) {
  UniqueFd fd(::open(walk_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) walk_at(std::move(fd), walk_root(), 0, visit);
}

void Resolver::walk_at(UniqueFd directory, const std::string& path, int depth, Visit visit) {
  UniqueDir dir = directory_stream(std::move(directory));
  if (!dir) return;
  const int dir_fd = dirfd(dir.get());
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and every hidden name
    const std::string entry_path = path + "/" + entry->d_name;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished: skipped
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxWalkDepth) continue;
      // O_NOFOLLOW: a directory swapped for a link since the fstatat is not entered.
      if (UniqueFd below = open_subdirectory(dir_fd, entry->d_name))
        walk_at(std::move(below), entry_path, depth + 1, visit);
    } else if (S_ISREG(st.st_mode)) {
      if (visit == Visit::refresh)
        refresh_file_at(dir_fd, entry->d_name, entry_path);
      else
        sweep_file_at(dir_fd, entry->d_name, path, st);
    } else if (visit == Visit::refresh) {
      report_not_regular(entry_path);  // a link, FIFO, socket or device: never opened
    }
  }
}

void Resolver::refresh_file(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) refresh_file_at(dir.get(), name.c_str(), path);
}

void Resolver::refresh_file_at(int dir_fd, const char* name, const std::string& path) {
  read_pacing();
  size_t count = 0;
  {
    // Inserts append under this same lock, and check after locking that the
    // name still names their file: a file found here without a whole record
    // cannot be one that an insert is about to fill.
    LockedCacheFile file = open_cache_file_at(dir_fd, name, O_RDWR | O_NOATIME, LOCK_EX);
    if (file.result == CacheFileOpen::not_regular) report_not_regular(path);
    struct stat st {};
    if (file.result != CacheFileOpen::opened || ::fstat(file.fd.get(), &st) != 0) return;  // skipped, never removed
    count = static_cast<size_t>(st.st_size / record_size());
    entry_count += static_cast<int>(count);
    if (count == 0) {
      ::unlinkat(dir_fd, name, 0);  // the name in this directory, never one a link leads to
      return;
    }
  }
  // Records appended from here on are refreshed in the next pass.
  for (size_t i = 0; i < count; ++i) {
    if (walking6_)
      refresh_record<HostRecord6>(dir_fd, name, i);
    else
      refresh_record<HostRecord>(dir_fd, name, i);
  }
}

// The lookup may wait for name servers, so no lock is held across it: the
// record is read under the lock, looked up, and written back under the lock
// only if record i still holds the address that was looked up.
template <typename Record>
void Resolver::refresh_record(int dir_fd, const char* name, size_t index) {
  Record record{};
  {
    LockedCacheFile file = open_cache_file_at(dir_fd, name, O_RDONLY | O_NOATIME, LOCK_SH);
    if (file.result != CacheFileOpen::opened || !read_record_at(file.fd.get(), index, record)) return;
  }
  // Only a record whose address field holds an address is looked up and
  // rewritten; a damaged one is left as it stands.
  Record refreshed = record;  // the address field unchanged, byte for byte
  Resolved resolved = Resolved::failed;
  if constexpr (std::is_same_v<Record, HostRecord6>) {
    const std::optional<Ipv6Bytes> address = ipv6_of_field(record.address);
    if (!address) return;
    resolved = cache6.refresh_host_name(refreshed.host_name, *address);
  } else {
    const std::optional<Ipv4Address> address = Ipv4Address::from_field(record.address);
    if (!address) return;
    resolved = cache.refresh_host_name(refreshed.host_name, *address);
  }
  if (resolved == Resolved::failed) {
    // The name servers did not answer: the name stored is the best there is,
    // and the record is not written at all.
    ++failed_count;
    pause_after_record();
    return;
  }
  {
    LockedCacheFile file = open_cache_file_at(dir_fd, name, O_RDWR | O_NOATIME, LOCK_EX);
    Record now{};
    if (file.result == CacheFileOpen::opened && read_record_at(file.fd.get(), index, now) &&
        std::memcmp(now.address, record.address, sizeof record.address) == 0)
      write_record_at(file.fd.get(), index, refreshed);
  }
  pause_after_record();
}

void Resolver::pause_after_record() {
  pause_(refresh_delay);
  // A pass can last hours at the longest pause, while a storm adds names by
  // the thousand: the cap is kept between records too.
  if (clock_() - last_sweep_us_ >= kSweepIntervalMicroseconds) sweep();
}

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Removes the cache file if it still bears the look-up mark it was judged
// by: one looked up since, or replaced, stays. Under the writers' lock, so no
// insert is between its check and its append.
bool remove_if_unmarked_since(int dir_fd, const char* name, const timespec& looked_up) {
  const LockedCacheFile file = open_cache_file_at(dir_fd, name, O_RDONLY | O_NOATIME, LOCK_EX);
  struct stat st {};
  if (file.result != CacheFileOpen::opened || ::fstat(file.fd.get(), &st) != 0) return false;
  if (!same_time(st.st_atim, looked_up)) return false;
  return ::unlinkat(dir_fd, name, 0) == 0;
}

// The directory below the root that the sweep saw, reached again without a link.
UniqueFd open_swept_directory(const std::string& root, const std::string& relative) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t from = 0; dir && from < relative.size();) {
    const size_t slash = std::min(relative.find('/', from), relative.size());
    dir = open_subdirectory(dir.get(), relative.substr(from, slash - from).c_str());
    from = slash + 1;
  }
  return dir;
}

}  // namespace

void Resolver::sweep_file_at(int dir_fd, const char* name, const std::string& directory, const struct stat& st) {
  const auto records = static_cast<size_t>(st.st_size / record_size());
  if (records == 0) return;  // the refresh removes it
  if (std::time(nullptr) - st.st_atim.tv_sec >= unused_expiry.count()) {
    if (remove_if_unmarked_since(dir_fd, name, st.st_atim)) unused_removed += static_cast<int>(records);
    return;
  }
  const std::string& root = walk_root();
  swept_.push_back({directory.size() > root.size() ? directory.substr(root.size() + 1) : std::string(), name,
                    st.st_atim, records});
}

void Resolver::remove_over_cap() {
  size_t names = 0;
  for (const SweptFile& file : swept_) names += file.records;
  if (names > max_names) {
    std::stable_sort(swept_.begin(), swept_.end(), [](const SweptFile& a, const SweptFile& b) {
      return a.looked_up.tv_sec != b.looked_up.tv_sec ? a.looked_up.tv_sec < b.looked_up.tv_sec
                                                      : a.looked_up.tv_nsec < b.looked_up.tv_nsec;
    });
    for (const SweptFile& file : swept_) {
      if (names <= max_names) break;
      const UniqueFd dir = open_swept_directory(walk_root(), file.directory);
      if (!dir || !remove_if_unmarked_since(dir.get(), file.name.c_str(), file.looked_up)) continue;
      names -= file.records;
      over_cap_removed += static_cast<int>(file.records);
    }
  }
  swept_.clear();
}

void Resolver::sweep() {
  last_sweep_us_ = clock_();
  // Also between the records of a refresh walk, which goes on in its tree.
  const bool walking6 = walking6_;
  for (const bool ipv6 : {false, true}) {
    walking6_ = ipv6;
    swept_.clear();
    walk(Visit::sweep);
    remove_over_cap();
  }
  walking6_ = walking6;
}

void Resolver::refresh_pass() {
  entry_count = 0;
  failed_count = 0;
  unused_removed = 0;
  over_cap_removed = 0;
  sweep();
  refresh_tree(cache.root());
  walking6_ = true;
  refresh_tree(cache6.root());
  walking6_ = false;
  if (unused_removed > 0)
    log.log_activity_format("DNS entries removed: %i, not looked up for %i days", unused_removed,
                            static_cast<int>(unused_expiry.count() / 86400));
  if (over_cap_removed > 0)
    log.log_activity_format("DNS entries removed: %i, least recently looked up, over the cap of %zu",
                            over_cap_removed, max_names);
  if (entry_count > 0) log.log_activity_format("DNS entries: %i", entry_count);
  if (failed_count > 0) log.log_activity_format("DNS lookups failed: %i, their names kept", failed_count);
}

void Resolver::refresh_cycle() {
  const int64_t started = clock_();
  refresh_pass();
  pause_(pass_pause(refresh_delay, std::chrono::microseconds(clock_() - started)));
}

int run_dns_skelk(const Layout& layout, int argc, char** argv) {
  // First of all: whatever the starter left open is closed, and 0-2 lead
  // somewhere, so no file opened below becomes a standard descriptor.
  const bool settled = settle_inherited_descriptors();
  if (argc > 1) {
    // One-shot: the first argument only, and only a dotted quad reaches the
    // cache. Nothing is printed or logged, and the status is always 0.
    if (const auto address = Ipv4Address::parse(argv[1]))
      HostCache(layout.cache_root, system_reverse_lookup).cache_insert(*address);
    else if (const auto address6 = parse_ipv6_text(argv[1]))
      HostCache6(layout.cache_root6, system_reverse_lookup).cache_insert(*address6);
    return 0;
  }
  if (!settled) {
    std::fprintf(stderr, "dns-skelk: cannot open /dev/null: %s\n", std::strerror(errno));
    return 1;
  }
  return start_daemon(layout);
}

}  // namespace gvk
