#include "common/host_cache.h"
// STUB
namespace gvk {
std::string system_reverse_lookup(const char*) { return {}; }
HostCache::HostCache(std::string cache_root, ReverseLookup lookup) : root_(std::move(cache_root)), lookup_(std::move(lookup)) {}
std::string HostCache::cache_file_path(const char*) const { return {}; }
int HostCache::cache_has_address(const char*) const { return 0; }
char* HostCache::cache_lookup_name(char* out, const char*) const { out[0] = 0; return out; }
char* HostCache::resolve_host_name(char* out, const char*) const { out[0] = 0; return out; }
void HostCache::cache_insert(const char*) const {}
}  // namespace gvk
