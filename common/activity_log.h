// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Timestamped log lines: "%02i/%02i/%02i %2i:%02i %s  %s\n" in local time.
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

namespace gvk {

constexpr int kLineSize = 256;

// Formats one log line (with its newline) into line; a message too long for
// the 256-byte buffer is cut, never written past it. Returns the length.
int format_log_line(char (&line)[kLineSize], const std::tm& local, const char* message);

// Appends one line stamped with the current local time; an empty path does
// nothing. The log must be a regular file, reached without a link: a FIFO put
// in its place would stop the writer, and a link would point the daemon's
// writes (as root) at another file; either loses the line.
void append_log_line(const char* path, const char* message);

// Where each activity line goes besides the file: the system's journal.
// Tests hand in a recorder instead.
using Journal = std::function<void(const char* message)>;

// The journal through syslog(3): facility daemon, priority info, the process
// id with each message. ident must outlive the process (a literal). The
// connection is made at the first line, and made again if the journal
// restarts; a journal that cannot be reached loses the line silently.
Journal system_journal(const char* ident);

// The activity log. Its path is empty, and logging off, until set_path().
class ActivityLog {
 public:
  void set_path(const char* path);
  // Every line logged from here on also goes to the journal, without the
  // time stamp (the journal stamps it); the file stays as it is.
  void set_journal(Journal journal) { journal_ = std::move(journal); }
  [[nodiscard]] const char* path() const { return path_; }
  void log_activity(const char* message) const;
  // To the journal only: what must always show where the administrator
  // looks, without adding a line to the file.
  void log_journal(const char* message) const;
  // printf-style convenience: formats into a 256-byte buffer first.
  void log_activity_format(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void log_journal_format(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  char path_[kLineSize] = {};
  Journal journal_;
};

// A line about a lasting condition (a FIFO where a file belongs) is written at
// most once a minute, however often the condition is met: each pass of the
// loop would otherwise add one.
class MinuteNotice {
 public:
  // True when a line may be written at now (and then not again for a minute).
  bool due(std::time_t now);

 private:
  std::optional<std::time_t> last_;
};

}  // namespace gvk
