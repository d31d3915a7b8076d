#pragma once
// The end of a device that a Quit from a host callback could not finish on the
// calling thread: a thread of the plug-in's own waits until the calls still inside
// the device have left it, ends what the device runs (when asked) and frees it.
// It keeps the library loaded until it has ended, as the host may unload the
// plug-in as soon as Quit has returned.

class CNetworkCamera;

// disconnectAndEnd: the device's channels are still to be disconnected and its
// activity ended (EndActivity), as a module's own call must not release it.
// When no thread can be started the device is kept, never freed under a caller.
void EndDeviceOnOwnThread(CNetworkCamera* device, bool disconnectAndEnd);
