/*
 * Converts printer addresses and raw record bytes into text, and quotes text for output.
 * RecordText yields a view that SplitRecordFields can cut into fields, whose keys DeviceIdKeyLabel
 * can look up. RecordText and SplitRecordFields leave bytes unescaped, so EscapeForTerminal or
 * JsonString has to be applied separately. The functions share no mutable state, and two
 * file-local helpers do the digit and UTF-8 checks.
 */
#include "text.h"

#include <cstdio>

namespace wplx::cli {

std::string MacText(const PrinterAddress& address) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", address.mac[0], address.mac[1],
                address.mac[2], address.mac[3], address.mac[4], address.mac[5]);
  return text;
}

std::string Ipv4Text(const PrinterAddress& address) {
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address.ipv4[0], address.ipv4[1], address.ipv4[2],
                address.ipv4[3]);
  return text;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  // Goes through unsigned char so that bytes from 0x80 up don't turn negative where char is
  // signed.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t value = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to text[i + length - 1].
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects what the lead byte alone can't: E0 80 80 decodes to 0, below the minimum 0x800; ED A0
  // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::optional<std::string> NormalizeMac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::string normal;
  for (size_t i = 0; i < text.size(); ++i) {
    // Separators sit at indexes 2, 5, 8, 11 and 14. Each is checked on its own, so '-' and ':' may
    // be mixed.
    if (i % 3 == 2) {
      if (text[i] != '-' && text[i] != ':') return std::nullopt;
      normal += '-';
      continue;
    }
    int value = HexValue(text[i]);
    if (value < 0) return std::nullopt;
    normal += "0123456789abcdef"[value];
  }
  return normal;
}

// The result points into the record, so the record must outlive it. The two leading bytes are
// skipped unread; only the length argument bounds the text.
std::string_view RecordText(const uint8_t* record, size_t length) {
  if (record == nullptr || length <= 2) return {};
  std::string_view text(reinterpret_cast<const char*>(record) + 2, length - 2);
  size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

std::vector<RecordField> SplitRecordFields(std::string_view text) {
  std::vector<RecordField> fields;
  while (!text.empty()) {
    size_t end = text.find(';');
    // Without a ';', end is npos and substr takes all that remains.
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    RecordField field;
    // Only the first ':' splits, so later ones stay in the value. A piece without one keeps an
    // empty key.
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      field.value = std::string(piece);
    } else {
      field.key = std::string(piece.substr(0, colon));
      field.value = std::string(piece.substr(colon + 1));
    }
    // Views field.value, so the field may be moved into the list only after this loop. "A,,B"
    // gives three items, the middle one empty, and an empty value gives one empty item.
    std::string_view rest = field.value;
    while (true) {
      size_t comma = rest.find(',');
      field.items.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::string_view DeviceIdKeyLabel(std::string_view key) {
  struct Label {
    std::string_view key, label;
  };
  static constexpr Label kLabels[] = {
      {"MFG", "Manufacturer"},  {"MANUFACTURER", "Manufacturer"},
      {"MDL", "Model"},         {"MODEL", "Model"},
      {"CMD", "Command sets"},  {"COMMAND SET", "Command sets"},
      {"CLS", "Class"},         {"CLASS", "Class"},
      {"DES", "Description"},   {"DESCRIPTION", "Description"},
      {"SN", "Serial number"},  {"SERN", "Serial number"},
      {"CID", "Compatible ID"},
  };
  // The match is exact, including case and spaces.
  for (const Label& entry : kLabels) {
    if (entry.key == key) return entry.label;
  }
  return {};
}

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Doubling the backslash keeps a literal \x41 in the input distinct from an escaped byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t length = Utf8SequenceLength(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace wplx::cli
