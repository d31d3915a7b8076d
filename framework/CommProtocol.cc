#include "framework/CommProtocol.h"

CVQ_CommProtWrap* CVQ_CommProtWrap::Create(const std::string& protocolName, uint32_t address,
                                           int flags, const char* user, const char* password,
                                           const char* url, uint16_t port, int snapshotMode,
                                           ProtFrameFunc frameFunc, int channel, void* context) {
  auto* wrap = new CVQ_CommProtWrap(protocolName, address, flags, user, password, url, port,
                                    snapshotMode, frameFunc, channel, context);
  if (wrap->m_protInt == nullptr) {
    delete wrap;
    return nullptr;
  }
  return wrap;
}

CVQ_CommProtWrap::CVQ_CommProtWrap(const std::string& protocolName, uint32_t address, int flags,
                                   const char* user, const char* password, const char* url,
                                   uint16_t port, int snapshotMode, ProtFrameFunc frameFunc,
                                   int channel, void* context)
    : m_protocolName(protocolName) {
  const ProtocolProvider provider = GetProtocolProvider();
  // Without a provider (SetProtInt not yet called) there is no module.
  if (provider.get == nullptr) return;
  m_protInt = provider.get(provider.context, m_protocolName.c_str());
  if (m_protInt != nullptr && m_protInt->CreateInstance != nullptr)
    m_instance = m_protInt->CreateInstance(address, flags, user, password, url, port, snapshotMode,
                                           frameFunc, channel, context);
}

CVQ_CommProtWrap::~CVQ_CommProtWrap() {
  if (m_protInt == nullptr) return;
  const std::string name = m_protocolName;  // taken before the instance goes
  m_protInt->DestroyInstance(m_instance);
  // The provider as of now: a host that handed over a new one with SetProtInt
  // may have freed the old one's context.
  const ProtocolProvider provider = GetProtocolProvider();
  if (provider.release != nullptr) provider.release(provider.context, name.c_str());
}
