// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Timestamped log lines: "%02i/%02i/%02i %2i:%02i %s  %s\n" in local time.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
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

// What the journal gets of an activity line besides its text: the kind of
// event and, for a block's lines, whose block, which rule, which port and
// where it came from (empty or -1: not known), and a syslog priority.
struct JournalFields {
  std::string event;   // GRAVLOK_EVENT: "block", "unblock", "start", ...
  std::string source;  // GRAVLOK_SOURCE: the address or network blocked
  std::string rule;    // GRAVLOK_RULE
  int port = -1;       // GRAVLOK_PORT: the destination port judged
  std::string origin;  // GRAVLOK_ORIGIN: "rule", "administrator", "remote", "start-up"
  int priority = -1;   // PRIORITY; -1: by the message (warning for a failure, else info)
};

// Where each activity line goes besides the file: the system's journal.
// Tests hand in a recorder instead.
using Journal = std::function<void(const char* message)>;
using FieldJournal = std::function<void(const char* message, const JournalFields& fields)>;

// The fields of a line that no event scope names: the event and priority
// told from its text ("Blocked ..." a block, "Cannot ..." a warning).
JournalFields fields_of_message(const char* message);

// The journal's own protocol (sd_journal_send's): one datagram of fields to
// socket_path, MESSAGE, PRIORITY, SYSLOG_IDENTIFIER=ident, SYSLOG_FACILITY=3
// and the GRAVLOK_ fields, so that "journalctl GRAVLOK_EVENT=block" finds
// them. Where no journal listens there, the line goes through syslog(3) as
// ever (facility daemon, the process id with each message). ident must
// outlive the process (a literal). A line that reaches neither is lost.
FieldJournal system_journal(const char* ident, const char* socket_path = "/run/systemd/journal/socket");

// The datagram of the protocol for one line: "KEY=VALUE\n" per field, a value
// holding a newline in the protocol's binary form.
std::string journal_datagram(const char* ident, const char* message, const JournalFields& fields);

// The activity log. Its path is empty, and logging off, until set_path().
class ActivityLog {
 public:
  void set_path(const char* path);
  // Every line logged from here on also goes to the journal, without the
  // time stamp (the journal stamps it); the file stays as it is.
  void set_journal(FieldJournal journal) { journal_ = std::move(journal); }
  void set_journal(Journal journal) {
    journal_ = [j = std::move(journal)](const char* message, const JournalFields&) { j(message); };
  }
  // The lines logged while it lives carry these fields to the journal.
  class EventScope {
   public:
    EventScope(const ActivityLog& log, JournalFields fields) : log_(log), saved_(log.event_) {
      fields_ = std::move(fields);
      log_.event_ = &fields_;
    }
    ~EventScope() { log_.event_ = saved_; }
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

   private:
    const ActivityLog& log_;
    const JournalFields* saved_;
    JournalFields fields_;
  };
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
  FieldJournal journal_;
  mutable const JournalFields* event_ = nullptr;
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
