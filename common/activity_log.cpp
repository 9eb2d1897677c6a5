// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/activity_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/safe_open.h"
#include "common/service_notify.h"
#include "common/unique_fd.h"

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
  if (!journal_) return;
  JournalFields told = fields_of_message(message);
  if (event_ != nullptr) {
    // A failure told among an event's lines is a failure, of that event's block.
    JournalFields fields = *event_;
    if (told.priority < LOG_INFO) {
      fields.event = told.event;
      fields.priority = told.priority;
    }
    journal_(message, fields);
    return;
  }
  journal_(message, told);
}

void ActivityLog::log_journal(const char* message) const {
  if (path_[0] == '\0') return;  // logging off
  if (journal_) journal_(message, fields_of_message(message));
}

JournalFields fields_of_message(const char* message) {
  static constexpr struct {
    const char* prefix;
    const char* event;
    int priority;
  } kKinds[] = {
      {"Blocked ", "block", LOG_INFO},
      {"Unblocked ", "unblock", LOG_INFO},
      {"Would block ", "would-block", LOG_INFO},
      {"Gravlok Activated", "start", LOG_INFO},
      {"DNS Skelk Activated", "start", LOG_INFO},
      {"Gravlok running", "running", LOG_INFO},
      {"DNS skelk running", "running", LOG_INFO},
      {"Gravlok stopped", "stop", LOG_NOTICE},
      {"Reloading configuration", "reload", LOG_INFO},
      {"Packet Logging", "packet-log", LOG_INFO},
      {"Packets Processed", "summary", LOG_INFO},
      {"  ->", "summary", LOG_INFO},
      {"Failed", "command-failed", LOG_WARNING},
      {"Killed", "command-failed", LOG_WARNING},
      {"Cannot ", "error", LOG_WARNING},
      {"Firewall", "firewall", LOG_INFO},
      {"Fleet", "fleet", LOG_INFO},
      {"Watching", "watch", LOG_INFO},
      {"No longer watching", "watch", LOG_INFO},
  };
  JournalFields fields;
  fields.event = "activity";
  fields.priority = LOG_INFO;
  for (const auto& kind : kKinds) {
    if (std::strncmp(message, kind.prefix, std::strlen(kind.prefix)) != 0) continue;
    fields.event = kind.event;
    fields.priority = kind.priority;
    break;
  }
  return fields;
}

namespace {

void add_field(std::string& out, const char* key, std::string_view value) {
  if (value.find('\n') == std::string_view::npos) {
    out.append(key).append("=").append(value).append("\n");
    return;
  }
  // KEY, newline, the value's length as 64-bit little-endian, the value, newline.
  out.append(key).append("\n");
  uint64_t length = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
  out.append(value).append("\n");
}

}  // namespace

std::string journal_datagram(const char* ident, const char* message, const JournalFields& fields) {
  std::string out;
  const int priority = fields.priority >= 0 ? fields.priority : fields_of_message(message).priority;
  add_field(out, "MESSAGE", message);
  add_field(out, "PRIORITY", std::to_string(priority));
  add_field(out, "SYSLOG_FACILITY", std::to_string(LOG_DAEMON >> 3));
  add_field(out, "SYSLOG_IDENTIFIER", ident);
  add_field(out, "GRAVLOK_EVENT", fields.event.empty() ? fields_of_message(message).event : fields.event);
  if (!fields.source.empty()) add_field(out, "GRAVLOK_SOURCE", fields.source);
  if (!fields.rule.empty()) add_field(out, "GRAVLOK_RULE", fields.rule);
  if (fields.port >= 0) add_field(out, "GRAVLOK_PORT", std::to_string(fields.port));
  if (!fields.origin.empty()) add_field(out, "GRAVLOK_ORIGIN", fields.origin);
  return out;
}

FieldJournal system_journal(const char* ident, const char* socket_path) {
  // Nothing is opened here: the first line opens the socket (and syslog's
  // connection, if it comes to that), after start-up has settled the
  // process's descriptors. LOG_NDELAY is left out for the same reason.
  ::openlog(ident, LOG_PID, LOG_DAEMON);
  auto fd = std::make_shared<UniqueFd>();
  const std::string path = socket_path;
  return [ident, path, fd](const char* message, const JournalFields& fields) {
    if (send_unix_datagram(*fd, path, journal_datagram(ident, message, fields))) return;
    fd->reset();  // made again at the next line: the journal may restart
    ::syslog(LOG_DAEMON | LOG_INFO, "%s", message);
  };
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
  journal_(message, fields_of_message(message));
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
