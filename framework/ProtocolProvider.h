#pragma once
// The host's streaming-protocol provider: a table of module operations per
// transport name ("RTSP", "Web based"), handed over once through SetProtInt.

#include <cstdint>

#include "framework/FrameInfo.h"

extern "C" {
// Frame function given to a module at creation (the MJPEG path).
typedef int (*ProtFrameFunc)(const uint8_t* data, int length, unsigned channel, uint8_t isMetaData,
                             void* context, int codec);

// Event functions the plug-in registers on a module. Each receives the context
// given at registration (the device); see CommProtocol.h for their meaning.
typedef int (*ProtVideoFunc)(const uint8_t* data, int length, int flags, int64_t time, int spare,
                             FrameInfo* info, int channel, void* context);
typedef int (*ProtAudioFunc)(int w1, int w2, int w3, int w4, int w5, int type, int value,
                             uint8_t flag, const void* payload, int payloadSize, void* context);
typedef int (*ProtAlarmFunc)(int alarmId, uint8_t present, const char* name, int state, int type,
                             void* context);
typedef int (*ProtAlarmStateFunc)(int state, int alarmId, int value1, int value2, const char* text,
                                  void* context);
typedef int (*ProtSpareFunc)(int word, void* context);
typedef int (*ProtAuxFunc)(int auxId, uint8_t present, const char* name, int state, void* context);
typedef int (*ProtAuxStateFunc)(int state, int auxId, void* context);
typedef int (*ProtDomeDataFunc)(int value, void* context);
typedef int (*ProtMetaDataFunc)(const uint8_t* data, int length, int w3, int w4, int w5, int part,
                                void* context);
typedef int (*ProtConfigChangedFunc)(void* context, const char* configText);
typedef int (*ProtErrorLogFunc)(void* ctx, const char* text);

// The module table: 26 entries. Entry 0 creates an instance; every other entry
// takes the instance handle first.
struct ProtIntTable {
  void* (*CreateInstance)(uint32_t address, int flags, const char* user, const char* password,
                          const char* url, int port, int snapshotMode, ProtFrameFunc frameFunc,
                          int channel, void* context);                       // 0
  int (*Entry1)(void* inst, int, int, int);                                  // 1
  int (*Entry2)(void* inst);                                                 // 2
  int (*Entry3)(void* inst);                                                 // 3
  int (*Entry4)(void* inst);                                                 // 4
  int (*Entry5)(void* inst);                                                 // 5
  int (*SetSecureConn)(void* inst, const char* certificate);                 // 6
  int (*Connect)(void* inst);                                                // 7
  int (*SetToDisconnect)(void* inst);                                        // 8
  int (*Disconnect)(void* inst);                                             // 9
  int (*ForceKeyFrame)(void* inst);                                          // 10
  int (*DestroyInstance)(void* inst);                                        // 11
  int (*SetVideoClbk)(void* inst, ProtVideoFunc fn, void* ctx);              // 12
  int (*SetAudioClbk)(void* inst, ProtAudioFunc fn, void* ctx);              // 13
  int (*Entry14)(void* inst, int, int);                                      // 14
  int (*SetDomeDataClbk)(void* inst, ProtDomeDataFunc fn, void* ctx);        // 15
  int (*SetSpareClbk)(void* inst, ProtSpareFunc fn, void* ctx);              // 16
  int (*SetAlarmClbk)(void* inst, ProtAlarmFunc fn, ProtAlarmStateFunc stateFn, void* ctx);  // 17
  int (*SetAuxClbk)(void* inst, ProtAuxFunc fn, ProtAuxStateFunc stateFn, void* ctx);        // 18
  int (*SetConfigChangedClbk)(void* inst, ProtConfigChangedFunc fn, void* ctx);  // 19
  int (*SetMetaDataClbk)(void* inst, ProtMetaDataFunc fn, void* ctx);        // 20
  int (*SetErrorLogClbk)(void* inst, ProtErrorLogFunc fn, void* ctx);        // 21
  int (*IsConnected)(void* inst);                                            // 22
  int (*SendMsg)(void* inst, int a, int b);                                  // 23
  int (*Entry24)(void* inst);                                                // 24
  int (*Entry25)(void* inst, int, int);                                      // 25
};

typedef ProtIntTable* (*GetProtIntFunc)(void* context, const char* name);
typedef int (*ReleaseProtIntFunc)(void* context, const char* name);
}

static_assert(sizeof(ProtIntTable) == 26 * sizeof(void*));

// The provider as SetProtInt left it; read by the module wrapper.
struct ProtocolProvider {
  void* context;
  GetProtIntFunc get;
  ReleaseProtIntFunc release;
};
// Replaces the provider for all devices.
void SetProtocolProvider(void* context, GetProtIntFunc get, ReleaseProtIntFunc release);
// The provider as of now (all null before SetProtInt).
ProtocolProvider GetProtocolProvider();
