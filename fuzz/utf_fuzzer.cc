// Both text conversions against models written apart from the library's
// code, with outputs in allocations of exactly the capacity given, and the
// round trip UTF-16BE -> UTF-8 -> UTF-16BE, which gives back every
// unit (the decoder takes what the encoder writes, surrogates included).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/loopback.h"
#include "support/utf.h"

namespace {

using fuzz::Bytes;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// -1, or the bytes written, into out.
int32_t ModelToUtf16(Bytes* out, uint32_t capacity, const Bytes& in) {
  out->clear();
  if (in.empty()) return -1;
  size_t at = 0;
  // A leading UTF-8 mark gives no unit: an input of just these three bytes returns 2, the length
  // of the UTF-16 mark alone.
  if (in.size() >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) at = 3;
  out->push_back(0xFE);
  out->push_back(0xFF);
  uint32_t units = 0;
  while (at < in.size()) {
    uint8_t b[6] = {};
    // Bytes missing at the end count as 0, so a lone C3 gives the unit 0x00C0.
    for (size_t i = 0; i < 6 && at + i < in.size(); ++i) b[i] = in[at + i];
    size_t length;
    // The first byte alone sets the length, and the bytes after it are not checked for their form.
    // One that fits no length returns -1 even after units have been written, and before the
    // capacity is looked at.
    if (b[0] < 0x80) length = 1;
    else if (!(b[0] & 0x20)) length = 2;
    else if (!(b[0] & 0x10)) length = 3;
    else if (!(b[0] & 0x08)) length = 4;
    else if (!(b[0] & 0x04)) length = 5;
    else if (!(b[0] & 0x02)) length = 6;
    else return -1;
    // Only whole units are written: with capacity 5 the mark and one unit fit, the next would need
    // 6, and the result is 4.
    if (capacity != 0 && 2 + 2 * (units + 1) > capacity) return static_cast<int32_t>(2 + 2 * units);
    uint16_t unit;
    // E3 81 82 gives 0x3000, 0x40 and 2, together 0x3042. Sequences of 4 to 6 bytes become the
    // single unit 0xFF1F.
    if (length == 1) unit = b[0];
    else if (length == 2) unit = static_cast<uint16_t>((b[0] & 0x1F) << 6 | (b[1] & 0x3F));
    else if (length == 3) unit = static_cast<uint16_t>((b[0] & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F));
    else unit = 0xFF1F;
    out->push_back(static_cast<uint8_t>(unit >> 8));
    out->push_back(static_cast<uint8_t>(unit));
    ++units;
    at += length;
  }
  return static_cast<int32_t>(2 + 2 * units);
}

// inLength counts the bytes after the mark, while in holds the mark as well.
int32_t ModelToUtf8(Bytes* out, uint32_t capacity, const Bytes& in, uint32_t inLength) {
  out->clear();
  if (in.size() < 2 || in[0] != 0xFE || in[1] != 0xFF) return -1;
  for (uint32_t at = 0; at < inLength; at += 2) {
    uint16_t unit = static_cast<uint16_t>(in[2 + at] << 8 | (2 + at + 1 < in.size() ? in[2 + at + 1] : 0));
    // Surrogates get no pairing; each half is written as 3 bytes of its own.
    size_t length = unit <= 0x7F ? 1 : unit <= 0x7FF ? 2 : 3;
    // A character that does not fit whole ends the output: capacity 4 holds one of 3 bytes and
    // returns 3.
    if (capacity != 0 && out->size() + length > capacity) break;
    if (length == 1) {
      out->push_back(static_cast<uint8_t>(unit));
    } else if (length == 2) {
      out->push_back(static_cast<uint8_t>(0xC0 | unit >> 6));
      out->push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
    } else {
      out->push_back(static_cast<uint8_t>(0xE0 | unit >> 12));
      out->push_back(static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
      out->push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
    }
  }
  return static_cast<int32_t>(out->size());
}

struct Exact {
  explicit Exact(size_t n) : size(n), bytes(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n))) {}
  ~Exact() { std::free(bytes); }
  size_t size;
  uint8_t* bytes;
};

