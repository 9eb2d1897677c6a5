#include "common/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gvk {
namespace {

TEST(FormatDottedQuad, WritesBytesInNetworkOrder) {
  struct Case { uint8_t bytes[4]; const char* want; };
  const Case cases[] = {
      {{192, 0, 2, 10}, "192.0.2.10"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},  // the longest form: 15 characters
      {{1, 20, 3, 200}, "1.20.3.200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char out[kDottedQuadSize];
    std::memset(out, '#', sizeof out);
    format_dotted_quad(out, c.bytes);
    EXPECT_STREQ(out, c.want);
    EXPECT_TRUE(is_dotted_quad(out));
  }
}

TEST(IsDottedQuad, AcceptsOnlyTheCanonicalForm) {
  struct Case { const char* text; bool want; };
  const Case cases[] = {
      {"1.2.3.4", true},          {"0.0.0.0", true},            {"255.255.255.255", true},
      {"192.0.2.10", true},       {"10.100.0.1", true},
      {"", false},                {"1.2.3", false},             {"1.2.3.4.5", false},
      {"01.2.3.4", false},        {"1.2.3.04", false},          {"1.2.3.00", false},
      {"256.1.1.1", false},       {"1.1.1.256", false},         {"1000.1.1.1", false},
      {"0255.1.1.1", false},      {"1.2.3.4 ", false},          {" 1.2.3.4", false},
      {"1.2.3.4; reboot", false}, {"-1.2.3.4", false},          {"+1.2.3.4", false},
      {"1..2.3", false},          {"1.2.3.", false},            {".1.2.3", false},
      {"1.2.3.4\n", false},       {"a.b.c.d", false},           {"1.2.3.4/24", false},
      {"../../etc", false},       {"1.2.3.4.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(is_dotted_quad(c.text), c.want);
  }
  EXPECT_FALSE(is_dotted_quad(nullptr));
}

TEST(IsDottedQuad, EveryByteValueRoundTrips) {
  for (int v = 0; v < 256; ++v) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), 0, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v)};
    char out[kDottedQuadSize];
    format_dotted_quad(out, bytes);
    EXPECT_TRUE(is_dotted_quad(out)) << out;
  }
}

}  // namespace
}  // namespace gvk
