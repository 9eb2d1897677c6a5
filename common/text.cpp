#include "common/text.h"
// STUB: to be implemented.
namespace gvk {
int file_readable(const char*) { return 0; }
char* text_copy(char* dest, const char*) { return dest; }
int text_len(const char*) { return 0; }
const char* text_mid(char* dest, const char*, int, int) { return dest; }
const char* text_left(char* dest, const char*, int) { return dest; }
const char* text_right(char* dest, const char*, int) { return dest; }
const char* text_ltrim(char* dest, const char*) { return dest; }
char* text_rtrim(char* dest, const char*) { return dest; }
char* text_trim(char* dest, const char*) { return dest; }
int text_equal_nocase(const char*, const char*) { return 0; }
int text_find(const char*, const char*) { return 0; }
int text_find_from(const char*, const char*, int) { return 0; }
int text_find_last(const char*, const char*) { return 0; }
int char_is_digit(int) { return 0; }
int32_t text_to_int(const char*) { return 0; }
char* int_to_text(char* dest, int32_t) { return dest; }
char* int64_to_text(char* dest, int64_t) { return dest; }
char* text_reverse(char* text) { return text; }
char* text_fill(char* dest, char, int) { return dest; }
char* text_concat(char* dest, const char*, ...) { return dest; }
}  // namespace gvk
