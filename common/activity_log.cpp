// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/activity_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/safe_open.h"

namespace gvk {

namespace {

constexpr mode_t kLogFileMode = 0666;  // as fopen() made it: the umask decides

struct ClockHour {
  int hour;  // 1..12
  const char* marker;
};

// 0 -> 12 AM, 1..11 AM, 12 -> 12 PM, 13..23 -> 1..11 PM.
ClockHour twelve_hour_clock(int hour_of_day) {
  if (hour_of_day == 0) return {12, "AM"};
  if (hour_of_day < 12) return {hour_of_day, "AM"};
  if (hour_of_day == 12) return {12, "PM"};
  return {hour_of_day - 12, "PM"};
}

}  // namespace

int format_log_line(char (&line)[kLineSize], const std::tm& local, const char* message) {
  const ClockHour clock = twelve_hour_clock(local.tm_hour);
  // The year field is years since 2000, not the year modulo 100: 2100 prints 100.
  const int prefix = std::snprintf(line, sizeof line, "%02i/%02i/%02i %2i:%02i %s  ", local.tm_mon + 1,
                                   local.tm_mday, local.tm_year - 100, clock.hour, local.tm_min, clock.marker);
  if (prefix < 0 || prefix > kLineSize - 2) {  // cannot happen with a real date; keep a line anyway
    line[0] = '\n';
    line[1] = '\0';
    return 1;
  }
  // A message too long for the buffer is cut, but the line keeps its newline so
  // the next line still starts on a line of its own.
  const size_t room = static_cast<size_t>(kLineSize - 2 - prefix);  // minus newline and NUL
  const int shown = static_cast<int>(strnlen(message, room));
  const int rest = std::snprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), "%.*s\n", shown, message);
  return prefix + rest;
}

void append_log_line(const char* path, const char* message) {
  if (path == nullptr || path[0] == '\0') return;
  const OpenedFile file = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, Links::refused, kLogFileMode);
  // A log that cannot be opened loses the line: the writer has nowhere to report
  // that, and the daemon must go on.
  if (!file) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char line[kLineSize];
  const int length = format_log_line(line, local, message);
  // One write per line, so lines of two writers never interleave. A line that
  // cannot be written is lost, for the same reason.
  [[maybe_unused]] const ssize_t written = ::write(file.fd.get(), line, static_cast<size_t>(length));
}

void ActivityLog::set_path(const char* path) {
  path_[0] = '\0';
  // A path that does not fit is refused (logging stays off) rather than cut,
  // which would log into some other file.
  if (path == nullptr || std::strlen(path) >= sizeof path_) return;
  std::memcpy(path_, path, std::strlen(path) + 1);
}

void ActivityLog::log_activity(const char* message) const {
  if (path_[0] == '\0') return;  // logging off
  append_log_line(path_, message);
  if (journal_) journal_(message);
}

void ActivityLog::log_journal(const char* message) const {
  if (path_[0] == '\0') return;  // logging off
  if (journal_) journal_(message);
}

Journal system_journal(const char* ident) {
  // LOG_NDELAY is left out: the connection is made at the first line, after
  // start-up has settled the process's descriptors.
  ::openlog(ident, LOG_PID, LOG_DAEMON);
  return [](const char* message) { ::syslog(LOG_DAEMON | LOG_INFO, "%s", message); };
}

void ActivityLog::log_activity_format(const char* format, ...) const {
  if (path_[0] == '\0') return;
  char message[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  log_activity(message);
}

void ActivityLog::log_journal_format(const char* format, ...) const {
  if (path_[0] == '\0' || !journal_) return;
  char message[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  journal_(message);
}

}  // namespace gvk

namespace gvk {

bool MinuteNotice::due(std::time_t now) {
  // A clock set back starts the minute again rather than silencing the notice.
  if (last_ && now >= *last_ && now - *last_ < 60) return false;
  last_ = now;
  return true;
}

}  // namespace gvk
