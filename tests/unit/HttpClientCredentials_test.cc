// The Authorization line must not depend on how the utility library pads: this test
// program brings its own base64Encode and KX410_Delete (they take the place of
// libkx410.so's), one that leaves the pad positions unpadded and one that fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/HttpClient.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

enum class Library { kUnpadded, kFails };
Library g_library = Library::kUnpadded;

}  // namespace

extern "C" char* base64Encode(const char* data, unsigned length) {
  if (g_library == Library::kFails) return nullptr;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  for (unsigned i = 0; i < length; i += 3) {
    unsigned v = unsigned(in[i]) << 16;
    if (i + 1 < length) v |= unsigned(in[i + 1]) << 8;
    if (i + 2 < length) v |= in[i + 2];
    for (int k = 0; k < 4; ++k) out += kAlphabet[(v >> (18 - 6 * k)) & 63];  // zero bits where "=" belongs
  }
  char* text = new char[out.size() + 1];
  std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

extern "C" void KX410_Delete(char* text, bool) { delete[] text; }

namespace {

std::string AuthorizationLine(const char* user, const char* password) {
  testsupport::LoopbackHttpServer server;
  server.SetReply(testsupport::ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\n").Close());
  char answer[256];
  int size = sizeof answer;
  int headerLength = 0;
  int socket = -1;
  HttpGet(server.Url("/x").c_str(), user, password, answer, &size, &headerLength, &socket, HTTP_MODE_CLOSE, 1, 3000);
  const std::string request = server.Received(0);
  const auto at = request.find("Authorization:");
  if (at == std::string::npos) return "(none)";
  return request.substr(at, request.find("\r\n", at) + 2 - at);
}

}  // namespace

TEST(HttpGetCredentials, PadPositionsAreSetWhateverTheLibraryPutThere) {
  g_library = Library::kUnpadded;
  EXPECT_EQ(AuthorizationLine("admin", "1234"), "Authorization: Basic YWRtaW46MTIzNA==\r\n");  // 10 bytes
  EXPECT_EQ(AuthorizationLine("abc", "d"), "Authorization: Basic YWJjOmQ=\r\n");             // 5 bytes
  EXPECT_EQ(AuthorizationLine("abc", "de"), "Authorization: Basic YWJjOmRl\r\n");            // 6 bytes
}

TEST(HttpGetCredentials, FailingLibraryGivesAnEmptyCredentialText) {
  g_library = Library::kFails;
  EXPECT_EQ(AuthorizationLine("admin", "1234"), "Authorization: Basic \r\n");
  g_library = Library::kUnpadded;
}
