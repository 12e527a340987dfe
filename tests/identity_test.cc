#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "services/identity.h"

namespace {

// A record as the printer sends it: two length bytes, then the text.
std::vector<uint8_t> Record(const std::string& text) {
  std::vector<uint8_t> record(2 + text.size());
  record[0] = static_cast<uint8_t>(text.size() >> 8);
  record[1] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), record.begin() + 2);
  return record;
}

struct FieldCase {
  const char* text;
  const char* key;
  int32_t item;
  const char* answer;  // nullptr: no field found
};

const char kSample[] = "MFG:ACME;MDL:PX 100;DES:ACME PX 100,EXTRA;";

const FieldCase kFieldCases[] = {
    {kSample, "MDL:", -1, "PX 100"},
    {kSample, "DES:", 1, "ACME PX 100"},
    {kSample, "DES:", 2, "EXTRA"},
    {kSample, "DES:", 3, ""},
    {kSample, "DES:", 0, ""},
    {kSample, "DES:", -1, "ACME PX 100,EXTRA"},
    {kSample, "CLS:", 1, nullptr},
    {"MFG:ACME;MDL:PX 100", "MDL:", -1, nullptr},
    {"MFG:ACME;MDL:", "MDL:", -1, nullptr},
    {"DES:NOTE CMD:X;CMD:IVEC;", "CMD:", 1, "X"},
    {"CMD:A,CMD:B;", "CMD:", 1, "B"},
    {"MDL:;", "MDL:", 1, ""},
    {"MDL:;", "MDL:", -1, ""},
    {"", "MDL:", 1, nullptr},
    {"A:1,,3;", "A:", 2, ""},
    {"A:1,,3;", "A:", 3, "3"},
};

TEST(FindDeviceIdField, TableOfTexts) {
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(testing::Message() << c.text << " " << c.key << " " << c.item);
    std::vector<uint8_t> record = Record(c.text);
    const char* found =
        wplx::FindDeviceIdField(record.data(), record.size(), c.key, c.item);
    if (c.answer == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.answer);
    }
  }
}

TEST(FindDeviceIdField, TextEndsAtZeroByteOrRecordSize) {
  // A zero byte ends the text even when the record goes on.
  std::vector<uint8_t> record = Record(std::string("A:1") + '\0' + "X;B:2;");
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "A:", -1),
            nullptr);
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "B:", -1),
            nullptr);
  // Only recordSize bytes are read: the ';' behind them does not count.
  record = Record("A:12;");
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size() - 1, "A:", -1),
            nullptr);
  EXPECT_STREQ(wplx::FindDeviceIdField(record.data(), record.size(), "A:", -1),
               "12");
  // Two bytes or fewer hold no text.
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), 2, "A:", -1), nullptr);
  EXPECT_EQ(wplx::FindDeviceIdField(nullptr, 10, "A:", -1), nullptr);
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), nullptr, -1),
            nullptr);
}

TEST(FindDeviceIdField, SearchesFirst1023CharactersOnly) {
  // The field closes at character 1023 (0-based 1022): found. Moved one
  // character further, its ';' falls outside the searched text.
  std::string pad(1023 - std::strlen("K:v;"), 'x');
  std::vector<uint8_t> record = Record(pad + "K:v;");
  EXPECT_STREQ(wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1),
               "v");
  record = Record(pad + "yK:v;");
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1),
            nullptr);
  // A whole value of 1020 characters fits the result buffer, terminated.
  std::string value(1019, 'v');
  record = Record("K:" + value + ";");
  const char* found =
      wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), value);
}

TEST(FindDeviceIdField, EveryCallClearsTheResultBuffer) {
  std::vector<uint8_t> record = Record("K:long value;S:x;");
  const char* found =
      wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1);
  ASSERT_NE(found, nullptr);
  // A failed lookup clears it too, and a shorter answer leaves no tail.
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "Z:", -1),
            nullptr);
  EXPECT_STREQ(found, "");
  EXPECT_EQ(wplx::FindDeviceIdField(record.data(), record.size(), "S:", -1),
            found);
  EXPECT_EQ(std::memcmp(found, "x\0\0\0\0\0", 6), 0);
}

TEST(FindDeviceIdField, EachThreadHasItsOwnResultBuffer) {
  std::vector<uint8_t> mine = Record("K:mine;");
  const char* found = wplx::FindDeviceIdField(mine.data(), mine.size(), "K:", -1);
  ASSERT_NE(found, nullptr);
  const char* theirs = nullptr;
  std::thread other([&] {
    std::vector<uint8_t> record = Record("K:theirs;");
    theirs = wplx::FindDeviceIdField(record.data(), record.size(), "K:", -1);
    EXPECT_STREQ(theirs, "theirs");
  });
  other.join();
  EXPECT_NE(theirs, found);
  EXPECT_STREQ(found, "mine");
}

}  // namespace
