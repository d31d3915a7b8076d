#include "grandeye/ScanfFloat.h"

#include <locale.h>
#include <stdlib.h>

#include <string>

namespace {

locale_t CLocale() {
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// The "C" locale's classes, without asking the process locale.
bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The scanner: collects the characters that "%f" takes for its number (the
// longest run that fits its grammar, one character at a time, never backing up),
// then converts them. "%f" reads as far as the text could still become a number
// and fails when what it took is no number at all; what it took is then converted
// as strtof would, so "1e" and "1e+" read 1.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : m_text(text.substr(0, text.find('\0'))) {}

  bool Read(float& value) {
    while (IsSpace(Peek())) ++m_at;
    if (Peek() < 0) return false;
    bool sign = false;
    if (Peek() == '+' || Peek() == '-') {
      sign = true;
      Take();
      if (Peek() < 0) return false;
    }
    if (Lower(Peek()) == 'n') {
      if (!TakeWord("nan")) return false;
    } else if (Lower(Peek()) == 'i') {
      if (!TakeWord("inf")) return false;
      // "inf" stands; once an "i" follows, the whole "infinity" must.
      if (Lower(Peek()) == 'i' && !TakeWord("inity")) return false;
    } else if (!TakeNumber(sign)) {
      return false;
    }
    return Convert(value);
  }

 private:
  int Peek() const { return m_at < m_text.size() ? static_cast<unsigned char>(m_text[m_at]) : -1; }
  void Take() { m_taken += m_text[m_at++]; }

  // Takes the letters of word in any case; false at the first that differs.
  bool TakeWord(std::string_view word) {
    for (const char w : word) {
      if (Lower(Peek()) != w) return false;
      Take();
    }
    return true;
  }

  // Digits, one point and an exponent; "0x" starts a hexadecimal number with a
  // "p" exponent.
  bool TakeNumber(bool sign) {
    bool hex = false, digit = false, point = false, exponent = false;
    char exponentChar = 'e';
    if (Peek() == '0') {
      Take();
      if (Lower(Peek()) == 'x') {
        Take();
        hex = true;
        exponentChar = 'p';
      } else {
        digit = true;
      }
    }
    for (;;) {
      const int c = Peek();
      if (IsDigit(c) || (hex && !exponent && IsHexDigit(c))) {
        Take();
        digit = true;
      } else if (exponent && m_taken.back() == exponentChar && (c == '+' || c == '-')) {
        Take();
      } else if (digit && !exponent && Lower(c) == exponentChar) {
        m_taken += exponentChar;
        ++m_at;
        exponent = point = true;
      } else if (!point && c == '.') {
        Take();
        point = true;
      } else {
        break;
      }
    }
    // Nothing but the sign, or nothing but "0x": no number.
    const size_t signs = sign ? 1 : 0;
    return m_taken.size() != signs && !(hex && m_taken.size() == signs + 2);
  }

  bool Convert(float& value) const {
    const char* begin = m_taken.c_str();
    char* end = nullptr;
    const locale_t c = CLocale();
    const float v = c != static_cast<locale_t>(0) ? strtof_l(begin, &end, c) : strtof(begin, &end);
    if (end == begin) return false;
    value = v;
    return true;
  }

  std::string_view m_text;
  size_t m_at = 0;
  std::string m_taken;  // the characters taken for the number
};

}  // namespace

bool ScanfFloat(std::string_view text, float& value) { return Scanner(text).Read(value); }
