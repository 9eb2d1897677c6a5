#pragma once
// DottedQuad: an IPv4 address as text "a.b.c.d", at most 15 characters, kept in
// 16-byte fields.
#include <cstddef>
#include <cstdint>
#include <string>

namespace gvk {

constexpr int kDottedQuadSize = 16;

// Writes "%i.%i.%i.%i" of four address bytes in network order.
void format_dotted_quad(char (&out)[kDottedQuadSize], const uint8_t* bytes);

// True only for the canonical form that format_dotted_quad writes: four decimal
// components 0..255 without leading zeros, joined by three dots. Anything else
// (a damaged record, a hostile argument) never reaches a path or a command.
bool is_dotted_quad(const char* text);

// True when a 16-byte address field read from disk holds a dotted quad: its
// NUL lies inside the field (a damaged field is never read past or cut short,
// which could turn it into another address) and the text is canonical.
bool field_holds_dotted_quad(const char (&field)[kDottedQuadSize]);

// The key of an address in an index: its text (read no further than
// max_length bytes) with a..z folded to upper case, so that two keys are equal
// exactly when the texts are equal to text_equal_nocase.
std::string address_key(const char* text, size_t max_length);

}  // namespace gvk
