#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/utf.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kUntouched = 0xAA;

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Conversion {
  const char* name;
  Bytes input;
  uint32_t capacity;
  int32_t result;
  Bytes written;  // what the output must start with; the rest stays untouched
};

// Runs one conversion into a buffer of sentinel bytes large enough for any
// output, and checks both the result and that nothing past `written` moved.
template <typename Convert>
void Check(const Conversion& c, Convert convert) {
  SCOPED_TRACE(c.name);
  Bytes out(4 + 3 * c.input.size() + 8, kUntouched);
  int32_t result = convert(out.data(), c.capacity, c.input);
  EXPECT_EQ(result, c.result);
  ASSERT_LE(c.written.size(), out.size());
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + c.written.size())),
            Hex(c.written));
  for (size_t i = c.written.size(); i < out.size(); ++i)
    ASSERT_EQ(out[i], kUntouched) << "byte " << i << " was written";
}

int32_t ToUtf16(uint8_t* out, uint32_t capacity, const Bytes& in) {
  return wplx::Utf8ToUtf16Be(out, capacity, in.data(),
                             static_cast<uint32_t>(in.size()));
}

// The input of these cases starts with the mark; the length counts what
// follows it.
int32_t ToUtf8(uint8_t* out, uint32_t capacity, const Bytes& in) {
  return wplx::Utf16BeToUtf8(out, capacity, in.data(),
                             static_cast<uint32_t>(in.size() - 2));
}

TEST(Utf8ToUtf16Be, ConvertsCharactersAndMarks) {
  const std::vector<Conversion> cases = {
      {"ascii", {0x41, 0x42}, 63, 6, {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}},
      {"two-byte", {0xC3, 0xA9}, 63, 4, {0xFE, 0xFF, 0x00, 0xE9}},
      {"three-byte", {0xE2, 0x82, 0xAC}, 63, 4, {0xFE, 0xFF, 0x20, 0xAC}},
      {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, 63, 4, {0xFE, 0xFF, 0xFF, 0x1F}},
      {"five-byte", {0xF8, 0x88, 0x80, 0x80, 0x80, 0x41}, 0, 6,
       {0xFE, 0xFF, 0xFF, 0x1F, 0x00, 0x41}},
      {"six-byte", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80, 0x41}, 0, 6,
       {0xFE, 0xFF, 0xFF, 0x1F, 0x00, 0x41}},
      {"utf-8 mark skipped", {0xEF, 0xBB, 0xBF, 0x41}, 63, 4,
       {0xFE, 0xFF, 0x00, 0x41}},
      {"utf-8 mark alone", {0xEF, 0xBB, 0xBF}, 63, 2, {0xFE, 0xFF}},
      {"second utf-8 mark is a character", {0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF},
       0, 4, {0xFE, 0xFF, 0xFE, 0xFF}},
      {"stray continuation reads as 2 bytes", {0x85, 0x41}, 63, 4,
       {0xFE, 0xFF, 0x01, 0x41}},
      {"continuation marker bits ignored", {0xC3, 0x29}, 0, 4,
       {0xFE, 0xFF, 0x00, 0xE9}},
      {"overlong gives small value", {0xC0, 0x81}, 0, 4,
       {0xFE, 0xFF, 0x00, 0x01}},
      {"lone lead at end", {0xE3}, 63, 4, {0xFE, 0xFF, 0x30, 0x00}},
      {"cut sequence after ascii", {0x41, 0xE2, 0x82}, 0, 6,
       {0xFE, 0xFF, 0x00, 0x41, 0x20, 0x80}},
      {"zero byte is a unit", {0x41, 0x00, 0x42}, 0, 8,
       {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42}},
      {"capacity fits two units", Ascii("ABC"), 6, 6,
       {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}},
      {"capacity stops at a character", Ascii("AB"), 5, 4,
       {0xFE, 0xFF, 0x00, 0x41}},
      {"capacity for the mark only", Ascii("A"), 2, 2, {0xFE, 0xFF}},
      {"capacity 3 holds the mark only", Ascii("A"), 3, 2, {0xFE, 0xFF}},
  };
  for (const Conversion& c : cases) Check(c, ToUtf16);
}

