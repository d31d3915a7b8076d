// The built utility library, loaded as the camera plug-in loads it: its two calls and
// the plug-in's dependency on it by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"

namespace {

using EncodeFn = char* (*)(const char*, unsigned);
using DeleteFn = void (*)(char*, bool);

// Loads libkx410.so afresh for each fixture test, looks up its two calls by name and checks the
// Base64 text they return. Encode is the usual path: it calls the library, copies the text and
// hands the buffer back. Decode is an independent inverse, so the round-trip test does not lean on
// the library to judge itself. The last test needs no fixture, because it reads the symbol and
// dependency tables with nm and readelf through Command.
class Kx410 : public ::testing::Test {
 protected:
  void SetUp() override {
    m_lib = dlopen(testsupport::LibPath("libkx410.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_lib, nullptr) << dlerror();
    // dlsym finds these only under their plain, unmangled names, and the cast is unchecked, so
    // EncodeFn and DeleteFn must match the library's signatures.
    m_encode = reinterpret_cast<EncodeFn>(dlsym(m_lib, "base64Encode"));
    m_delete = reinterpret_cast<DeleteFn>(dlsym(m_lib, "KX410_Delete"));
    ASSERT_NE(m_encode, nullptr);
    ASSERT_NE(m_delete, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when m_lib may still be null.
    if (m_lib) dlclose(m_lib);
  }

  // Encodes through the library and frees its text as the plug-in does.
  std::string Encode(const std::string& bytes) {
    // The length goes along explicitly, so bytes after a NUL are encoded too.
    char* text = m_encode(bytes.data(), unsigned(bytes.size()));
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return "(null)";
    std::string out(text);
    // The text must be copied into out before this call gives up the buffer.
    m_delete(text, true);
    return out;
  }

  void* m_lib = nullptr;
  EncodeFn m_encode = nullptr;
  DeleteFn m_delete = nullptr;
};

// Standard Base64 decoding, strict: only the alphabet, "=" only in the last group.
bool Decode(const std::string& text, std::string& out) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t g = 0; g < text.size(); g += 4) {
    unsigned v = 0;
    int pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[g + k];
      if (c == '=') {
        // Padding may fill only the third and fourth places of the final group.
        if (g + 4 != text.size() || k < 2) return false;
        ++pads;
        // A pad shifts in six zero bits, so the bytes keep their places: "Zg==" gives 25, 32, 0,
        // 0, thus v = 0x660000, and v >> 16 is 0x66, "f".
        v <<= 6;
        continue;
      }
      if (pads) return false;
      const auto at = kAlphabet.find(c);
      if (at == std::string::npos) return false;
      v = (v << 6) | unsigned(at);
    }
    out += char(v >> 16);
    if (pads < 2) out += char((v >> 8) & 0xff);
    if (pads < 1) out += char(v & 0xff);
  }
  return true;
}

std::string Command(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace

TEST_F(Kx410, EncodesTheStandardVectorsOfLengthsZeroToSix) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("f"), "Zg==");
  EXPECT_EQ(Encode("fo"), "Zm8=");
  EXPECT_EQ(Encode("foo"), "Zm9v");
  EXPECT_EQ(Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(Encode("foobar"), "Zm9vYmFy");
}

TEST_F(Kx410, BinaryBytesRoundTripAtEveryLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);  // NUL and high bytes included
  std::string decoded;
  const std::string allText = Encode(all);
  ASSERT_TRUE(Decode(allText, decoded));
  EXPECT_EQ(decoded, all);
  EXPECT_NE(allText.find('+'), std::string::npos);
  EXPECT_NE(allText.find('/'), std::string::npos);

  std::mt19937 rng(7);
  for (size_t n = 0; n <= 64; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = char(rng() & 0xff);
    const std::string text = Encode(bytes);
    // Each started group of three bytes gives four characters: n = 4 gives 4 * (6 / 3) = 8.
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3)) << "length " << n;
    ASSERT_TRUE(Decode(text, decoded)) << "length " << n << ": " << text;
    EXPECT_EQ(decoded, bytes) << "length " << n;
  }
}

TEST_F(Kx410, NullDataAndNullText) {
  char* empty = m_encode(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  m_delete(empty, true);
  // Null data is accepted with length zero and gives an empty text; with a nonzero length it gives
  // null.
  EXPECT_EQ(m_encode(nullptr, 3), nullptr);
  m_delete(nullptr, true);
}

TEST(Kx410Library, ExportsItsTwoCallsAndTheCameraPluginNeedsItByName) {
  const std::string symbols = Command("nm -D --defined-only " + testsupport::LibPath("libkx410.so"));
  // The leading space and the newline make the whole symbol name match, not just a part of it.
  EXPECT_NE(symbols.find(" base64Encode\n"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find(" KX410_Delete\n"), std::string::npos) << symbols;
  const std::string dynamic = Command("readelf -d " + testsupport::LibPath("libcorvane.so"));
  EXPECT_NE(dynamic.find("Shared library: [libkx410.so]"), std::string::npos) << dynamic;
}
