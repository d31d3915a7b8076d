#pragma once
#include <string>

namespace testsupport {

// Folder of the build tree the tests were built in (holds lib/ and bin/).
std::string BuildDir();
// Root of the source tree (for fixtures and corpora).
std::string SourceDir();
// Full paths of the built artefacts.
std::string LibPath(const std::string& fileName);  // BuildDir()/lib/<fileName>
std::string BinPath(const std::string& fileName);  // BuildDir()/bin/<fileName>

}  // namespace testsupport
