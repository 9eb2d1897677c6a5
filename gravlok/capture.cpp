#include "gravlok/capture.h"
// STUB
namespace gvk {
bool decode_datagram(Protocol, const uint8_t*, size_t, Packet&) { return false; }
Capture::Capture(const Layout& layout, const HostCache& cache, ResolverDispatch& dispatch, TrafficCounters& counters, Rules& rules)
    : layout_(layout), cache_(cache), dispatch_(dispatch), counters_(counters), rules_(rules) {}
int Capture::read_packets(int, int, int) { return 0; }
void Capture::handle_datagram(Protocol, const uint8_t*, size_t) {}
void Capture::log_packet(const char*, int, const char*, int, int) const {}
}  // namespace gvk
