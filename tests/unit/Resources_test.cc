// Resources built into the module, the load-time entry point, and registration when
// the module handle is missing.
#include "platform/Resources.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "grandeye/Registration.h"
#include "platform/DllMain.h"
#include "tests/support/TestPaths.h"

namespace {

// Binary mode and the stream buffer iterator keep every byte, including whitespace. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Resources, TableHoldsEveryResourceFileByteForByte) {
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(testsupport::SourceDir() + "/grandeye/resources")) {
    if (e.path().extension() != ".xml") continue;
    ++files;
    // The id is the number at the start of the file name; std::stoi stops at the first non-digit
    // and throws if the name does not begin with a number.
    const int id = std::stoi(e.path().filename().string());
    SCOPED_TRACE(e.path().filename().string());
    const platform::ResourceHandle res = platform::FindResource(platform::OwnModuleHandle(), id, "XMLFILE");
    ASSERT_NE(res, nullptr);
    const std::string bytes = ReadFile(e.path());
    ASSERT_EQ(res->size, bytes.size());
    EXPECT_EQ(std::memcmp(res->data, bytes.data(), bytes.size()), 0);
  }
  // Without this count an empty directory would pass the loop unnoticed. Comparing it with the
  // table size also catches table entries that have no file.
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(platform::kEmbeddedResourceCount, files);
  // The table ends in an all-null entry.
  const platform::EmbeddedResource& end = platform::kEmbeddedResources[platform::kEmbeddedResourceCount];
  // Reading at the count itself is valid only because the table stores this end entry in addition
  // to the counted ones.
  EXPECT_EQ(end.type, nullptr);
  EXPECT_EQ(end.data, nullptr);
}

TEST(Resources, FindLoadLockSizeInOwnModule) {
  void* const self = platform::OwnModuleHandle();
  for (const int id : {103, 105, 106}) {
    SCOPED_TRACE(id);
    const platform::ResourceHandle res = platform::FindResource(self, id, "XMLFILE");
    ASSERT_NE(res, nullptr);
    const void* loaded = platform::LoadResource(self, res);
    ASSERT_NE(loaded, nullptr);
    const char* text = static_cast<const char*>(platform::LockResource(loaded));
    const std::size_t size = platform::SizeofResource(self, res);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(std::string(text, 5), "<?xml");
    // The size covers text only, with no terminating null inside it, so readers must go by the
    // size and not search for an end.
    EXPECT_EQ(std::memchr(text, '\0', size), nullptr);
  }
}

// The id, the type and the module handle must all match: 104 falls in a gap between used ids, and
// the type is compared by case and full length.
TEST(Resources, LookupsOutsideTheTableFail) {
  void* const self = platform::OwnModuleHandle();
  int other = 0;  // any address that is not a module handle
  EXPECT_EQ(platform::FindResource(self, 104, "XMLFILE"), nullptr);
  EXPECT_EQ(platform::FindResource(self, 103, "xmlfile"), nullptr);
  EXPECT_EQ(platform::FindResource(self, 103, "XMLFILE "), nullptr);
  EXPECT_EQ(platform::FindResource(self, 103, nullptr), nullptr);
  EXPECT_EQ(platform::FindResource(nullptr, 103, "XMLFILE"), nullptr);
  EXPECT_EQ(platform::FindResource(&other, 103, "XMLFILE"), nullptr);

  const platform::ResourceHandle res = platform::FindResource(self, 103, "XMLFILE");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(platform::LoadResource(nullptr, res), nullptr);
  EXPECT_EQ(platform::SizeofResource(&other, res), 0u);
  // A copy of an entry is not an entry of the module.
  const platform::EmbeddedResource copy = *res;
  EXPECT_EQ(platform::LoadResource(self, &copy), nullptr);
  EXPECT_EQ(platform::SizeofResource(self, &copy), 0u);
  EXPECT_EQ(platform::LoadResource(self, nullptr), nullptr);
}

// This program links the plug-in's objects statically, so its own load ran the entry
// point with the program's handle.
TEST(Resources, EntryPointKeptTheModuleHandleAtLoad) {
  // A null path asks for the main program's own handle. The dlclose below gives back only the
  // reference taken here.
  void* program = dlopen(nullptr, RTLD_LAZY);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(platform::OwnModuleHandle(), program);
  EXPECT_EQ(g_moduleHandle, program);
  dlclose(program);
}

TEST(Resources, EntryPointKeepsTheHandleForEveryReason) {
  void* const saved = g_moduleHandle;
  int fake = 0;
  EXPECT_EQ(DllMain(&fake, platform::kDllProcessDetach, nullptr), 1);
  EXPECT_EQ(g_moduleHandle, &fake);
  // This second call also puts the real handle back, which later lookups in the same process
  // depend on.
  EXPECT_EQ(DllMain(saved, platform::kDllProcessAttach, nullptr), 1);
  EXPECT_EQ(g_moduleHandle, saved);
}

TEST(Resources, RegistrationWithoutModuleHandleFailsAfterWritingKindAndCount) {
  void* const saved = g_moduleHandle;
  // Clears descriptions that an earlier successful registration may have left, which would
  // otherwise hide the failure.
  for (auto& d : g_xmlDesc) {
    d.text = nullptr;
    d.size = 0;
  }
  g_moduleHandle = nullptr;
  uint8_t kind = 0, count = 0;
  EXPECT_EQ(registerPlugin(&kind, &count), 0);
  EXPECT_EQ(kind, 20);
  EXPECT_EQ(count, 3);
  // Neither starting value is a valid result, so the checks below prove that the failing call
  // overwrites both outputs with null and 0. The pointer is never dereferenced.
  const char* xml = reinterpret_cast<const char*>(1);
  int size = -1;
  EXPECT_EQ(GetXmlDesc_0(&xml, &size), 0);
  EXPECT_EQ(xml, nullptr);
  EXPECT_EQ(size, 0);

  // With the handle restored, registration returns the size of resource 106 and fills the
  // descriptions again, so the globals are usable for whatever test runs next.
  g_moduleHandle = saved;
  EXPECT_EQ(registerPlugin(&kind, &count), static_cast<int>(platform::FindResource(saved, 106, "XMLFILE")->size));
  EXPECT_GT(GetXmlDesc_0(&xml, &size), 0);
}

}  // namespace
