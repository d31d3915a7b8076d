#pragma once
// Recording import thread for camera models that declare import support: drives
// the model's import operations, paces the transfer to a bandwidth and reports
// status codes with texts to the host's import callback.

#include <atomic>
#include <boost/thread.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

class CNetworkCamera;

// Codes reported through the import callback; a model's own error result is
// reported unchanged.
enum ImportStatus {
  IMPORT_FINISHED = 0,
  IMPORT_ABORT_REQUESTED = 4,
  IMPORT_INTERNAL_EXCEPTION = 6,
  IMPORT_INVALID_INTERVAL = 8,
  IMPORT_FINISHED_MISSING_END = 9,
  IMPORT_STARTED = 11,
};

// Results of the model's ReadImportData.
enum ImportReadResult {
  IMPORT_READ_COMPLETE = 0,
  IMPORT_READ_CHUNK = 12,
  IMPORT_READ_CHUNK_MORE = 13,
  IMPORT_READ_ENDED_EARLY = 14,
};

// Shared by the device and by the thread itself: the host may end the device from
// its import callback, on the import thread, and the thread still uses this object
// until it has left it.
class CVQImportThread : public std::enable_shared_from_this<CVQImportThread> {
 public:
  static constexpr unsigned kStackSize = 0x40000;
  // A single pacing sleep never exceeds this, so an abort or a new bandwidth
  // takes effect within about a second plus one chunk.
  static constexpr int64_t kMaxSleepMs = 1000;

  // Makes the import; Launch starts its thread.
  CVQImportThread(int64_t startTime, int64_t endTime, int bandwidth, int param, int importId,
                  CNetworkCamera* camera);
  // Stops the import unless this runs on the import thread itself (its last
  // reference going at its end).
  virtual ~CVQImportThread();
  CVQImportThread(const CVQImportThread&) = delete;
  CVQImportThread& operator=(const CVQImportThread&) = delete;

  // Starts the thread on Run (256 KiB stack) unless the camera is null; the thread
  // holds a reference to this object and keeps the library loaded until it ends.
  // Throws the thread library's resource exception when no thread can be started.
  // REQUIRES: this object is owned by a shared reference.
  void Launch();
  // Asks the import to end and waits for the thread: at most the model's current
  // ReadImportData plus one pacing sleep. Called on the import thread itself (from
  // the host's import callback) it does not wait: the thread makes no further call
  // to the device or the host and ends once the callback has returned.
  void Stop();

  void Run();

  int ImportId() const { return m_importId; }
  void SetBandwidth(int bandwidth) { m_bandwidth.store(bandwidth); }
  void Abort() { m_abort.store(true); }

 private:
  // The steps of Run up to its end; may throw.
  void Transfer();
  void Report(int code, const char* text);
  bool OnOwnThread() const;

  std::atomic<bool> m_abort{false};
  std::mutex m_threadMutex;  // guards m_thread: Launch, Stop and the destructor
  boost::thread m_thread;
  CNetworkCamera* m_camera;  // not owned
  bool m_deviceGone = false;  // import thread only: the device was ended from a callback
  std::atomic<int> m_bandwidth;  // kbit/s, 1 kbit = 1024 bits; at least 1
  int m_param;
  int m_importId;
  int64_t m_startTime;
  int64_t m_endTime;
};

// Ends the device's import, if one runs, and waits for its thread (on the import
// thread itself: see Stop). Called before the device is destroyed, so the thread
// never calls into a half-destroyed model.
void EndImport(CNetworkCamera& device);
