/*
 * Tests whether a picture file can be written and later writes it, both with plain system calls
 * that turn errno into a readable reason. The test leaves an existing file's content alone.
 */
#include "host/SnapshotFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

std::string Reason(const std::string& what, const std::string& path, int error) {
  return "cannot " + what + " " + path + ": " + std::strerror(error);
}

}  // namespace

bool CheckSnapshotWritable(const std::string& path, std::string& why) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno != ENOENT) {
    why = Reason("write", path, errno);
    return false;
  }
  // O_EXCL makes sure that the file removed below is one this call created.
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    why = Reason("write", path, errno);
    return false;
  }
  close(fd);
  unlink(path.c_str());
  return true;
}

bool WriteSnapshot(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    why = Reason("open", path, errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes sets no errno, so it is reported as a full disk.
      why = Reason("write", path, n < 0 ? errno : ENOSPC);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (close(fd) != 0) {
    why = Reason("write", path, errno);
    return false;
  }
  return true;
}

}  // namespace host
