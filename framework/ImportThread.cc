// Recording import: the import thread and the device's import operations.
#include "framework/ImportThread.h"

#include <boost/chrono.hpp>
#include <cstdio>
#include <limits>
#include <string>

#include "framework/Clock.h"
#include "framework/NetworkCamera.h"
#include "platform/LibraryPin.h"

namespace {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kMinInterval = 2000000;  // 0.2 s
constexpr int64_t kLeadIn = 30000000;      // the camera is asked for 3 s more before the start

// Time stamps come from the host and the camera: sums and differences saturate
// instead of overflowing.
int64_t Saturated(__int128 value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Milliseconds the transfer is ahead of its bandwidth: the time that total bytes
// take at bandwidth kbit/s (1 kbit = 1024 bits) minus the time elapsed, both in
// 100-ns ticks, or 0 when it is not ahead.
int64_t PacingDebtMs(int64_t total, int bandwidth, int64_t elapsed) {
  const __int128 due = (static_cast<__int128>(total) * 10000000 * 8 / 1024) / (bandwidth > 0 ? bandwidth : 1);
  if (due <= elapsed) return 0;
  return Saturated((due - elapsed) / kTicksPerMs);
}

int ClampedBandwidth(int bandwidth) { return bandwidth > 0 ? bandwidth : 1; }

// The import whose thread this is; null on every other thread.
thread_local const CVQImportThread* t_runningImport = nullptr;

}  // namespace

CVQImportThread::CVQImportThread(int64_t startTime, int64_t endTime, int bandwidth, int param, int importId,
                                 CNetworkCamera* camera)
    : m_camera(camera),
      m_bandwidth(bandwidth),
      m_param(param),
      m_importId(importId),
      m_startTime(startTime),
      m_endTime(endTime) {}

bool CVQImportThread::OnOwnThread() const { return t_runningImport == this; }

void CVQImportThread::Launch() {
  if (m_camera == nullptr) return;
  std::shared_ptr<CVQImportThread> self = shared_from_this();
  void* const libraryReference = AcquireLibraryReference();
  try {
    boost::thread::attributes attrs;
    attrs.set_stack_size(kStackSize);
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_thread = boost::thread(attrs, [self = std::move(self), libraryReference]() mutable {
      ReleaseLibraryReferenceAtThreadExit(libraryReference);
      // Held in this frame, not in the thread object, which the handle keeps.
      std::shared_ptr<CVQImportThread> import = std::move(self);
      t_runningImport = import.get();
      import->Run();
      import.reset();  // the last reference when the device has gone: ends the object here
      t_runningImport = nullptr;
    });
  } catch (...) {
    ReleaseLibraryReference(libraryReference);
    throw;
  }
}

void CVQImportThread::Stop() {
  m_abort.store(true);
  if (OnOwnThread()) {
    m_deviceGone = true;
    return;
  }
  boost::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    thread = std::move(m_thread);
  }
  if (!thread.joinable()) return;
  try {
    thread.join();
  } catch (...) {
  }
  if (thread.joinable()) thread.detach();
}

CVQImportThread::~CVQImportThread() {
  if (!OnOwnThread()) {
    Stop();
    return;
  }
  // The thread's own last reference: it is leaving and cannot wait for itself.
  std::lock_guard<std::mutex> lock(m_threadMutex);
  if (m_thread.joinable()) m_thread.detach();
}

void CVQImportThread::Report(int code, const char* text) {
  if (m_deviceGone) return;
  const CNetworkCamera::ImportRegistration reg = m_camera->m_importClbk.Get();
  if (reg.fn != nullptr) reg.fn(reg.w6, m_importId, code, text, reg.w5);
}

void CVQImportThread::Run() {
  try {
    Transfer();
  } catch (...) {
    try {
      Report(IMPORT_INTERNAL_EXCEPTION, "Internal Exception");
    } catch (...) {
    }
  }
  // Last action: from here on StartImport accepts a new import.
  if (!m_deviceGone) m_camera->m_importRunning.store(false);
}

