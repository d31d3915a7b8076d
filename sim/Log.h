#pragma once
#include <string>

namespace camsim {

// Everything camsim says goes to standard error, one whole block per call, so
// lines of different connections never interleave. Standard output carries only
// the ready line, which a parent process waits for.
void LogText(const std::string& text);  // text is written as given (add the line feed)
void SetVerbose(bool on);
bool Verbose();

// Shows a received text readably: printable ASCII as is, CR as "\r", other
// bytes as "\xHH".
std::string Printable(const std::string& text);

}  // namespace camsim
