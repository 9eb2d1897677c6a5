#include "dns-skelk/resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "common/address.h"
#include "common/record_file.h"
#include "common/text.h"

namespace gvk {

namespace {

constexpr auto kRecordSize = static_cast<off_t>(sizeof(HostRecord));

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The pacing formula in 32-bit arithmetic: a huge statistics line wraps, as an
// int of that width does, instead of overflowing (undefined) on the way.
int delay_from_counts(int tcp, int udp, int icmp) {
  const int64_t delay = 1000 * int64_t{tcp} + 100 * int64_t{udp} + 10 * int64_t{icmp};
  return static_cast<int32_t>(static_cast<uint32_t>(delay));
}

UniqueDir open_directory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  UniqueDir dir(fdopendir(fd.get()));
  if (dir) static_cast<void>(fd.release());  // the stream owns it now
  return dir;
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

void write_pid_file(const std::string& path, int pid) {
  // Nothing in the system reads this file: a failure to write it is ignored.
  UniqueFile file(std::fopen(path.c_str(), "we"));
  if (file) std::fprintf(file.get(), "%i\n", pid);
}

}  // namespace

long pass_pause_microseconds(int refresh_delay) {
  return refresh_delay > kMinimumPassPauseMicroseconds ? refresh_delay : kMinimumPassPauseMicroseconds;
}

namespace {

[[noreturn]] void run_daemon_child(Resolver& resolver, const Layout& layout) {
  const int pid = static_cast<int>(getpid());
  write_pid_file(layout.dns_skelk_pid, pid);
  resolver.log.log_activity_format("DNS skelk running - Process ID=%i", pid);
  for (;;) {
    resolver.refresh_pass();
    sleep_microseconds(pass_pause_microseconds(resolver.refresh_delay));
  }
}

int start_daemon(const Layout& layout) {
  Resolver resolver(layout, system_reverse_lookup, sleep_microseconds);
  resolver.log.set_path(layout.activity_log.c_str());
  std::fputs("DNS Skelk Activated...\n", stdout);
  std::fflush(stdout);  // before fork, so the child's copy of the buffer is empty

  // Problems before detaching are reported here, while standard error still
  // leads somewhere, and end with a failure status.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) {
    std::fprintf(stderr, "dns-skelk: cannot open /dev/null: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "dns-skelk: cannot start the daemon: %s\n", std::strerror(errno));
    return 1;
  }
  if (child > 0) return 0;
  point_standard_descriptors_at(std::move(null));
  run_daemon_child(resolver, layout);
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

Resolver::Resolver(const Layout& layout, ReverseLookup lookup, Pause pause)
    : cache(layout.cache_root, std::move(lookup)), layout_(layout), pause_(std::move(pause)) {}

void Resolver::read_pacing() {
  const char* path = layout_.statistics.c_str();
  if (!file_readable(path)) return;
  UniqueFile file(std::fopen(path, "re"));
  if (!file) return;  // gone since the test: the pacing stays as it was
  // A value the line does not supply keeps its previous content, and the
  // delay is computed all the same.
  if (std::fscanf(file.get(), "%i %i %i", &stats_tcp, &stats_udp, &stats_icmp) < 3) {
  }
  refresh_delay = delay_from_counts(stats_tcp, stats_udp, stats_icmp);
}

void Resolver::refresh_tree(const std::string& directory) {
  UniqueDir dir = open_directory(directory);
  if (!dir) return;  // unopenable (or a missing root): skipped for this pass
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and every hidden name
    const std::string path = directory + "/" + entry->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // vanished or dangling: skipped
    if (S_ISDIR(st.st_mode))
      refresh_tree(path);
    else if (S_ISREG(st.st_mode))
      refresh_file(path);
  }
}

void Resolver::refresh_file(const std::string& path) {
  read_pacing();
  size_t count = 0;
  {
    // Inserts append under this same lock, and check after locking that the
    // path still names their file: a file found here without a whole record
    // cannot be one that an insert is about to fill.
    UniqueFd fd = open_locked_cache_file(path, O_RDWR | O_NOFOLLOW, LOCK_EX);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;  // skipped, never removed
    count = static_cast<size_t>(st.st_size / kRecordSize);
    entry_count += static_cast<int>(count);
    if (count == 0) {
      ::unlink(path.c_str());
      return;
    }
  }
  // Records appended from here on are refreshed in the next pass.
  for (size_t i = 0; i < count; ++i) refresh_record(path, i);
}

// The lookup may wait for name servers, so no lock is held across it: the
// record is read under the lock, looked up, and written back under the lock
// only if record i still holds the address that was looked up.
void Resolver::refresh_record(const std::string& path, size_t index) {
  HostRecord record{};
  {
    UniqueFd fd = open_locked_cache_file(path, O_RDONLY | O_NOFOLLOW, LOCK_SH);
    if (!fd || !read_record_at(fd.get(), index, record)) return;
  }
  // Only a record whose address field holds an address is looked up and
  // rewritten; a damaged one is left as it stands.
  const std::optional<Ipv4Address> address = Ipv4Address::from_field(record.address);
  if (!address) return;

  HostRecord refreshed = record;  // the address field unchanged, byte for byte
  cache.resolve_host_name(refreshed.host_name, *address);
  {
    UniqueFd fd = open_locked_cache_file(path, O_RDWR | O_NOFOLLOW, LOCK_EX);
    HostRecord now{};
    if (fd && read_record_at(fd.get(), index, now) &&
        std::memcmp(now.address, record.address, sizeof record.address) == 0)
      write_record_at(fd.get(), index, refreshed);
  }
  pause_(refresh_delay);
}

void Resolver::refresh_pass() {
  entry_count = 0;
  refresh_tree(cache.root());
  if (entry_count > 0) log.log_activity_format("DNS entries: %i", entry_count);
}

int run_dns_skelk(const Layout& layout, int argc, char** argv) {
  if (argc > 1) {
    // One-shot: the first argument only, and only a dotted quad reaches the
    // cache. Nothing is printed or logged, and the status is always 0.
    if (const auto address = Ipv4Address::parse(argv[1]))
      HostCache(layout.cache_root, system_reverse_lookup).cache_insert(*address);
    return 0;
  }
  return start_daemon(layout);
}

}  // namespace gvk
