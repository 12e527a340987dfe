/*
 * Maps commands to wire codes and turns packets, text fields and MAC addresses into bytes and
 * back. One table, kRows, drives the name and code lookups in both directions. Packet::Encode
 * writes through PutU16 and PutU32, and DecodeHeader reads the same layout with GetU16 and GetU32.
 * The UTF-16 field functions go through code points, using NextCodePoint to read UTF-8 and
 * AppendUtf8 to write it. The functions share no mutable state, so calls need no order.
 */
#include "sim/packet.h"

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

struct CommandRow {
  Command command;
  const char* name;
  uint16_t base;
};

// The lookups return the first match, so names and nonzero bases must stay distinct. The bases
// must also differ once bits 8..11 are masked off, or CommandFromCode would find the earlier row.
constexpr CommandRow kRows[] = {
    {Command::GetPortConfig, "GetPortConfig", 0x0000},
    {Command::GetVersionInfo, "GetVersionInfo", 0x0100},
    {Command::GetNicInfo, "GetNicInfo", 0x0101},
    {Command::SessionStart, "SessionStart", 0x0110},
    {Command::SessionEnd, "SessionEnd", 0x0111},
    {Command::GetSessionInfo, "GetSessionInfo", 0x0112},
    {Command::GetTimeout, "GetTimeout", 0x0113},
    {Command::SetTimeout, "SetTimeout", 0x0114},
    {Command::DataRead, "DataRead", 0x0120},
    {Command::DataWrite, "DataWrite", 0x0121},
    {Command::GetDeviceID, "GetDeviceID", 0x0130},
    {Command::SoftReset, "SoftReset", 0x0131},
};

}  // namespace

const char* CommandName(Command command) {
  for (const CommandRow& row : kRows) {
    if (row.command == command) return row.name;
  }
  return "Unknown";
}

Command CommandFromName(std::string_view name) {
  // No row carries this alias, so it is tested before the scan.
  if (name == "Search") return Command::GetNicInfo;
  for (const CommandRow& row : kRows) {
    if (name == row.name) return row.command;
  }
  return Command::Unknown;
}

Command CommandFromCode(uint16_t code) {
  // GetPortConfig (0x0000) and GetVersionInfo (0x0100) both mask to 0, so the full code has to be
  // tested before the mask is applied.
  if (code == 0) return Command::GetPortConfig;
  // The class bits replace bits 8..11 of the base code, so only the other
  // twelve bits name the command.
  uint16_t stripped = code & 0xF0FF;
  if (stripped == 0) return Command::GetVersionInfo;
  for (const CommandRow& row : kRows) {
    // Both sides are masked: 0x0230 becomes 0x0030, as does the base 0x0130, giving GetDeviceID.
    // Bit 15 survives the mask, so the reply code 0x8130 gives Unknown.
    if (row.base != 0 && (row.base & 0xF0FF) == stripped) return row.command;
  }
  return Command::Unknown;
}

uint16_t BaseCode(Command command) {
  for (const CommandRow& row : kRows) {
    if (row.command == command) return row.base;
  }
  // No row has this base, so it cannot be mistaken for the 0 of GetPortConfig.
  return 0xFFFF;
}

void PutU16(Bytes* out, uint16_t value) {
  const uint8_t bytes[] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out->insert(out->end(), bytes, bytes + 2);
}

