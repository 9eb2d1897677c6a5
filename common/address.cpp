#include "common/address.h"
// STUB
namespace gvk {
void format_dotted_quad(char (&out)[kDottedQuadSize], const uint8_t*) { out[0] = 0; }
bool is_dotted_quad(const char*) { return false; }
}  // namespace gvk
