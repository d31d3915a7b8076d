// The "%f" number reader against the C library's own sscanf("%f") in the "C"
// locale: what it accepts, what it refuses, and the value it reads.
#include "grandeye/ScanfFloat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Reference {
  bool read;
  float value;
};

Reference Sscanf(const std::string& text) {
  float v = -7.0f;
  const bool read = std::sscanf(text.c_str(), "%f", &v) == 1;
  return {read, v};
}

// Same outcome, and the same value (bit for bit, or NaN for NaN).
::testing::AssertionResult SameAsSscanf(const std::string& text) {
  const Reference want = Sscanf(text);
  float got = -7.0f;
  const bool read = ScanfFloat(text, got);
  const bool same = read == want.read && (std::isnan(got) ? std::isnan(want.value)
                                                          : std::memcmp(&got, &want.value, sizeof got) == 0);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\": sscanf " << want.read << " " << want.value
                                       << ", ScanfFloat " << read << " " << got;
}

class ScanfFloatTest : public ::testing::Test {
 protected:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(ScanfFloatTest, TableOfEdgeCases) {
  struct Case {
    const char* text;
    bool read;
    float value;  // when read (NaN: any NaN)
  };
  const float inf = INFINITY;
  const Case cases[] = {
      {"0.5", true, 0.5f},       {"  3", true, 3.0f},      {"+.5", true, 0.5f},     {"-0.25x", true, -0.25f},
      {"5.", true, 5.0f},        {"1.e5", true, 1e5f},     {"1e5x", true, 1e5f},    {"1e+5", true, 1e5f},
      {"1e", true, 1.0f},        {"1e+", true, 1.0f},      {"1.5e-", true, 1.5f},   {"1,5", true, 1.0f},
      {"0x1p3", true, 8.0f},     {"0X1.8P+1", true, 3.0f}, {"0x.8", true, 0.5f},    {"0x1p", true, 1.0f},
      {"0x.p1", true, 0.0f},     {"00x1", true, 0.0f},     {"0e", true, 0.0f},
      {"inf", true, inf},        {"-inf", true, -inf},     {"INF", true, inf},      {"infinity", true, inf},
      {"InFiNiTy", true, inf},   {"infx", true, inf},      {"infinityx", true, inf},
      {"nan", true, NAN},        {"nan(12)", true, NAN},   {"-nan", true, NAN},
      // Texts "%f" refuses, where strtof would read 0 or inf.
      {"0x", false, 0},          {"0X", false, 0},         {"-0x", false, 0},       {"0xp3", false, 0},
      {"0xg", false, 0},         {"infin", false, 0},      {"infinit", false, 0},   {"in", false, 0},
      {"na", false, 0},          {"+", false, 0},          {"-", false, 0},         {".", false, 0},
      {".e5", false, 0},         {"e5", false, 0},         {"+-1", false, 0},       {"", false, 0},
      {"   ", false, 0},         {"- 1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(SameAsSscanf(c.text));
    float v = -7.0f;
    ASSERT_EQ(ScanfFloat(c.text, v), c.read);
    if (!c.read)
      EXPECT_EQ(v, -7.0f);  // a refused text leaves the value alone
    else if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v));
    else
      EXPECT_EQ(v, c.value);
  }
}

TEST_F(ScanfFloatTest, AgreesWithSscanfOnEveryShortText) {
  // Every text of up to five characters over the characters that matter to the
  // grammar: signs, digits, point, exponent letters, "x", the letters of "inf"
  // and "nan", and a space.
  const std::string alphabet = "01.eEpPxX+-infa ";
  std::string text;
  size_t failures = 0;
  for (size_t length = 1; length <= 5 && failures < 10; ++length) {
    std::vector<size_t> digit(length, 0);
    for (;;) {
      text.clear();
      for (size_t d : digit) text += alphabet[d];
      const auto r = SameAsSscanf(text);
      if (!r) {
        ADD_FAILURE() << r.message();
        if (++failures >= 10) break;
      }
      size_t k = 0;
      while (k < length && ++digit[k] == alphabet.size()) digit[k++] = 0;
      if (k == length) break;
    }
  }
}

TEST_F(ScanfFloatTest, TextEndsAtItsFirstZeroByteAndTheViewsEnd) {
  float v = 0;
  EXPECT_TRUE(ScanfFloat(std::string_view("0.5\0" "9", 5), v));
  EXPECT_EQ(v, 0.5f);
  EXPECT_FALSE(ScanfFloat(std::string_view("0x1p3", 2), v));  // only "0x" is in view
  EXPECT_EQ(v, 0.5f);
  EXPECT_TRUE(ScanfFloat(std::string_view("0.25", 3), v));
  EXPECT_EQ(v, 0.2f);
}

}  // namespace