void CVQImportThread::Transfer() {
  const int64_t clock = m_camera->GetCameraTime();
  const int64_t now = NowFileTime();

  if (static_cast<__int128>(m_endTime) - m_startTime < kMinInterval) {
    Report(IMPORT_INVALID_INTERVAL, "Interval too small!");
    return;
  }
  if (m_startTime >= now) {
    Report(IMPORT_INVALID_INTERVAL, "Request of a video in the future!");
    return;
  }
  m_startTime = Saturated(static_cast<__int128>(m_startTime) - kLeadIn);

  // The camera's clock may differ from ours: ask for the interval on its clock.
  const int64_t shift = clock != 0 ? Saturated(static_cast<__int128>(clock) - now) : 0;
  const int64_t start = Saturated(static_cast<__int128>(m_startTime) + shift);
  const int64_t end = Saturated(static_cast<__int128>(m_endTime) + shift);

  const int started =
      m_camera->StartImportSession(m_importId, 0, start, end, shift, m_bandwidth.load(), m_param);
  if (started != 1) {
    Report(started, ("Import Start Error = " + std::to_string(started)).c_str());
    return;
  }
  Report(IMPORT_STARTED, "Import started");

  const int64_t t0 = NowFileTime();
  int64_t total = 0;  // bytes since the start of the transfer
  for (;;) {
    if (m_abort.load()) {
      Report(IMPORT_ABORT_REQUESTED, "Abort requested");
      return;
    }
    int bytes = 0;
    const int r = m_camera->ReadImportData(m_importId, 0, start, end, m_bandwidth.load(), m_param, &bytes);
    if (r == IMPORT_READ_CHUNK || r == IMPORT_READ_CHUNK_MORE) {
      // Paced on the running total, so short stalls are made up later.
      total += bytes;
      const int64_t elapsed = Saturated(static_cast<__int128>(NowFileTime()) - t0);
      const int64_t waitMs = PacingDebtMs(total, m_bandwidth.load(), elapsed);
      if (waitMs > 0) {
        std::printf("Sleep = %lld\n", static_cast<long long>(waitMs));
        std::fflush(stdout);
        if (!m_abort.load())
          boost::this_thread::sleep_for(boost::chrono::milliseconds(waitMs < kMaxSleepMs ? waitMs : kMaxSleepMs));
      }
      continue;
    }
    if (r == IMPORT_READ_COMPLETE)
      Report(IMPORT_FINISHED, "Import finished!");
    else if (r == IMPORT_READ_ENDED_EARLY)
      Report(IMPORT_FINISHED_MISSING_END, "Import finished, missing end");
    else
      Report(r, ("Import Error = " + std::to_string(r)).c_str());
    // An abort that arrived during the last chunk is acknowledged as well.
    if (m_abort.load()) Report(IMPORT_ABORT_REQUESTED, "Abort requested");
    return;
  }
}

void EndImport(CNetworkCamera& device) {
  const std::shared_ptr<CVQImportThread> import = std::atomic_exchange(&device.m_importThread, {});
  if (import) import->Stop();
}

// ---- Device operations ----

int64_t CNetworkCamera::GetCameraTime() { return 0; }

int CNetworkCamera::StartImportSession(int, int, int64_t, int64_t, int64_t, int, int) { return 0; }

int CNetworkCamera::ReadImportData(int, int, int64_t, int64_t, int, int, int*) { return 1; }

void CNetworkCamera::SetImportClbk(void* w1, void* w2, void* w3, ImportClbk w4, void* w5, void* w6) {
  m_importClbk.Set(ImportRegistration{w1, w2, w3, w4, w5, w6});
}

int CNetworkCamera::StartImport(int importId, int, int64_t start, int64_t end, int bandwidth, int param) {
  if (!m_importSupported) return CAMERR_NOT_IMPLEMENTED;
  // One test-and-set: of two concurrent calls only one starts an import.
  bool idle = false;
  if (!m_importRunning.compare_exchange_strong(idle, true)) return CAMERR_ANOTHER_IMPORT_IN_PROGRESS;
  try {
    auto import = std::make_shared<CVQImportThread>(start, end, ClampedBandwidth(bandwidth), param, importId, this);
    // Published before its thread starts, so a Quit from its first report finds it.
    const std::shared_ptr<CVQImportThread> previous = std::atomic_exchange(&m_importThread, import);
    if (previous) previous->Stop();  // its thread has done its work; joined here
    import->Launch();
  } catch (...) {
    // No thread: nothing runs, so a later StartImport may try again.
    m_importRunning.store(false);
    return CAMERR_INTERNAL_ERROR;
  }
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetImportBandwidth(int importId, int bandwidth) {
  if (!m_importSupported) return CAMERR_NOT_IMPLEMENTED;
  const std::shared_ptr<CVQImportThread> import = std::atomic_load(&m_importThread);
  if (!m_importRunning.load() || !import || import->ImportId() != importId) return CAMERR_INVALID_DATA;
  import->SetBandwidth(ClampedBandwidth(bandwidth));
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::AbortImport(int importId) {
  if (!m_importSupported) return CAMERR_NOT_IMPLEMENTED;
  const std::shared_ptr<CVQImportThread> import = std::atomic_load(&m_importThread);
  if (!m_importRunning.load() || !import || import->ImportId() != importId) return CAMERR_INVALID_DATA;
  import->Abort();
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::ImportCamRemoteRecording(int, int value) {
  if (!m_importSupported) return CAMERR_NOT_IMPLEMENTED;
  m_importRemoteRecording.store(value);
  return CAMERR_SUCCESSFUL;
}
