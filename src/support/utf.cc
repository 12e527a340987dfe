#include "support/utf.h"

#include <cstddef>

namespace wplx {
namespace {

constexpr uint16_t kReplacementUnit = 0xFF1F;  // FULLWIDTH QUESTION MARK
constexpr uint32_t kScratchSize = 6;

// Sequence length from a lead byte, 0 when the byte starts no sequence.
// Bit 6 is deliberately not looked at: stray continuation bytes then decode
// as 2- or 3-byte sequences instead of failing.
uint32_t SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0x20) == 0) return 2;
  if ((lead & 0x10) == 0) return 3;
  if ((lead & 0x08) == 0) return 4;
  if ((lead & 0x04) == 0) return 5;
  if ((lead & 0x02) == 0) return 6;
  return 0;
}

// Only the low six bits of continuation bytes count; overlong forms give
// the small value they encode.
uint16_t DecodeUnit(const uint8_t* s, uint32_t length) {
  switch (length) {
    case 1:
      return s[0];
    case 2:
      return static_cast<uint16_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
    case 3:
      return static_cast<uint16_t>(((s[0] & 0x0F) << 12) |
                                   ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    default:
      return kReplacementUnit;  // outside the Basic Multilingual Plane
  }
}

}  // namespace

int32_t Utf8ToUtf16Be(uint8_t* out, uint32_t outCapacity, const uint8_t* in,
                      uint32_t inLength) {
  if (out == nullptr || in == nullptr || inLength == 0) return -1;
  // A capacity of 1 cannot hold the mark; writing it would overrun.
  if (outCapacity == 1) return -1;

  uint32_t remaining = inLength;
  if (inLength >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) {
    in += 3;
    remaining -= 3;
  }

  out[0] = 0xFE;
  out[1] = 0xFF;
  uint64_t units = 0;
  uint32_t consumed = 0;
  while (consumed < remaining) {
    // A sequence cut short by the end of the input decodes with zero bits
    // in place of its missing bytes.
    uint8_t scratch[kScratchSize] = {};
    uint32_t available = remaining - consumed;
    uint32_t take = available < kScratchSize ? available : kScratchSize;
    for (uint32_t i = 0; i < take; ++i) scratch[i] = in[consumed + i];

    uint32_t length = SequenceLength(scratch[0]);
    if (length == 0) return -1;
    if (outCapacity != 0 && 2 + 2 * (units + 1) > outCapacity) break;

    uint16_t unit = DecodeUnit(scratch, length);
    out[2 + 2 * units] = static_cast<uint8_t>(unit >> 8);
    out[3 + 2 * units] = static_cast<uint8_t>(unit);
    ++units;
    // May pass the end for a cut sequence, which ends the loop.
    consumed = available < length ? remaining : consumed + length;
  }
  return static_cast<int32_t>(2 + 2 * units);
}

int32_t Utf16BeToUtf8(uint8_t* out, uint32_t outCapacity, const uint8_t* in,
                      uint32_t inLength) {
  if (out == nullptr || in == nullptr) return -1;
  if (in[0] != 0xFE || in[1] != 0xFF) return -1;
  if (inLength == 0) return 0;

  const uint8_t* units = in + 2;
  uint64_t written = 0;
  for (uint32_t consumed = 0; consumed < inLength; consumed += 2) {
    // With an odd count the last unit's low byte lies past the counted
    // input: it is taken as zero rather than read.
    uint8_t low = consumed + 1 < inLength ? units[consumed + 1] : 0;
    uint16_t u = static_cast<uint16_t>((units[consumed] << 8) | low);

    // Surrogates are encoded one by one, never combined into pairs.
    uint32_t length = u <= 0x7F ? 1 : (u <= 0x7FF ? 2 : 3);
    if (outCapacity != 0 && written + length > outCapacity) break;

    uint8_t* p = out + written;
    if (length == 1) {
      p[0] = static_cast<uint8_t>(u);
    } else if (length == 2) {
      p[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
      p[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    } else {
      p[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
      p[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
      p[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    }
    written += length;
    if (consumed + 2 < consumed) break;  // inLength near 4 GiB
  }
  return static_cast<int32_t>(written);
}

}  // namespace wplx
