#pragma once
// Recording import thread for camera models that declare import support.

class CNetworkCamera;

class CVQImportThread {
 public:
  virtual ~CVQImportThread() = default;
};
