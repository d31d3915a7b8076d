/*
 * Builds a JSON object as text, appending one member at a time to a string that starts as an open
 * brace. Key writes the separator and the quoted name, and the Add overloads put the value right
 * after it, with JsonQuote escaping names and text values alike. Names are not compared, so a key
 * added twice appears twice.
 */
#include "host/Json.h"

#include <cmath>
#include <cstdio>

#include "framework/Utf8.h"

namespace host {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  char esc[8];
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t n = Utf8Sequence(p + i, p + text.size(), &cp)) {
      out.append(text, i, n);
      i += n;
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    }
  }
  out += '"';
  return out;
}

void JsonObject::Key(const char* key) {
  // The opening brace counts as one character, so only a longer text already holds a member.
  if (m_text.size() > 1) m_text += ',';
  m_text += JsonQuote(key);
  m_text += ':';
}

JsonObject& JsonObject::Add(const char* key, const std::string& value) {
  Key(key);
  m_text += JsonQuote(value);
  return *this;
}

// Without this overload a string literal would convert to bool and come out as true.
JsonObject& JsonObject::Add(const char* key, const char* value) {
  return value != nullptr ? Add(key, std::string(value)) : AddRaw(key, "null");
}

JsonObject& JsonObject::Add(const char* key, int64_t value) {
  Key(key);
  m_text += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Add(const char* key, uint64_t value) {
  Key(key);
  m_text += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Add(const char* key, double value) {
  Key(key);
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    m_text += "null";
    return *this;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  m_text += buf;
  return *this;
}

JsonObject& JsonObject::Add(const char* key, bool value) {
  Key(key);
  m_text += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::AddRaw(const char* key, const std::string& json) {
  Key(key);
  m_text += json;
  return *this;
}

}  // namespace host
