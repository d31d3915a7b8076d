#pragma once
// The single place where symbol visibility of the plug-ins' C interface is decided.
// Everything else is hidden by the build (-fvisibility=hidden).

#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

// Exception firewall for exported functions and thread bodies: nothing may
// propagate into the host. FIREWALL_BEGIN opens a try block; FIREWALL_END(v)
// closes it and answers v for any exception.
#define FIREWALL_BEGIN try {
#define FIREWALL_END(onError) \
  }                           \
  catch (...) {               \
    return onError;           \
  }
#define FIREWALL_END_VOID \
  }                       \
  catch (...) {           \
  }
