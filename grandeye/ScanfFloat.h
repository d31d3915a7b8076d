#pragma once
// Reads a number exactly as sscanf with "%f" reads it in the "C" locale, whatever
// locale the host process runs in. The camera's analytics text is read that way,
// so texts that "%f" refuses must be refused here too: "0x" alone, "infin", a lone
// sign or point read as no number at all (strtof would read 0 or inf from them).
//
// The text ends at its first zero byte or at the end of the view, whichever comes
// first. Only the bytes of the view are looked at.

#include <string_view>

// Returns true and sets value when the text starts (after white space) with what
// "%f" takes as a number; returns false and leaves value alone otherwise.
bool ScanfFloat(std::string_view text, float& value);
