// The device object's defaults, readers and exports, driven as the host drives them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "framework/NetworkCamera.h"

extern "C" {
// These exports are declared by hand with C linkage. Such names carry no parameter types, so the
// linker does not notice a signature that differs from the definition; keep both in step.
int GetId(void*);
uint32_t GetIP(void*);
const char* GetIPAddr(void*);
uint16_t GetSigPort(void*);
const char* GetUser(void*);
const char* GetPwd(void*);
int GetMountingType(void*);
int GetVideoChannelIdx(uint16_t*, void*);
int GetWidth(unsigned, void*);
int GetHeight(unsigned, void*);
int GetCodec(unsigned, void*);
int GetAddInfo(unsigned, void*);
const char* GetProtocol(unsigned, void*);
const char* GetUrl(unsigned, void*);
uint16_t GetVideoPort(unsigned, void*);
int GetDeviceInformation(char*, char*, char*, char*, char*, void*);
int SetProtocol(const char*, unsigned, void*);
int SetUrl(const char*, unsigned, void*);
int SendJSON_Ombrix(int, char*, int, void*);
int GetConfig_Ombrix(char*, int, void*);
int GetVideoChannelName();
int getEngineVersion();
// Takes the device handle first, unlike the other exports here that receive one as their last
// argument.
int SetSecureConn(void*, uint8_t, const char*);
void SetCapabilities(int, uint64_t, int, void*);
int IsCamConnected(void*);
int StartImport(int, int, int64_t, int64_t, int, int, void*);
int SetImportBandwidth(int, int, void*);
int AbortImport(int, void*);
int ImportCamRemoteRecording(int, int, void*);
void Quit(void*);
int SetMotionEnabled(int, void*);
int SavePreset(int, void*);
int GetILocalView(void*);
int FirmwareUpgrade(const char*, int, int, int, int, void*);
int SendVideo(int, int, int, int, int, int, int, int, int, int, int, int, int, int, void*);
}

