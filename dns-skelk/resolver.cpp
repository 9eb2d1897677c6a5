#include "dns-skelk/resolver.h"
// STUB
namespace gvk {
Resolver::Resolver(const Layout& layout, ReverseLookup lookup, Pause pause)
    : cache(layout.cache_root, std::move(lookup)), layout_(layout), pause_(std::move(pause)) {}
void Resolver::refresh_tree(const std::string&) {}
void Resolver::refresh_file(const std::string&) {}
void Resolver::refresh_pass() {}
int run_dns_skelk(const Layout&, int, char**) { return 0; }
}  // namespace gvk
