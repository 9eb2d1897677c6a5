#include "gravlok/resolver_dispatch.h"
// STUB
namespace gvk {
ResolverDispatch::ResolverDispatch(const Layout& layout, CommandRunner& runner) : layout_(layout), runner_(runner), file_(layout.resolver_state) {}
Command ResolverDispatch::resolver_command(const char* address) const { return {layout_.resolver_program, address}; }
void ResolverDispatch::dispatch_resolver(const char*, const Command&) {}
int ResolverDispatch::is_in_resolver_state(const char*) { return 0; }
void ResolverDispatch::age_resolver_state() {}
}  // namespace gvk
