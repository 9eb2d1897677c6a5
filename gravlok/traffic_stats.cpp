#include "gravlok/traffic_stats.h"
// STUB
namespace gvk {
TrafficCounters::TrafficCounters(std::string statistics_path, const ActivityLog& log) : statistics_path_(std::move(statistics_path)), log_(log) {}
void TrafficCounters::count(Protocol) {}
void TrafficCounters::write_statistics() {}
void TrafficCounters::log_hourly_summary() {}
}  // namespace gvk