void CheckToUtf16(uint32_t capacity, const Bytes& in) {
  Exact source(in.size());
  if (!in.empty()) std::memcpy(source.bytes, in.data(), in.size());
  // Without a bound, each input byte gives at most one unit of 2 bytes, plus the mark: 3 bytes
  // need 8 at most.
  Exact out(capacity != 0 ? capacity : 2 + 2 * in.size());
  int32_t r = wplx::Utf8ToUtf16Be(out.bytes, capacity, source.bytes, static_cast<uint32_t>(in.size()));
  // Checked apart because the model writes its mark without asking the capacity and would return 2
  // here.
  if (capacity == 1) {
    Require(r == -1);  // the mark does not fit
    return;
  }
  Bytes expected;
  int32_t e = ModelToUtf16(&expected, capacity, in);
  Require(r == e);
  if (r > 0) Require(std::memcmp(out.bytes, expected.data(), static_cast<size_t>(r)) == 0);
}

void CheckToUtf8(uint32_t capacity, const Bytes& units) {
  // The mark, then the units; an odd count is rounded up by the caller.
  Bytes in = {0xFE, 0xFF};
  in.insert(in.end(), units.begin(), units.end());
  // Only the source is padded; inLength keeps the odd count. Five bytes are thus read as three
  // units, the last with a low byte of 0.
  if (units.size() % 2) in.push_back(0);
  Exact source(in.size());
  std::memcpy(source.bytes, in.data(), in.size());
  const auto inLength = static_cast<uint32_t>(units.size());
  // A unit takes at most 3 bytes, and the added 1 covers the half unit of an odd count.
  Exact out(capacity != 0 ? capacity : 3 * (units.size() / 2 + 1));
  int32_t r = wplx::Utf16BeToUtf8(out.bytes, capacity, source.bytes, inLength);
  Bytes expected;
  int32_t e = ModelToUtf8(&expected, capacity, in, inLength);
  Require(r == e);
  if (r > 0) Require(std::memcmp(out.bytes, expected.data(), static_cast<size_t>(r)) == 0);

  // Round trip of whole units, unbounded both ways.
  if (capacity != 0 || units.size() < 2 || units.size() % 2 || (units[0] == 0xFE && units[1] == 0xFF)) return;
  // A first unit of FEFF was left out above because its UTF-8 form, EF BB BF, is skipped as a mark
  // on the way back. The r bytes give at most r units, hence this size.
  Exact back(2 + 2 * static_cast<size_t>(r));
  int32_t again = wplx::Utf8ToUtf16Be(back.bytes, 0, out.bytes, static_cast<uint32_t>(r));
  Require(again == static_cast<int32_t>(in.size()));
  Require(std::memcmp(back.bytes, in.data(), in.size()) == 0);
}

}  // namespace

// Bit 0 of the first byte picks the direction and bit 1 lifts the bound; the next two bytes are
// the capacity and the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  uint32_t capacity = input.U16();
  if (mode & 2) capacity = 0;  // no bound
  Bytes rest = input.Rest();
  if (mode & 1) {
    CheckToUtf8(capacity, rest);
  } else {
    CheckToUtf16(capacity, rest);
  }
  // The wrong mark and missing arguments are refused.
  uint8_t scrap[4];
  // The mark with its two bytes swapped, so little-endian text must be refused, not converted.
  const uint8_t badMark[4] = {0xFF, 0xFE, 0, 0x41};
  Require(wplx::Utf16BeToUtf8(scrap, sizeof scrap, badMark, 2) == -1);
  Require(wplx::Utf8ToUtf16Be(nullptr, 8, badMark, 1) == -1);
  return 0;
}
