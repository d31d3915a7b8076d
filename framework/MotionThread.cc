// The housekeeping thread and the device's tick: motion and input polls on every
// tick, alarm registration, ageing, the configuration-text poll and the
// certificate alarm every five seconds.
#include "framework/MotionThread.h"

#include <algorithm>
#include <atomic>
#include <boost/chrono.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "framework/Clock.h"
#include "framework/JoinDeferral.h"
#include "framework/NetworkCamera.h"
#include "platform/LibraryPin.h"

namespace {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kFiveSeconds = 50000000;
// Alarms and auxiliary inputs not refreshed for this long are removed.
constexpr int64_t kExpiryAge = 2400000000;

constexpr int kCertificateAlarmId = 1008;
constexpr int kCertificateAlarmType = 20;
const char kCertificateAlarmName[] = "Invalid Camera Certificate";

std::atomic<int> g_periodMs{1000};

// The thread object whose ThreadProc runs on this thread.
thread_local CVQMotionThread* t_currentThread = nullptr;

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
    if (IsCurrentThread()) {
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
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopRequested = true;
  }
  m_stop.Request();
}

bool CVQMotionThread::IsCurrentThread() const { return t_currentThread == this; }

bool CVQMotionThread::IsStopRequested() {
  std::lock_guard<std::mutex> lock(m_stopMutex);
  return m_stopRequested;
}

unsigned CVQMotionThread::ThreadProc(void* arg) {
  auto* self = static_cast<CVQMotionThread*>(arg);
  CNetworkCamera* const camera = self->m_camera;
  t_currentThread = self;
  unsigned result = 0;
  {
    const ScopedStopToken token(&self->m_stop);
    result = RunTicks(self);
  }
  try {
    std::lock_guard<std::mutex> lock(self->m_finishedMutex);
    self->m_finished = true;
  } catch (...) {
  }
  try {
    camera->OnHousekeepingEnded();
  } catch (...) {
  }
  // Read while this object is certainly whole: once the count below drops, another
  // thread may delete it.
  const bool deleteDevice = self->m_deleteDevice;
  const bool endDevice = self->m_endDevice;
  if (deleteDevice) {
    // The device's other housekeeping threads stopped without a wait (started and
    // stopped from this thread's callbacks) end first: once stopped, they do not
    // wait for this one.
    try {
      camera->ReapStoppedMotionThreads();
    } catch (...) {
    }
  }
  // The last use of the device: it waits for this thread before it goes.
  try {
    std::lock_guard<std::mutex> lock(camera->m_stoppedThreadsMutex);
    --camera->m_housekeepingRunning;
    camera->m_housekeepingEnded.notify_all();
  } catch (...) {
  }
  if (deleteDevice) {
    // Quit was called from one of this thread's callbacks and left the device to
    // it. The device lock, taken once, orders the end after the host's last export
    // that held it (on any thread). The device's end deletes this object too,
    // without waiting for the thread it runs on; neither is used after it.
    try {
      { const std::lock_guard<std::mutex> lastExport(camera->m_deviceMutex); }
      if (endDevice) {
        // Quit came while the host's Connect was still inside: what Quit left for
        // here ends now that Connect has let the lock go.
        try { camera->DeviceDisconnect(); } catch (...) {}
        try { camera->EndActivity(); } catch (...) {}
      }
      camera->WaitUntilNoCallInside();
      delete camera;
    } catch (...) {
    }
  }
  t_currentThread = nullptr;
  return result;
}

unsigned CVQMotionThread::RunTicks(CVQMotionThread* self) {
  CNetworkCamera* const camera = self->m_camera;
  unsigned result = 0;
  try {
    // The device stores this object right after the constructor returns; a
    // tick before that would do nothing and delay the first pass by a period.
    for (int waited = 0; waited < PeriodMs(); ++waited) {
      if (camera->m_motionThread.load() == self || self->IsStopRequested()) break;
      boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    }
    // A thread of an earlier connection that was stopped without a wait may still
    // be finishing its last tick: ticks of one device never overlap. Once it has
    // left, its object is deleted here; this thread's own object, stopped already
    // as well, stays for whoever waits for it.
    std::vector<CVQMotionThread*> ended;
    {
      std::unique_lock<std::mutex> lock(camera->m_stoppedThreadsMutex);
      while (camera->m_housekeepingRunning > 1 && !self->IsStopRequested())
        camera->m_housekeepingEnded.wait_for(lock, std::chrono::milliseconds(10));
      if (camera->m_housekeepingRunning <= 1) {
        std::vector<CVQMotionThread*>& stopped = camera->m_stoppedThreads;
        for (CVQMotionThread* t : stopped)
          if (t != self) ended.push_back(t);
        stopped.erase(std::remove_if(stopped.begin(), stopped.end(), [self](CVQMotionThread* t) { return t != self; }),
                      stopped.end());
      }
    }
    for (CVQMotionThread* t : ended) delete t;
    for (;;) {
      if (self->IsStopRequested()) {
        result = 1;
        break;
      }
      const int64_t t0 = NowFileTime();
      try {
        camera->Tick();
      } catch (...) {
        // A failed poll or callback ends this tick only; the next one runs as usual.
      }
      const int64_t t1 = NowFileTime();
      const int64_t sleepMs = SleepAfterTick(t1 - t0, PeriodMs());
      if (sleepMs == 0) continue;  // a long tick: the next one starts at once
      if (self->IsStopRequested()) continue;
      // A stop request ends the sleep at once.
      self->m_stop.SleepFor(static_cast<int>(sleepMs));
    }
  } catch (...) {
    // Nothing leaves the thread; it ends as if stopped.
  }
  return result;
}

bool CVQMotionThread::RunsFor(const CNetworkCamera* camera) {
  return t_currentThread != nullptr && t_currentThread->m_camera == camera;
}

void CVQMotionThread::DeleteDeviceAtEnd(bool endDevice) {
  CVQMotionThread* const self = t_currentThread;
  if (self == nullptr) return;
  try {
    self->RequestStop();
  } catch (...) {
  }
  // The host may unload the library as soon as Quit has returned; this thread
  // still runs in it until its start function has returned.
  ReleaseLibraryReferenceAtThreadExit(AcquireLibraryReference());
  self->m_deleteDevice = true;
  self->m_endDevice = endDevice;
}

bool CNetworkCamera::ReapStoppedMotionThreads() {
  std::vector<CVQMotionThread*> ready;
  bool elsewhere = false;
  {
    std::lock_guard<std::mutex> lock(m_stoppedThreadsMutex);
    const bool mayWait = !JoinDeferral::Active();
    std::vector<CVQMotionThread*> kept;
    for (CVQMotionThread* t : m_stoppedThreads) {
      if (t->IsCurrentThread()) {
        kept.push_back(t);
      } else if (mayWait) {
        ready.push_back(t);
      } else {
        kept.push_back(t);
        elsewhere = true;
      }
    }
    m_stoppedThreads.swap(kept);
  }
  for (CVQMotionThread* t : ready) delete t;  // waits for the thread
  return !elsewhere;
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
