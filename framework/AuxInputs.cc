// The device's auxiliary input table, fed by the protocol modules.
//
// AuxStateClbk runs under m_auxMutex; AuxClbk runs after it is released.
#include "framework/Clock.h"
#include "framework/JoinDeferral.h"
#include "framework/NetworkCamera.h"

// Adds or refreshes one input, changing the table under the lock and calling the host after it is
// released. A repeat with the same name only renews lastUpdate, which keeps ExpireAuxInputs from
// removing the entry, and makes no callback. The given state is stored only for a new entry;
// SetAuxState changes it later.
void CNetworkCamera::SetAuxInput(int auxId, std::string name, uint8_t state) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(m_auxMutex);
    const int64_t now = NowFileTime();
    auto it = m_auxInputs.find(static_cast<uint32_t>(auxId));
    if (it != m_auxInputs.end()) {
      it->second.lastUpdate = now;
      if (it->second.name != name) {
        it->second.name = name;
        changed = true;
      }
    } else {
      m_auxInputs.emplace(static_cast<uint32_t>(auxId), AuxInfo{name, state, now});
      changed = true;
    }
  }
  if (changed) CallHostMain(m_auxClbk.Get(), auxId, 1, name.c_str(), int(state));
}

void CNetworkCamera::RemoveAuxInput(int auxId) {
  std::string name;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_auxMutex);
    auto it = m_auxInputs.find(static_cast<uint32_t>(auxId));
    if (it != m_auxInputs.end()) {
      // Copied out because the callback needs the name after the entry is gone.
      name = it->second.name;
      m_auxInputs.erase(it);
      found = true;
    }
  }
  if (found) CallHostMain(m_auxClbk.Get(), auxId, 0, name.c_str(), 0);
}

// Removes one stale entry per pass and starts the scan again, since the table may change while the
// lock is released for the callback. An entry whose lastUpdate equals olderThan stays.
void CNetworkCamera::ExpireAuxInputs(int64_t olderThan) {
  for (;;) {
    bool erased = false;
    uint32_t id = 0;
    std::string name;
    {
      std::lock_guard<std::mutex> lock(m_auxMutex);
      for (auto it = m_auxInputs.begin(); it != m_auxInputs.end(); ++it) {
        if (it->second.lastUpdate < olderThan) {
          id = it->first;
          name = it->second.name;
          m_auxInputs.erase(it);
          erased = true;
          break;
        }
      }
    }
    if (!erased) return;
    CallHostMain(m_auxClbk.Get(), static_cast<int>(id), 0, name.c_str(), 0);
  }
}

void CNetworkCamera::SetAuxState(int auxId, uint8_t state) {
  std::lock_guard<std::mutex> lock(m_auxMutex);
  auto it = m_auxInputs.find(static_cast<uint32_t>(auxId));
  // An unknown id is dropped: no entry, no callback.
  if (it == m_auxInputs.end()) return;
  it->second.state = state;
  // The state callback runs under the input table lock.
  const JoinDeferral underTableLock;
  CallHostState(m_auxClbk.Get(), int(state), auxId);
}
