#include "gravlok/load_monitor.h"
// STUB
namespace gvk {
void system_set_priority(pid_t, int) {}
LoadMonitor::LoadMonitor(std::string proc_stat_path, SetPriority set_priority) : proc_stat_path_(std::move(proc_stat_path)), set_priority_(std::move(set_priority)) {}
void LoadMonitor::sample_cpu_load() {}
float LoadMonitor::busy_share(int) const { return 0; }
void LoadMonitor::renice_step(pid_t) {}
}  // namespace gvk