namespace {

// The framework's base class stands on its own as a device.
CNetworkCamera* NewDevice(const char* address = "10.1.2.3", const char* user = "admin",
                          const char* password = "secret", uint16_t port = 8080) {
  // Each test ends the device through the export Quit, not with delete.
  return new CNetworkCamera(42, user, password, port, address);
}

TEST(CameraCore, NewDeviceAnswersItsDefaults) {
  CNetworkCamera* dev = NewDevice();
  EXPECT_EQ(GetId(dev), 42);
  EXPECT_EQ(GetSigPort(dev), 8080);
  EXPECT_STREQ(GetUser(dev), "admin");
  EXPECT_STREQ(GetPwd(dev), "secret");
  EXPECT_EQ(GetMountingType(dev), 1);
  // Starts at 0 so that reading 0xffff afterwards proves the export wrote it, although its result
  // is 0.
  uint16_t idx = 0;
  EXPECT_EQ(GetVideoChannelIdx(&idx, dev), 0);
  EXPECT_EQ(idx, 0xffff);
  // Channels 0 to 3 exist on a new device: GetAddInfo answers 1 for them even though no size,
  // codec, port or text is set yet.
  for (unsigned ch = 0; ch < 4; ++ch) {
    EXPECT_EQ(GetAddInfo(ch, dev), 1);
    EXPECT_EQ(GetWidth(ch, dev), 0);
    EXPECT_EQ(GetHeight(ch, dev), 0);
    EXPECT_EQ(GetCodec(ch, dev), 0);
    EXPECT_EQ(GetVideoPort(ch, dev), 0);
    EXPECT_STREQ(GetUrl(ch, dev), "");
    EXPECT_STREQ(GetProtocol(ch, dev), "");
  }
  EXPECT_EQ(IsCamConnected(dev), 0);
  Quit(dev);
}

TEST(CameraCore, BadChannelsAnswerZeroNullOrEmpty) {
  CNetworkCamera* dev = NewDevice();
  // 4 is the first index past the last channel, so it catches an off-by-one bound.
  EXPECT_EQ(GetWidth(4, dev), 0);
  EXPECT_EQ(GetHeight(4, dev), 0);
  EXPECT_EQ(GetCodec(4, dev), 0);
  EXPECT_EQ(GetAddInfo(4, dev), 0);
  EXPECT_EQ(GetVideoPort(4, dev), 0);
  // For a bad channel GetProtocol answers null while GetUrl answers an empty string, so a caller
  // has to check the protocol pointer before using it.
  EXPECT_EQ(GetProtocol(4, dev), nullptr);
  ASSERT_NE(GetUrl(7, dev), nullptr);
  EXPECT_STREQ(GetUrl(7, dev), "");
  // SetProtocol answers 1 whether or not it stored the text.
  EXPECT_EQ(SetProtocol("RTSP", 0, dev), 1);
  EXPECT_STREQ(GetProtocol(0, dev), "RTSP");
  EXPECT_EQ(SetProtocol("RTSP", 9, dev), 1);
  // SetUrl does report the outcome, with 0 for stored and 1 for a bad channel, so its 1 means the
  // opposite of success.
  EXPECT_EQ(SetUrl("http://x/", 4, dev), 1);
  EXPECT_EQ(SetUrl("http://x/", 3, dev), 0);
  EXPECT_STREQ(GetUrl(3, dev), "http://x/");
  Quit(dev);
}

TEST(CameraCore, CredentialsOf256CharactersAreDroppedWhole) {
  // 255 characters is the longest text kept. One more leaves the field empty instead of cutting it
  // to 255, so a shortened password is never used.
  const std::string u255(255, 'u'), u256(256, 'u');
  CNetworkCamera* a = NewDevice("1.2.3.4", u255.c_str(), u256.c_str());
  EXPECT_EQ(std::string(GetUser(a)), u255);
  EXPECT_STREQ(GetPwd(a), "");
  // Null credentials are accepted and read back as empty strings, not as null.
  CNetworkCamera* b = new CNetworkCamera(1, nullptr, nullptr, 80, nullptr);
  EXPECT_STREQ(GetUser(b), "");
  EXPECT_STREQ(GetPwd(b), "");
  Quit(a);
  Quit(b);
}

TEST(CameraCore, AddressResolution) {
  struct Case { const char* address; const char* text; bool dirty; };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", true},
      {"", "0.0.0.0", true},                     // empty text: resolves to 0.0.0.0
      {nullptr, "", false},                      // no address: nothing resolved
      {"no-such-host.invalid", "255.255.255.255", true},
      {"localhost", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    CNetworkCamera* dev = NewDevice(c.address);
    EXPECT_STREQ(GetIPAddr(dev), c.text) << (c.address ? c.address : "(null)");
    EXPECT_EQ(dev->m_streamsDirty, c.dirty) << (c.address ? c.address : "(null)");
    Quit(dev);
  }
  CNetworkCamera* dev = NewDevice("10.1.2.3");
  in_addr expected{};
  inet_pton(AF_INET, "10.1.2.3", &expected);
  // The address is in network byte order, the same form inet_pton stores in s_addr.
  EXPECT_EQ(GetIP(dev), expected.s_addr);
  // Construction left the flag set, so it is cleared first; otherwise the check after the second
  // resolve could not show that the flag stayed untouched.
  dev->m_streamsDirty = false;
  EXPECT_FALSE(dev->ResolveAddress());  // unchanged text: no change reported
  EXPECT_FALSE(dev->m_streamsDirty);
  CNetworkCamera* none = NewDevice(nullptr);
  EXPECT_EQ(GetIP(none), 0u);
  Quit(dev);
  Quit(none);
}

TEST(CameraCore, DeviceInformationCutsLongTexts) {
  CNetworkCamera* dev = NewDevice();
  // The export receives no buffer sizes, so callers must provide the room it assumes. The long
  // texts below show the limits for b and e: 99 and 2047 characters, each plus a terminator.
  char a[100], b[100], c[100], d[100], e[2048];
  // Filled with a visible character so that the empty result shows a terminator was written, not
  // memory that happened to be zero.
  std::memset(b, 'Z', sizeof b);
  EXPECT_EQ(GetDeviceInformation(a, b, c, d, e, dev), 0);
  EXPECT_STREQ(a, "");
  EXPECT_STREQ(b, "");
  EXPECT_STREQ(e, "");
  dev->m_model = std::string(150, 'm');
  dev->m_identityJson = std::string(3000, 'j');
  EXPECT_EQ(GetDeviceInformation(a, b, c, d, e, dev), 0);
  EXPECT_EQ(std::string(b), std::string(99, 'm'));
  EXPECT_EQ(std::string(e), std::string(2047, 'j'));
  Quit(dev);
}

TEST(CameraCore, OmbrixTextsNeedMoreThanTwentyBytes) {
  CNetworkCamera* dev = NewDevice();
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  // The text needs 15 characters and a terminator, so 16 bytes would hold it, yet the call leaves
  // the buffer alone. The answer is 2 either way and does not tell whether text was written.
  EXPECT_EQ(SendJSON_Ombrix(0, buf, 16, dev), 2);
  EXPECT_EQ(buf[0], '#');
  // 20 is the largest size still refused; 21 below is the smallest accepted.
  EXPECT_EQ(GetConfig_Ombrix(buf, 20, dev), 2);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(SendJSON_Ombrix(0, buf, 21, dev), 2);
  EXPECT_STREQ(buf, "Not Implemented");
  EXPECT_EQ(buf[16], '#');  // exactly 16 bytes written
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(GetConfig_Ombrix(buf, -1, dev), 2);  // compared unsigned: -1 is large
  EXPECT_STREQ(buf, "Not Implemented");
  Quit(dev);
}

TEST(CameraCore, PluginWideAndDefaultAnswers) {
  // These two take no device handle, so they can be asked before a device exists.
  EXPECT_EQ(GetVideoChannelName(), 2);
  EXPECT_EQ(getEngineVersion(), 21);
  CNetworkCamera* dev = NewDevice();
  // 2 is CAMERR_NOT_IMPLEMENTED, the answer the base class gives to operations that a camera model
  // has not supplied.
  EXPECT_EQ(StartImport(1, 0, 0, 0, 100, 0, dev), 2);
  EXPECT_EQ(SetImportBandwidth(1, 100, dev), 2);
  EXPECT_EQ(AbortImport(1, dev), 2);
  EXPECT_EQ(ImportCamRemoteRecording(0, 1, dev), 2);
  EXPECT_EQ(SavePreset(1, dev), 2);
  EXPECT_EQ(GetILocalView(dev), 0);
  EXPECT_EQ(FirmwareUpgrade(nullptr, 0, 0, 0, 0, dev), 2);
  EXPECT_EQ(SendVideo(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, dev), 2);
  // The answer is 1 for the input 5, so it is an on/off value and not an echo of the argument.
  EXPECT_EQ(SetMotionEnabled(5, dev), 1);
  EXPECT_EQ(SetMotionEnabled(0, dev), 0);
  Quit(dev);
}

TEST(CameraCore, SecureConnectionAndCapabilities) {
  CNetworkCamera* dev = NewDevice();
  EXPECT_EQ(SetSecureConn(dev, 1, "CERT"), 0);
  EXPECT_TRUE(dev->m_secure);
  EXPECT_EQ(dev->GetCertificate(), "CERT");
  // The second call replaces the stored certificate, so nothing of the first remains once the
  // secure connection is switched off.
  EXPECT_EQ(SetSecureConn(dev, 0, ""), 0);
  EXPECT_EQ(dev->GetCertificate(), "");
  EXPECT_EQ(dev->m_certificateState.load(), 0);
  // The three numbers differ so that a mix-up of arguments shows. 0x10001 also has bit 16 set: a
  // mask cut to 16 bits would read back as 1.
  SetCapabilities(7, 0x10001, 9, dev);
  EXPECT_EQ(dev->m_capabilities.load(), 0x10001u);
  Quit(dev);
}

}  // namespace
