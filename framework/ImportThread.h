#pragma once
// Recording import thread for camera models that declare import support: drives
// the model's import operations, paces the transfer to a bandwidth and reports
// status codes with texts to the host's import callback.

#include <atomic>
#include <boost/thread.hpp>
#include <cstdint>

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

class CVQImportThread {
 public:
  static constexpr unsigned kStackSize = 0x40000;
  // A single pacing sleep never exceeds this, so an abort or a new bandwidth
  // takes effect within about a second plus one chunk.
  static constexpr int64_t kMaxSleepMs = 1000;

  // Starts the thread on Run (256 KiB stack) unless camera is null. Throws the
  // thread library's resource exception when no thread can be started.
  CVQImportThread(int64_t startTime, int64_t endTime, int bandwidth, int param, int importId,
                  CNetworkCamera* camera);
  // Asks the import to end and waits for the thread: at most the model's
  // current ReadImportData plus one pacing sleep.
  virtual ~CVQImportThread();
  CVQImportThread(const CVQImportThread&) = delete;
  CVQImportThread& operator=(const CVQImportThread&) = delete;

  void Run();

  int ImportId() const { return m_importId; }
  void SetBandwidth(int bandwidth) { m_bandwidth.store(bandwidth); }
  void Abort() { m_abort.store(true); }

 private:
  // The steps of Run up to its end; may throw.
  void Transfer();
  void Report(int code, const char* text);

  std::atomic<bool> m_abort{false};
  boost::thread m_thread;
  CNetworkCamera* m_camera;  // not owned
  std::atomic<int> m_bandwidth;  // kbit/s, 1 kbit = 1024 bits; at least 1
  int m_param;
  int m_importId;
  int64_t m_startTime;
  int64_t m_endTime;
};

// Ends the device's import, if one runs, and waits for its thread. Called before
// the device is destroyed, so the thread never calls into a half-destroyed model.
void EndImport(CNetworkCamera& device);
