#include "common/activity_log.h"
// STUB
namespace gvk {
int format_log_line(char (&line)[kLineSize], const std::tm&, const char*) { line[0] = 0; return 0; }
void append_log_line(const char*, const char*) {}
void ActivityLog::set_path(const char*) {}
void ActivityLog::log_activity(const char*) const {}
void ActivityLog::log_activity_format(const char*, ...) const {}
}  // namespace gvk
