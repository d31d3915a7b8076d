/*
 * Builds test paths by appending lib or bin to roots that the build fixes as compile-time
 * constants.
 */
#include "tests/support/TestPaths.h"

namespace testsupport {

std::string BuildDir() { return CORVANE_BUILD_DIR; }
std::string SourceDir() { return CORVANE_SOURCE_DIR; }
std::string LibPath(const std::string& fileName) { return BuildDir() + "/lib/" + fileName; }
std::string BinPath(const std::string& fileName) { return BuildDir() + "/bin/" + fileName; }

}  // namespace testsupport
