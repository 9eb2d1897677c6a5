#include "gravlok/blacklist.h"
// STUB
namespace gvk {
Blacklist::Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache)
    : layout_(layout), log_(log), runner_(runner), cache_(cache), file_(layout.blacklist) {}
void Blacklist::start_firewall() {}
void Blacklist::block_source(const char*, int, const char*, int) {}
void Blacklist::age_blacklist() {}
int Blacklist::is_blacklisted(const char*) { return 0; }
}  // namespace gvk
