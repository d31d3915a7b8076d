// The housekeeping thread and the device's tick: motion and input polls on every
// tick, alarm registration, ageing, the configuration-text poll and the
// certificate alarm every five seconds.
#include "framework/MotionThread.h"

#include <atomic>
#include <boost/chrono.hpp>
#include <string>

#include "framework/Clock.h"
#include "framework/NetworkCamera.h"

namespace {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kFiveSeconds = 50000000;
// Alarms and auxiliary inputs not refreshed for this long are removed.
constexpr int64_t kExpiryAge = 2400000000;

constexpr int kCertificateAlarmId = 1008;
constexpr int kCertificateAlarmType = 20;
const char kCertificateAlarmName[] = "Invalid Camera Certificate";

std::atomic<int> g_periodMs{1000};

}  // namespace

int CVQMotionThread::PeriodMs() { return g_periodMs.load(std::memory_order_relaxed); }

void CVQMotionThread::SetPeriodMsForTesting(int periodMs) {
  g_periodMs.store(periodMs > 0 ? periodMs : 1, std::memory_order_relaxed);
}

int64_t CVQMotionThread::SleepAfterTick(int64_t tickDuration, int periodMs) {
  const int64_t period = periodMs;
  if (tickDuration < 0) return period;  // the wall clock stepped back
  if (tickDuration >= period * kTicksPerMs) return 0;
  return period - tickDuration / kTicksPerMs;
}

CVQMotionThread::CVQMotionThread(CNetworkCamera* camera) : m_camera(camera) {
  if (camera == nullptr) return;
  boost::thread::attributes attrs;
  attrs.set_stack_size(kStackSize);
  m_thread = boost::thread(attrs, [this] { ThreadProc(this); });
}

CVQMotionThread::~CVQMotionThread() {
  bool finished;
  {
    std::lock_guard<std::mutex> lock(m_finishedMutex);
    finished = m_finished;
  }
  if (!finished) RequestStop();
  if (m_thread.joinable()) {
    // Joined even when finished: the thread may still be on its way out.
    if (m_thread.get_id() == boost::this_thread::get_id()) {
      m_thread.detach();  // deleted from its own tick: cannot wait for itself
    } else {
      try {
        m_thread.join();
      } catch (...) {
      }
      if (m_thread.joinable()) m_thread.detach();
    }
  }
}

void CVQMotionThread::RequestStop() {
  std::lock_guard<std::mutex> lock(m_stopMutex);
  m_stopRequested = true;
}

bool CVQMotionThread::IsStopRequested() {
  std::lock_guard<std::mutex> lock(m_stopMutex);
  return m_stopRequested;
}

unsigned CVQMotionThread::ThreadProc(void* arg) {
  auto* self = static_cast<CVQMotionThread*>(arg);
  unsigned result = 0;
  try {
    // The device stores this object right after the constructor returns; a
    // tick before that would do nothing and delay the first pass by a period.
    for (int waited = 0; waited < PeriodMs(); ++waited) {
      if (self->m_camera->m_motionThread.load() == self || self->IsStopRequested()) break;
      boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    }
    for (;;) {
      if (self->IsStopRequested()) {
        result = 1;
        break;
      }
      const int64_t t0 = NowFileTime();
      try {
        self->m_camera->Tick();
      } catch (...) {
        // A failed poll or callback ends this tick only; the next one runs as usual.
      }
      const int64_t t1 = NowFileTime();
      const int64_t sleepMs = SleepAfterTick(t1 - t0, PeriodMs());
      if (sleepMs == 0) continue;  // a long tick: the next one starts at once
      if (self->IsStopRequested()) continue;
      // Not cut short by a stop request: the request is seen on waking.
      boost::this_thread::sleep_for(boost::chrono::milliseconds(sleepMs));
    }
  } catch (...) {
    // Nothing leaves the thread; it ends as if stopped.
  }
  try {
    std::lock_guard<std::mutex> lock(self->m_finishedMutex);
    self->m_finished = true;
  } catch (...) {
  }
  return result;
}

void CNetworkCamera::Tick() {
  // The thread object stays valid for the whole tick: it is deleted only after
  // the thread has ended.
  CVQMotionThread* const thread = m_motionThread.load();
  if (thread == nullptr || thread->IsStopRequested()) return;

  if (!IsCamConnected()) {
    m_lastPeriodic = 0;
    return;
  }

  const int64_t now = NowFileTime();
  if (m_lastPeriodic < now - kFiveSeconds) {
    // The stamp 1 marks the first pass after a connection, so the second tick
    // runs a pass as well.
    m_lastPeriodic = m_lastPeriodic == 0 ? 1 : NowFileTime();

    if (m_ioEnabled.load() != 0) RefreshIOAlarms();
    if (thread->IsStopRequested()) return;
    if (m_motionEnabled.load() != 0) RefreshMotionAlarms();
    if (thread->IsStopRequested()) return;

    ExpireAlarms(NowFileTime() - kExpiryAge);
    if (m_expireAux.load()) ExpireAuxInputs(NowFileTime() - kExpiryAge);
    if (thread->IsStopRequested()) return;

    const Registration<ConfigChangedClbk> configClbk = m_configChangedClbk.Get();
    if (m_configPollRounds != 0 && configClbk.fn != nullptr) {
      ++m_configPollCount;
      if (m_configPollCount >= m_configPollRounds) {
        std::string text;
        if (GetConfigText(text) && text != m_lastConfig) {
          CallHost(configClbk, text.c_str());
          m_lastConfig = text;
        }
        m_configPollCount = 0;
      }
    }

    // Copied under its lock: the host may replace the text meanwhile.
    std::string certificate;
    {
      std::lock_guard<std::mutex> lock(m_certificateMutex);
      certificate = m_certificate;
    }
    if (!certificate.empty()) {
      AddAlarm(kCertificateAlarmId, kCertificateAlarmName, kCertificateAlarmType, 0);
      SetAlarmState(kCertificateAlarmId, m_certificateState.load(), 0, 0, "");
    }
  }

  if (m_motionEnabled.load() != 0 && IsCamConnected()) PollMotion();
  if (thread->IsStopRequested()) return;
  if (m_ioEnabled.load() != 0 && IsCamConnected()) PollIOInputs();
}

int CNetworkCamera::SetMotionEnabled(int enable) {
  const int value = enable != 0 ? 1 : 0;
  m_motionEnabled.store(value);
  return value;
}

void CNetworkCamera::SetIOEnabled(int enable) { m_ioEnabled.store(enable); }
