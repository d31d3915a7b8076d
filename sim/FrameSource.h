#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace camsim {

// JPEG pictures of one camera's test pattern, made with libjpeg-turbo. All
// readers of a camera share the picture of the current frame number, so many
// MJPEG clients cost one compression per frame.
class FrameSource {
 public:
  FrameSource(int width, int height, int quality);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // Picture number index at time t (seconds), with the moving square drawn
  // bright while motion is on. Null when compression failed.
  std::shared_ptr<const std::string> Picture(uint64_t index, double t, bool motion);

 private:
  void Render(uint64_t index, double t, bool motion);

  const int m_width;
  const int m_height;
  const int m_quality;
  std::mutex m_mutex;  // guards everything below (the compressor is not thread-safe)
  void* m_compressor = nullptr;
  std::vector<unsigned char> m_rgb;
  uint64_t m_index = UINT64_MAX;
  bool m_motion = false;
  std::shared_ptr<const std::string> m_picture;
};

}  // namespace camsim
