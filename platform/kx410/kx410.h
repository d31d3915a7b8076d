#pragma once
// Stand-in for the host maker's closed utility library: only the two calls the
// camera plug-in uses.

extern "C" {
// Returns a new NUL-terminated text holding the standard Base64 encoding (RFC 4648
// alphabet, "=" padding) of the length bytes at data: 4 * ceil(length / 3) characters.
// length 0 gives the empty text. Returns null when data is null with a non-zero length
// or memory runs out. Free the text with KX410_Delete(text, true).
__attribute__((visibility("default"))) char* base64Encode(const char* data, unsigned length);
// Frees a text returned by base64Encode (null is allowed).
__attribute__((visibility("default"))) void KX410_Delete(char* text, bool isArray);
}
