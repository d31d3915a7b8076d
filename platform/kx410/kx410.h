#pragma once
// Stand-in for the host maker's closed utility library: only the two calls the
// camera plug-in uses.

extern "C" {
// Returns a new NUL-terminated text holding the standard Base64 encoding of the
// length bytes at data, or null when it fails. Free it with KX410_Delete.
__attribute__((visibility("default"))) char* base64Encode(const char* data, unsigned length);
// Frees a text returned by base64Encode.
__attribute__((visibility("default"))) void KX410_Delete(char* text, bool isArray);
}
