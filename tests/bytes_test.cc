/*
 * Checks the byte and text helpers on plain memory, without a link or a network. The tests share
 * no state and can run in any order. A recurring rule is how missing input is told apart: the
 * comparing and measuring helpers return -128 for a null pointer, while copying and filling do
 * nothing for a null pointer or a count that is not positive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "support/bytes.h"

namespace {

TEST(TextCompare, EqualOnlyWhenBothPresent) {
  EXPECT_EQ(wplx::TextCompare("GetNicInfo", "GetNicInfo"), 0);
  EXPECT_EQ(wplx::TextCompare("", ""), 0);
  EXPECT_EQ(wplx::TextCompare(nullptr, nullptr), -128);
  EXPECT_EQ(wplx::TextCompare(nullptr, ""), -128);
  EXPECT_EQ(wplx::TextCompare("", nullptr), -128);
  EXPECT_NE(wplx::TextCompare("02-00-00-ab-cd-ef", "02-00-00-AB-CD-EF"), 0);
  EXPECT_LT(wplx::TextCompare("abc", "abd"), 0);
  EXPECT_GT(wplx::TextCompare("abd", "abc"), 0);
  EXPECT_GT(wplx::TextCompare("abc", "ab"), 0);
  // A difference of exactly 128 between present texts must not read as
  // "missing".
  EXPECT_EQ(wplx::TextCompare("", "\x80"), -1);
  EXPECT_EQ(wplx::TextCompare("a\x80", "a"), 1);
}

TEST(TextLength, CountsBytesBeforeTheZero) {
  EXPECT_EQ(wplx::TextLength(nullptr), -128);
  EXPECT_EQ(wplx::TextLength(""), 0);
  EXPECT_EQ(wplx::TextLength("abc\0def"), 3);
  EXPECT_EQ(wplx::TextLength("\xc3\xa9"), 2);
}

TEST(ByteCopy, OverlapAndIgnoredArguments) {
  char forward[] = "0123456789";
  // The source comes first. "012345" must land whole at offset 2; a plain ascending copy would
  // reread bytes it had already overwritten.
  wplx::ByteCopy(forward, forward + 2, 6);
  EXPECT_STREQ(forward, "0101234589");
  char backward[] = "0123456789";
  wplx::ByteCopy(backward + 2, backward, 6);
  EXPECT_STREQ(backward, "2345676789");

  char target[] = "abcd";
  const char source[] = "WXYZ";
  wplx::ByteCopy(source, target, 0);
  wplx::ByteCopy(source, target, -1);
  wplx::ByteCopy(nullptr, target, 4);
  wplx::ByteCopy(source, nullptr, 4);
  wplx::ByteCopy(target, target, 4);
  EXPECT_STREQ(target, "abcd");
  wplx::ByteCopy(source, target, 2);
  EXPECT_STREQ(target, "WXcd");
}

TEST(ByteFill, FillsOrDoesNothing) {
  uint8_t buffer[8];
  std::memset(buffer, 0x55, sizeof buffer);
  wplx::ByteFill(buffer, 0, 0);
  wplx::ByteFill(buffer, 0, -8);
  wplx::ByteFill(nullptr, 0, 8);
  for (uint8_t b : buffer) EXPECT_EQ(b, 0x55);
  wplx::ByteFill(buffer, 0x1FF, 3);  // the value is taken as a byte
  EXPECT_EQ(buffer[0], 0xFF);
  EXPECT_EQ(buffer[2], 0xFF);
  EXPECT_EQ(buffer[3], 0x55);
  wplx::ByteFill(buffer, 0, sizeof buffer);
  for (uint8_t b : buffer) EXPECT_EQ(b, 0);
}

TEST(BytesEqual, ComparesCountBytesPastZeros) {
  const uint8_t a[] = {1, 0, 2, 3};
  const uint8_t b[] = {1, 0, 2, 4};
  EXPECT_EQ(wplx::BytesEqual(a, b, 3), 1);
  EXPECT_EQ(wplx::BytesEqual(a, b, 4), 0);  // does not stop at the zero
  EXPECT_EQ(wplx::BytesEqual(a, b, 0), 1);
  EXPECT_EQ(wplx::BytesEqual(a, b, -1), 1);
  EXPECT_EQ(wplx::BytesEqual(nullptr, b, 4), -128);
  // The null check comes before the count: even zero bytes to compare give -128.
  EXPECT_EQ(wplx::BytesEqual(a, nullptr, 0), -128);
}

// The most significant byte goes first, whatever the machine's own order: 0x12345678 starts with
// 0x12 and ends with 0x78.
TEST(BigEndian, LoadsAndStores) {
  uint8_t p[4] = {};
  wplx::StoreBe32(p, 0x12345678u);
  EXPECT_EQ(p[0], 0x12);
  EXPECT_EQ(p[3], 0x78);
  EXPECT_EQ(wplx::LoadBe32(p), 0x12345678u);
  wplx::StoreBe16(p, 0xFEFF);
  EXPECT_EQ(p[0], 0xFE);
  EXPECT_EQ(p[1], 0xFF);
  EXPECT_EQ(wplx::LoadBe16(p), 0xFEFF);
}

}  // namespace
