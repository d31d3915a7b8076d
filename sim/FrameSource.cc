/*
 * Draws a numbered test picture, compresses it to JPEG and keeps the latest result. Picture holds
 * the mutex throughout, so readers that ask for the same frame together wait for one compression
 * and share it. The shared pointer lets a slow reader keep its picture after the cache has moved
 * on. Render relies on Picture having sized the pixel buffer.
 */
#include "sim/FrameSource.h"

#include <turbojpeg.h>

#include <algorithm>

#include "sim/Log.h"
#include "sim/Scene.h"

namespace camsim {

FrameSource::FrameSource(int width, int height, int quality)
    : m_width(width), m_height(height), m_quality(quality) {}

FrameSource::~FrameSource() {
  if (m_compressor != nullptr) tjDestroy(m_compressor);
}

std::shared_ptr<const std::string> FrameSource::Picture(uint64_t index, double t, bool motion) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // t is not part of the key: the same index and motion return the stored picture even for another
  // t.
  if (index == m_index && motion == m_motion && m_picture) return m_picture;
  // Made on first use: a camera nobody watches costs no picture memory.
  if (m_compressor == nullptr) m_compressor = tjInitCompress();
  if (m_compressor == nullptr) return nullptr;
  m_rgb.resize(static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * 3);
  Render(index, t, motion);
  // A null pointer makes the library allocate the buffer, which must go back through tjFree, after
  // a failure too.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(m_compressor, m_rgb.data(), m_width, 0, m_height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                  m_quality, TJFLAG_FASTDCT) != 0) {
    LogText(std::string("camsim: JPEG compression failed: ") + tjGetErrorStr2(m_compressor) + "\n");
    tjFree(jpeg);
    return nullptr;
  }
  m_picture = std::make_shared<const std::string>(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  // The key changes only after success, so after a failure it still matches the stored picture.
  m_index = index;
  m_motion = motion;
  return m_picture;
}

void FrameSource::Render(uint64_t index, double t, bool motion) {
  const MetadataBox box = MovingBox(t);
  // Fractions become pixels, with the right and bottom edges exclusive: 0.25 of 640 is column 160.
  const int bx0 = static_cast<int>(box.left * m_width), bx1 = static_cast<int>(box.right * m_width);
  const int by0 = static_cast<int>(box.top * m_height), by1 = static_cast<int>(box.bottom * m_height);
  // Moves the red gradient by 4 levels per frame; it repeats after 64 frames, as 64 * 4 is 256.
  const unsigned shift = static_cast<unsigned>(index * 4);
  unsigned char* p = m_rgb.data();
  for (int y = 0; y < m_height; ++y) {
    const unsigned char g = static_cast<unsigned char>(y * 255 / m_height);
    for (int x = 0; x < m_width; ++x, p += 3) {
      if (x >= bx0 && x < bx1 && y >= by0 && y < by1) {
        p[0] = motion ? 255 : 90;
        p[1] = motion ? 255 : 90;
        p[2] = motion ? 255 : 90;
        continue;
      }
      p[0] = static_cast<unsigned char>((static_cast<unsigned>(x) * 255 / static_cast<unsigned>(m_width) + shift) & 255);
      p[1] = g;
      p[2] = 128;
    }
  }
  // The frame number in binary along the top edge: 16 blocks, white for 1.
  const int block = std::max(1, std::min(m_width / 16, m_height / 8));
  for (int bit = 0; bit < 16; ++bit) {
    // Highest bit first: index 5 whitens blocks 13 and 15. Only the low 16 bits show, so 65536
    // looks like 0.
    const unsigned char v = ((index >> (15 - bit)) & 1) ? 255 : 0;
    for (int y = 0; y < block && y < m_height; ++y)
      for (int x = bit * block; x < (bit + 1) * block && x < m_width; ++x) {
        unsigned char* q = &m_rgb[(static_cast<size_t>(y) * m_width + x) * 3];
        q[0] = q[1] = q[2] = v;
      }
  }
}

}  // namespace camsim
