#pragma once
// The HTTP/1.0 client every camera model talks CGI through, the URL template
// filler, and the plug-in's clock (NowFileTime, from framework/Clock.h).
//
// All functions here keep no shared state and may run on several threads at once.

#include <cstdint>
#include <string>

#include "framework/Clock.h"

// What HttpGet does with a connection it opened.
enum HttpMode {
  HTTP_MODE_CLOSE = 0,       // closed before the call returns
  HTTP_MODE_STREAM = 1,      // returns after the first piece of data; connection handed back open
  HTTP_MODE_KEEP_ALIVE = 2,  // sends "Connection: Keep-Alive"; connection handed back open
};

// Limits of HttpGet.
constexpr int kHttpMaxUrlLength = 1024;         // characters
constexpr int kHttpMaxCredentialLength = 511;   // characters of the user and password arguments
constexpr int kHttpDefaultAnswerCapacity = 3145727;  // answer bytes when *size <= 0 (buffer 3145728)
constexpr int kHttpSendTimeoutMs = 5000;
constexpr int kHttpReceiveTimeoutMs = 10000;    // bound on one receive after a successful wait

// One HTTP/1.0 GET.
//
// *socket == -1: parses url ("http://[user[:password]@]host[:port]/path", scheme in any
// case, path sent as given), connects over IPv4, sends the request (Basic authorization
// when the user is not empty; credentials in the URL take the place of user/password)
// and, unless readAnswer is 0, reads the answer.
// *socket != -1: a connection kept from an earlier call; only reads from it (url, user
// and password are not looked at) and never closes or changes it.
//
// answer gets the raw bytes (header and body) followed by a NUL; *size is its capacity in
// bytes on entry (<= 0: kHttpDefaultAnswerCapacity + 1 bytes) and the byte count on return.
// *headerLength is the length of the header block including its blank line, 0 until found.
// The read ends on a wait of timeoutMs without data, a full buffer, the announced
// Content-Length reached exactly, the camera closing (result = bytes received), or after
// the first piece in HTTP_MODE_STREAM.
//
// Result: 1 on success, 0 on failure, the byte count when the camera closed the
// connection. A connection this call opened comes back in *socket in HTTP_MODE_STREAM and
// HTTP_MODE_KEEP_ALIVE unless the camera closed it or an error occurred; otherwise it is
// closed and *socket is -1. A url holding a control character (such as CR or LF, which
// would let it add request lines) is refused with 0 before anything is sent; the user and
// password may hold any byte, as they are sent Base64-encoded.
//
// On a thread that has installed a stop token (framework/StopToken.h), a request of
// that token ends the connect and every wait for the camera at once, with result 0,
// as a failed wait does (a connection the call opened is closed, a kept one left
// alone); an answer that completed as the stop came is not used either. Without a
// request, or without a token, nothing changes.
int HttpGet(const char* url, const char* user, const char* password, char* answer, int* size,
            int* headerLength, int* socket, HttpMode mode, int readAnswer, int timeoutMs);

// The request HttpGet sends for url, user and password in mode, built without a
// socket (HttpGet builds it so; tests and the fuzz target check it). 1 with the
// request text and the host and port to connect to; 0 for an input that HttpGet
// refuses before anything is sent.
int HttpBuildRequest(const char* url, const char* user, const char* password, HttpMode mode, std::string& request,
                     std::string& host, uint16_t& port);

// The read half of HttpGet on an already-connected socket (HttpGet uses it after its send;
// tests and the fuzz target drive it on sockets of their own). openedByCall tells whether
// the connection counts as opened by this call: then the failure and mode rules close it
// and store -1 in *socket; otherwise *socket is never closed or changed.
int HttpReadAnswer(int* socket, bool openedByCall, char* answer, int* size, int* headerLength,
                   HttpMode mode, int readAnswer, int timeoutMs);

// Polls socket for writability without waiting; unless exactly one socket is reported
// ready, closes it and sets it to -1.
void CheckSocketWritable(int& socket);

// Writes text into out with every occurrence of token replaced by replacement. Occurrences
// do not overlap and an inserted replacement is not searched again. out may be text itself.
// REQUIRES: out is large enough for the result; token is not empty (an empty token copies
// text unchanged).
void ReplaceAll(const char* text, const char* token, const char* replacement, char* out);
