/*
 * Filters text into printable UTF-8 and shortens it at character boundaries. CleanText decodes a
 * multi-byte sequence only to judge it and then copies the original bytes. CutUtf8 looks at
 * nothing but the bytes around the cut, so malformed text should go through CleanText first.
 */
#include "clean_text.h"

#include <cstdint>

namespace wplx::tools {

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead >= 0x20 && lead != 0x7f) out += static_cast<char>(lead);
      ++i;
      continue;
    }
    size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    bool whole = length != 0 && i + length <= text.size();
    // The mask keeps the lead byte's payload bits, 0x1f for length 2. For C3 A9 that gives 3, and
    // the loop makes (3 << 6) | 0x29 = U+00E9.
    uint32_t point = whole ? lead & (0x7f >> length) : 0;
    for (size_t k = 1; whole && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) whole = false;
      point = (point << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if (whole && ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
                  (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff))
      whole = false;
    if (!whole) {
      out += '?';
      // Skip one byte, not length, so a good character right behind a broken lead survives.
      ++i;
      continue;
    }
    if (point >= 0x80 && point <= 0x9f) {  // C1 controls
      i += length;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace wplx::tools
