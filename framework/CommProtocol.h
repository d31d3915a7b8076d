/*
 * Puts a class interface over a C function table that the host supplies for a streaming protocol.
 * Device code calls the abstract interface; the wrapper looks the table up through the registered
 * provider, creates one module instance and passes its handle as the first argument of every
 * forwarded call. Results come back unchanged. The table pointer is not tested when forwarding, so
 * a wrapper must come from Create, which discards one without a table. Destruction ends the
 * instance first and then gives the module back to the provider.
 */
#pragma once
// One streaming-protocol module instance of the host, as the device code sees it.

#include <cstdint>
#include <string>

#include "framework/ProtocolProvider.h"

// Separates the device code from the host's table layout: callers hold this type and see neither
// the table nor the instance handle.
class IVQ_CommProtocol {
 public:
  // Virtual so that deleting through this base type still runs the wrapper's release of the
  // instance and module.
  virtual ~IVQ_CommProtocol() = default;
  virtual int CallEntry2() = 0;
  virtual int CallEntry3() = 0;
  virtual int CallEntry4() = 0;
  virtual int CallEntry5() = 0;
  virtual int SetSecureConn(const char* certificate) = 0;
  virtual int Connect() = 0;
  virtual int SetToDisconnect() = 0;
  virtual int Disconnect() = 0;
  virtual int ForceKeyFrame() = 0;
  virtual int DestroyInstance() = 0;
  virtual int CallEntry1(int w1, int w2, int w3) = 0;
  virtual int SetVideoClbk(ProtVideoFunc fn, void* context) = 0;
  virtual int SetAudioClbk(ProtAudioFunc fn, void* context) = 0;
  virtual int CallEntry14(int w1, int w2) = 0;
  virtual int SetDomeDataClbk(ProtDomeDataFunc fn, void* context) = 0;
  virtual int SetSpareClbk(ProtSpareFunc fn, void* context) = 0;
  virtual int SetAlarmClbk(ProtAlarmFunc fn, ProtAlarmStateFunc stateFn, void* context) = 0;
  virtual int SetAuxClbk(ProtAuxFunc fn, ProtAuxStateFunc stateFn, void* context) = 0;
  virtual int SetConfigChangedClbk(ProtConfigChangedFunc fn, void* context) = 0;
  virtual int SetMetaDataClbk(ProtMetaDataFunc fn, void* context) = 0;
  virtual int SetErrorLogClbk(ProtErrorLogFunc fn, void* context) = 0;
  virtual int IsConnected() = 0;
  virtual int SendMsg(int a, int b) = 0;
  virtual int CallEntry24() = 0;
  virtual int CallEntry25(int w1, int w2) = 0;
};

// Forwards every operation to the host's table with the instance handle first.
class CVQ_CommProtWrap : public IVQ_CommProtocol {
 public:
  // Null when the host has no module for the name.
  static CVQ_CommProtWrap* Create(const std::string& protocolName, uint32_t address, int flags,
                                  const char* user, const char* password, const char* url,
                                  uint16_t port, int snapshotMode, ProtFrameFunc frameFunc,
                                  int channel, void* context);

  // Leaves m_protInt null when no provider is set or the provider has no module for the name. It
  // cannot report that itself, so use Create, which checks and deletes such an object.
  CVQ_CommProtWrap(const std::string& protocolName, uint32_t address, int flags, const char* user,
                   const char* password, const char* url, uint16_t port, int snapshotMode,
                   ProtFrameFunc frameFunc, int channel, void* context);
  // Does nothing without a table. Otherwise it calls the table's DestroyInstance, then the release
  // function of the provider registered at that moment, if it has one.
  ~CVQ_CommProtWrap() override;
  // A copy would hold the same handle, and the second destructor would destroy the instance and
  // release the module again.
  CVQ_CommProtWrap(const CVQ_CommProtWrap&) = delete;
  CVQ_CommProtWrap& operator=(const CVQ_CommProtWrap&) = delete;

  int CallEntry2() override { return m_protInt->Entry2(m_instance); }
  int CallEntry3() override { return m_protInt->Entry3(m_instance); }
  int CallEntry4() override { return m_protInt->Entry4(m_instance); }
  int CallEntry5() override { return m_protInt->Entry5(m_instance); }
  int SetSecureConn(const char* certificate) override { return m_protInt->SetSecureConn(m_instance, certificate); }
  int Connect() override { return m_protInt->Connect(m_instance); }
  int SetToDisconnect() override { return m_protInt->SetToDisconnect(m_instance); }
  int Disconnect() override { return m_protInt->Disconnect(m_instance); }
  int ForceKeyFrame() override { return m_protInt->ForceKeyFrame(m_instance); }
  int DestroyInstance() override { return m_protInt->DestroyInstance(m_instance); }
  int CallEntry1(int w1, int w2, int w3) override { return m_protInt->Entry1(m_instance, w1, w2, w3); }
  int SetVideoClbk(ProtVideoFunc fn, void* c) override { return m_protInt->SetVideoClbk(m_instance, fn, c); }
  int SetAudioClbk(ProtAudioFunc fn, void* c) override { return m_protInt->SetAudioClbk(m_instance, fn, c); }
  int CallEntry14(int w1, int w2) override { return m_protInt->Entry14(m_instance, w1, w2); }
  int SetDomeDataClbk(ProtDomeDataFunc fn, void* c) override { return m_protInt->SetDomeDataClbk(m_instance, fn, c); }
  int SetSpareClbk(ProtSpareFunc fn, void* c) override { return m_protInt->SetSpareClbk(m_instance, fn, c); }
  int SetAlarmClbk(ProtAlarmFunc fn, ProtAlarmStateFunc s, void* c) override {
    return m_protInt->SetAlarmClbk(m_instance, fn, s, c);
  }
  int SetAuxClbk(ProtAuxFunc fn, ProtAuxStateFunc s, void* c) override {
    return m_protInt->SetAuxClbk(m_instance, fn, s, c);
  }
  int SetConfigChangedClbk(ProtConfigChangedFunc fn, void* c) override {
    return m_protInt->SetConfigChangedClbk(m_instance, fn, c);
  }
  int SetMetaDataClbk(ProtMetaDataFunc fn, void* c) override { return m_protInt->SetMetaDataClbk(m_instance, fn, c); }
  int SetErrorLogClbk(ProtErrorLogFunc fn, void* c) override { return m_protInt->SetErrorLogClbk(m_instance, fn, c); }
  int IsConnected() override { return m_protInt->IsConnected(m_instance); }
  int SendMsg(int a, int b) override { return m_protInt->SendMsg(m_instance, a, b); }
  int CallEntry24() override { return m_protInt->Entry24(m_instance); }
  int CallEntry25(int w1, int w2) override { return m_protInt->Entry25(m_instance, w1, w2); }

  const std::string& ProtocolName() const { return m_protocolName; }
  void* Instance() const { return m_instance; }

 private:
  // Kept for the whole life because the module is released by name.
  std::string m_protocolName;
  // The host's table, obtained from the provider in the constructor and never deleted here.
  ProtIntTable* m_protInt = nullptr;
  // Stays null when the table has no CreateInstance; forwarded calls then pass null.
  void* m_instance = nullptr;
};