TEST(Utf8ToUtf16Be, FailsOnArgumentsAndUndecodableLeadBytes) {
  uint8_t out[16] = {};
  const uint8_t in[] = {0x41};
  EXPECT_EQ(wplx::Utf8ToUtf16Be(nullptr, 16, in, 1), -1);
  EXPECT_EQ(wplx::Utf8ToUtf16Be(out, 16, nullptr, 1), -1);
  EXPECT_EQ(wplx::Utf8ToUtf16Be(out, 16, in, 0), -1);

  // The mark cannot fit a capacity of 1: refused without writing.
  uint8_t one[2] = {kUntouched, kUntouched};
  EXPECT_EQ(wplx::Utf8ToUtf16Be(one, 1, in, 1), -1);
  EXPECT_EQ(one[0], kUntouched);
  EXPECT_EQ(one[1], kUntouched);

  for (uint8_t bad : {0xBE, 0xBF, 0xFE, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(bad));
    // At the start, after text, and after the utf-8 mark.
    for (const Bytes& input : {Bytes{bad}, Bytes{0x41, 0x42, bad, 0x43},
                               Bytes{0xEF, 0xBB, 0xBF, bad}}) {
      Bytes buffer(32, 0);
      EXPECT_EQ(ToUtf16(buffer.data(), 0, input), -1);
      EXPECT_EQ(buffer[0], 0xFE);
      EXPECT_EQ(buffer[1], 0xFF);
    }
  }
}

// The lead-byte table: which byte values start which sequence length. Each
// lead is followed by zero-bit continuations and a 'Z', so the position of
// the 'Z' unit proves the length consumed.
TEST(Utf8ToUtf16Be, LeadByteTableCoversEveryByte) {
  struct Row {
    int first, last;
    uint32_t length;  // 0: the lead cannot be decoded
  };
  const Row table[] = {
      {0x00, 0x7F, 1}, {0x80, 0x9F, 2}, {0xC0, 0xDF, 2}, {0xA0, 0xAF, 3},
      {0xE0, 0xEF, 3}, {0xB0, 0xB7, 4}, {0xF0, 0xF7, 4}, {0xB8, 0xBB, 5},
      {0xF8, 0xFB, 5}, {0xBC, 0xBD, 6}, {0xFC, 0xFD, 6}, {0xBE, 0xBF, 0},
      {0xFE, 0xFF, 0},
  };
  int covered = 0;
  for (const Row& row : table) {
    for (int lead = row.first; lead <= row.last; ++lead, ++covered) {
      SCOPED_TRACE(lead);
      Bytes input{static_cast<uint8_t>(lead)};
      for (uint32_t i = 1; i < row.length; ++i) input.push_back(0x80);
      input.push_back('Z');
      Bytes out(32, 0);
      int32_t result = ToUtf16(out.data(), 0, input);
      if (row.length == 0) {
        EXPECT_EQ(result, -1);
        continue;
      }
      ASSERT_EQ(result, 6);
      EXPECT_EQ(out[4], 0x00);
      EXPECT_EQ(out[5], 'Z');
    }
  }
  EXPECT_EQ(covered, 256);
}

// The unit each kind of lead gives behind zero-bit continuations: the
// lead's own bits (five of a 2-byte lead at bits 6 to 10, four of a 3-byte
// lead at bits 12 to 15, bit 6 of the lead never read), and the
// replacement FF 1F for the longer sequences.
TEST(Utf8ToUtf16Be, LeadBytesGiveTheirUnits) {
  struct Case {
    Bytes input;
    uint8_t high, low;
  } cases[] = {
      {{0x00}, 0x00, 0x00},
      {{0x41}, 0x00, 0x41},
      {{0x7F}, 0x00, 0x7F},
      {{0x80, 0x80}, 0x00, 0x00},
      {{0x85, 0x80}, 0x01, 0x40},
      {{0x9F, 0x80}, 0x07, 0xC0},
      {{0xC0, 0x80}, 0x00, 0x00},
      {{0xC3, 0x80}, 0x00, 0xC0},
      {{0xDF, 0x80}, 0x07, 0xC0},
      {{0xA0, 0x80, 0x80}, 0x00, 0x00},
      {{0xA5, 0x80, 0x80}, 0x50, 0x00},
      {{0xAF, 0x80, 0x80}, 0xF0, 0x00},
      {{0xE0, 0x80, 0x80}, 0x00, 0x00},
      {{0xE2, 0x80, 0x80}, 0x20, 0x00},
      {{0xEF, 0x80, 0x80}, 0xF0, 0x00},
      {{0xB0, 0x80, 0x80, 0x80}, 0xFF, 0x1F},
      {{0xF7, 0x80, 0x80, 0x80}, 0xFF, 0x1F},
      {{0xB8, 0x80, 0x80, 0x80, 0x80}, 0xFF, 0x1F},
      {{0xFB, 0x80, 0x80, 0x80, 0x80}, 0xFF, 0x1F},
      {{0xBC, 0x80, 0x80, 0x80, 0x80, 0x80}, 0xFF, 0x1F},
      {{0xFD, 0x80, 0x80, 0x80, 0x80, 0x80}, 0xFF, 0x1F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.input));
    Bytes input = c.input;
    input.push_back('Z');
    Bytes out(32, 0);
    ASSERT_EQ(ToUtf16(out.data(), 0, input), 6);
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 6)),
              Hex(Bytes{0xFE, 0xFF, c.high, c.low, 0x00, 'Z'}));
  }
}

