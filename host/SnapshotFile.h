#pragma once
// The file plugin-host run --snapshot writes the last picture to. It is checked
// before the camera is connected, so a run that could never write it fails
// before it starts rather than after it has run.
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Whether path can be opened for writing: an existing file is opened without
// being changed, a missing one is created and removed again. false with the
// reason ("cannot write x.jpg: Permission denied") when not.
bool CheckSnapshotWritable(const std::string& path, std::string& why);

// Writes the bytes to path, replacing what was there. false with the reason
// when it cannot be opened, written or closed.
bool WriteSnapshot(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why);

}  // namespace host
