#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace camsim {

// The process-wide stop request. Waiting threads poll WakeFd() beside their own
// socket: it turns readable, and stays so, once Stop() ran.
class Stopper {
 public:
  Stopper();
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  bool Ok() const { return m_pipe[0] >= 0; }
  void Stop();
  bool Stopped() const { return m_stopped; }
  int WakeFd() const { return m_pipe[0]; }
  // Sleeps ms milliseconds; false when stopped before or during the sleep.
  bool Sleep(int ms);

 private:
  int m_pipe[2] = {-1, -1};
  std::atomic<bool> m_stopped{false};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

}  // namespace camsim