TEST(Utf8ToUtf16Be, FortyCharactersFillThirtyUnitsOfASessionField) {
  uint8_t field[64];
  std::fill(std::begin(field), std::end(field), kUntouched);
  Bytes input = Ascii(std::string(40, 'x'));
  EXPECT_EQ(ToUtf16(field, 63, input), 62);
  EXPECT_EQ(field[0], 0xFE);
  EXPECT_EQ(field[1], 0xFF);
  for (int i = 2; i < 62; i += 2) {
    EXPECT_EQ(field[i], 0x00);
    EXPECT_EQ(field[i + 1], 'x');
  }
  EXPECT_EQ(field[62], kUntouched);
  EXPECT_EQ(field[63], kUntouched);
}

TEST(Utf16BeToUtf8, ConvertsUnits) {
  const Bytes mixed = {0xFE, 0xFF, 0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC};
  const std::vector<Conversion> cases = {
      {"mixed lengths", mixed, 0, 6, {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
      {"exact capacity", mixed, 6, 6, {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
      {"capacity 3", mixed, 3, 3, {0x41, 0xC3, 0xA9}},
      {"capacity 4 leaves out a 3-byte character", mixed, 4, 3,
       {0x41, 0xC3, 0xA9}},
      {"capacity 2 leaves out a 2-byte character", mixed, 2, 1, {0x41}},
      {"zero unit gives a zero byte", {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42},
       0, 3, {0x41, 0x00, 0x42}},
      {"surrogates one by one", {0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}, 0, 6,
       {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
      {"range ends", {0xFE, 0xFF, 0x00, 0x7F, 0x00, 0x80, 0x07, 0xFF, 0x08, 0x00, 0xFF, 0xFF},
       0, 11, {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}},
      {"odd length: missing low byte is zero", {0xFE, 0xFF, 0x00, 0x41, 0x01}, 0, 3,
       {0x41, 0xC4, 0x80}},
  };
  for (const Conversion& c : cases) Check(c, ToUtf8);
}

TEST(Utf16BeToUtf8, OddLengthReadsNothingPastTheCountedInput) {
  // The byte after the counted input would turn U+0100 into U+0141.
  const uint8_t in[] = {0xFE, 0xFF, 0x01, 0x41};
  uint8_t out[8] = {};
  EXPECT_EQ(wplx::Utf16BeToUtf8(out, 0, in, 1), 2);
  EXPECT_EQ(out[0], 0xC4);
  EXPECT_EQ(out[1], 0x80);
}

TEST(Utf16BeToUtf8, FailsWithoutMarkOrArguments) {
  const uint8_t reversed[] = {0xFF, 0xFE, 0x00, 0x41};
  const uint8_t empty[] = {0xFE, 0xFF};
  const uint8_t zeros[] = {0x00, 0x00, 0x00, 0x41};
  uint8_t out[8] = {kUntouched};
  EXPECT_EQ(wplx::Utf16BeToUtf8(out, 8, reversed, 2), -1);
  // The mark is tested before the length.
  EXPECT_EQ(wplx::Utf16BeToUtf8(out, 8, reversed, 0), -1);
  EXPECT_EQ(wplx::Utf16BeToUtf8(out, 8, zeros, 0), -1);
  EXPECT_EQ(wplx::Utf16BeToUtf8(nullptr, 8, empty, 0), -1);
  EXPECT_EQ(wplx::Utf16BeToUtf8(out, 8, nullptr, 0), -1);
  EXPECT_EQ(wplx::Utf16BeToUtf8(out, 8, empty, 0), 0);
  EXPECT_EQ(out[0], kUntouched);
}

// Every unit of the plane survives the way out and back in: the lenient
// decoder reads the 3-byte forms of lone surrogates too.
TEST(UtfRoundTrip, EveryUnitOfThePlane) {
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    const uint8_t in[] = {0xFE, 0xFF, static_cast<uint8_t>(u >> 8),
                          static_cast<uint8_t>(u)};
    uint8_t utf8[4] = {};
    int32_t length = wplx::Utf16BeToUtf8(utf8, 0, in, 2);
    ASSERT_EQ(length, u <= 0x7F ? 1 : (u <= 0x7FF ? 2 : 3)) << u;
    if (u == 0xFEFF) continue;  // its 3 bytes are the utf-8 mark, skipped
    uint8_t back[4] = {};
    ASSERT_EQ(wplx::Utf8ToUtf16Be(back, 0, utf8, static_cast<uint32_t>(length)), 4)
        << u;
    ASSERT_EQ((back[2] << 8) | back[3], static_cast<int>(u)) << u;
  }
}

}  // namespace
