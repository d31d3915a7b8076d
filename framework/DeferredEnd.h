#pragma once
// Ends and releases that a call from inside a protocol module's own event function
// must not do on its thread.
//
// The end of a device that a Quit from a host callback could not finish on the
// calling thread: a thread of the plug-in's own waits until the calls still inside
// the device have left it, ends what the device runs (when asked) and frees it.
// It keeps the library loaded until it has ended, as the host may unload the
// plug-in as soon as Quit has returned.

#include <memory>

class CNetworkCamera;
class IVQ_CommProtocol;

// disconnectAndEnd: the device's channels are still to be disconnected and its
// activity ended (EndActivity), as a module's own call must not release it.
// When no thread can be started the device is kept, never freed under a caller.
void EndDeviceOnOwnThread(CNetworkCamera* device, bool disconnectAndEnd);

// Releases a module that a call from inside a module's event function replaced
// (a Connect that rebuilds the channels): the release may wait for that module's
// thread, so it happens on a thread of the plug-in's own. The device counts it in
// m_modulesReleasing until done; without a thread the module is kept.
void ReleaseModuleOnOwnThread(CNetworkCamera& device, std::shared_ptr<IVQ_CommProtocol> module);