void PutU32(Bytes* out, uint32_t value) {
  const uint8_t bytes[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out->insert(out->end(), bytes, bytes + 4);
}

uint16_t GetU16(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t GetU32(const uint8_t* bytes) {
  // The cast comes before the shift because a uint16_t would be promoted to a signed int, and a
  // high half of 0x8000 or more would reach its sign bit.
  return (static_cast<uint32_t>(GetU16(bytes)) << 16) | GetU16(bytes + 2);
}

// A rejected packet leaves the header untouched. The announced length is not compared with size,
// so the caller has to check that the payload is there.
bool DecodeHeader(const uint8_t* bytes, size_t size, Header* header) {
  if (bytes == nullptr || size < kHeaderSize) return false;
  if (std::memcmp(bytes, "QZNT", 4) != 0) return false;
  header->code = GetU16(bytes + 4);
  header->status = GetU16(bytes + 6);
  header->sequence = GetU16(bytes + 8);
  header->session = GetU16(bytes + 10);
  header->length = GetU32(bytes + 12);
  return true;
}

Bytes Packet::Encode() const {
  Bytes out;
  out.reserve(kHeaderSize + payload_.size());
  out.assign(magic_.begin(), magic_.end());
  // Pads a magic shorter than four bytes with zeros, which keeps the code at offset 4.
  out.resize(4, 0);
  PutU16(&out, header_.code);
  PutU16(&out, header_.status);
  PutU16(&out, header_.sequence);
  PutU16(&out, header_.session);
  // An announced length changes this field alone; the whole payload still follows, so the two can
  // disagree on purpose.
  PutU32(&out, announced_ ? *announced_ : static_cast<uint32_t>(payload_.size()));
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

uint16_t ToBcd(uint16_t port) {
  uint16_t bcd = 0;
  // Takes the lowest decimal digit first and places it in the lowest nibble. Four rounds keep four
  // digits, so 12345 gives 0x2345.
  for (int shift = 0; shift < 16; shift += 4) {
    bcd = static_cast<uint16_t>(bcd | ((port % 10) << shift));
    port = static_cast<uint16_t>(port / 10);
  }
  return bcd;
}

uint16_t FromBcd(uint16_t bcd) {
  // Nibbles are not checked to be decimal: 0x000F gives 15.
  return static_cast<uint16_t>(((bcd >> 12) & 0xF) * 1000 + ((bcd >> 8) & 0xF) * 100 +
                               ((bcd >> 4) & 0xF) * 10 + (bcd & 0xF));
}

Bytes LengthPrefixed(std::string_view text) {
  Bytes out;
  out.reserve(2 + text.size());
  // The count leaves out its own two bytes: "ab" becomes 00 02 61 62.
  PutU16(&out, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

namespace {

// Decodes one UTF-8 sequence at text[*at]; U+FFFD for a malformed one.
uint32_t NextCodePoint(std::string_view text, size_t* at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(*at);
  // The number of leading one bits gives the count of continuation bytes; a stray continuation
  // byte matches no pattern and yields -1.
  int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
              : (lead & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0) {
    ++*at;
    return 0xFFFD;
  }
  // The mask shrinks with the length: 0x1F, 0x0F, 0x07 for one, two or three extra bytes. E2 82 AC
  // starts as 2, then becomes 0x82, then 0x20AC.
  uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if (*at + i >= text.size() || (byte(*at + i) & 0xC0) != 0x80) {
      // Skips just the lead byte, so what follows is decoded afresh: E2 41 gives U+FFFD and then
      // "A".
      ++*at;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(*at + i) & 0x3F);
  }
  *at += extra + 1;
  return cp;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Bytes Utf16BeField(std::string_view utf8, size_t fieldSize) {
  Bytes field(fieldSize, 0);
  // Less than four bytes cannot hold the mark and the closing zero unit.
  if (utf8.empty() || fieldSize < 4) return field;
  field[0] = 0xFE;
  field[1] = 0xFF;
  size_t out = 2;
  size_t at = 0;
  // One zero unit always stays behind the text.
  while (at < utf8.size()) {
    uint32_t cp = NextCodePoint(utf8, &at);
    size_t units = cp >= 0x10000 ? 2 : 1;
    // Tested for the whole character, so a surrogate pair is not split. An 8-byte field takes the
    // mark, two units and the zero unit; text beyond that is cut.
    if (out + units * 2 + 2 > fieldSize) break;
    if (units == 2) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      cp -= 0x10000;
      uint16_t high = static_cast<uint16_t>(0xD800 | (cp >> 10));
      uint16_t low = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
      field[out++] = static_cast<uint8_t>(high >> 8);
      field[out++] = static_cast<uint8_t>(high);
      field[out++] = static_cast<uint8_t>(low >> 8);
      field[out++] = static_cast<uint8_t>(low);
    } else {
      field[out++] = static_cast<uint8_t>(cp >> 8);
      field[out++] = static_cast<uint8_t>(cp);
    }
  }
  return field;
}

std::string Utf16BeFieldToUtf8(const uint8_t* field, size_t size) {
  std::string out;
  size_t at = 0;
  if (size >= 2 && field[0] == 0xFE && field[1] == 0xFF) at = 2;
  // Needs two bytes for a unit, so an odd last byte is ignored.
  while (at + 1 < size) {
    uint32_t unit = GetU16(field + at);
    at += 2;
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && at + 1 < size) {
      uint32_t low = GetU16(field + at);
      // If no low surrogate follows, at stays put and that unit is decoded on its own: D83D 0041
      // gives U+FFFD and "A".
      if (low >= 0xDC00 && low < 0xE000) {
        at += 2;
        AppendUtf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    AppendUtf8(&out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

std::string MacText(const uint8_t* mac) {
  // Seventeen characters and the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return text;
}

// Digit pairs start at i * 3 with a separator just before, and the two separators may be mixed. A
// failure part way leaves the earlier bytes of mac already written.
bool ParseMac(std::string_view text, uint8_t mac[6]) {
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != '-' && text[i * 3 - 1] != ':') return false;
    unsigned value = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[i * 3 + j];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return false;
      value = value * 16 + digit;
    }
    mac[i] = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace sim
