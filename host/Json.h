#pragma once
// One JSON object on one line, for the --json output. Texts from the plug-in
// and the camera are escaped so that every line stays valid JSON: control
// characters as \u00XX, and bytes that are no valid UTF-8 as the code point of
// the same value.
#include <cstdint>
#include <string>

namespace host {

std::string JsonQuote(const std::string& text);

class JsonObject {
 public:
  JsonObject& Add(const char* key, const std::string& value);
  JsonObject& Add(const char* key, const char* value);
  JsonObject& Add(const char* key, int64_t value);
  JsonObject& Add(const char* key, int value) { return Add(key, static_cast<int64_t>(value)); }
  JsonObject& Add(const char* key, uint64_t value);
  JsonObject& Add(const char* key, double value);
  JsonObject& Add(const char* key, bool value);
  // A value that is already JSON (an array or object built by the caller).
  JsonObject& AddRaw(const char* key, const std::string& json);
  std::string Str() const { return m_text + "}"; }

 private:
  void Key(const char* key);
  std::string m_text = "{";
};

}  // namespace host
