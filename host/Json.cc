/*
 * Builds the text of a JSON object one member at a time. Each Add writes the separator and the
 * quoted key through Key, then the value, and returns the object so that calls can be chained.
 * Strings pass through JsonQuote, which copies valid UTF-8 as it is and escapes bytes that are not
 * part of any.
 */
#include "host/Json.h"

#include <cmath>
#include <cstdio>

namespace host {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them can begin a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads the continuation bytes, so a sequence cut off at the end of the
  // text counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  char esc[8];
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
    } else if (const size_t n = Utf8Length(text, i)) {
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
  // A length of one or less means that no member has been written yet, so no comma is due.
  if (m_text.size() > 1) m_text += ',';
  m_text += JsonQuote(key);
  m_text += ':';
}

JsonObject& JsonObject::Add(const char* key, const std::string& value) {
  Key(key);
  m_text += JsonQuote(value);
  return *this;
}

// Without this overload a string literal would convert to bool and pick that one. A null pointer
// becomes an unquoted null.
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

// The text goes in unquoted and unchecked, so it must already be one complete JSON value.
JsonObject& JsonObject::AddRaw(const char* key, const std::string& json) {
  Key(key);
  m_text += json;
  return *this;
}

}  // namespace host
