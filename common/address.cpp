#include "common/address.h"

#include <cstring>

#include <cstdio>

namespace gvk {

void format_dotted_quad(char (&out)[kDottedQuadSize], const uint8_t* bytes) {
  // Four components of at most three digits and three dots: 15 characters, always fits.
  std::snprintf(out, sizeof out, "%i.%i.%i.%i", bytes[0], bytes[1], bytes[2], bytes[3]);
}

bool is_dotted_quad(const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int component = 0; component < 4; ++component) {
    if (component > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;  // no sign, no blank, no empty component
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;  // no leading zero
    int value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      value = value * 10 + (*p - '0');
    }
    if (value > 255) return false;
  }
  // Four components of 1..3 digits and three dots cannot exceed 15 characters.
  return *p == '\0';
}

bool field_holds_dotted_quad(const char (&field)[kDottedQuadSize]) {
  return std::memchr(field, '\0', sizeof field) != nullptr && is_dotted_quad(field);
}

std::string address_key(const char* text, size_t max_length) {
  std::string key(text, strnlen(text, max_length));
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

}  // namespace gvk
