/*
 * Runs the address cache's lookup and update on real files and compares the results and the file
 * contents byte for byte. The fixture gives each test a fresh temporary directory; a test usually
 * writes a whole file, calls Update or Lookup, where 0 means done or found and 1 means refused or
 * missing, and sets Contents against lines built by Entry. Entry numbers count from 0 in file
 * order. Tests of locks and failed writes bring in a second open or a forked child, whose exit
 * status the parent collects.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/address_cache.h"

namespace {

namespace fs = std::filesystem;

// Seventeen characters long: the 53-byte prefix in the first test and the count of 40 in
// EntryTextMustFitOneLine rest on that.
constexpr char kMac[] = "02-00-00-12-34-56";
constexpr char kOtherMac[] = "02-00-00-ab-cd-ef";

// The line as the file format defines it, built independently of the code.
std::string Entry(const std::string& mac, const std::string& ip,
                  const std::string& method = "BROADCAST") {
  std::string line = "IPADDR_CACHE " + mac + " " + ip + " " + method;
  // Spaces fill the text to 575 bytes and the line feed makes 576. resize would also cut a longer
  // text, so callers must stay within 575.
  line.resize(575, ' ');
  return line + "\n";
}

// One lookup's outcome. On a miss ip is cleared and mac still holds the text that was passed in.
struct Found {
  int32_t result;
  std::string mac;
  std::string ip;
};

class AddressCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wplx-cache-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the string must be writable and is the
    // real directory name only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Only a name so far: no file exists until a test writes one, and MissingFileIsNeverCreated
    // depends on that.
    path_ = (dir_ / "cache").string();
  }
  // Works from dir_ because OnlyRegularFilesAreUsed changes path_.
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& content) {
    // Binary mode keeps carriage returns and zero bytes as given. The temporary stream closes at
    // the end of the statement, so the content is in the file before the cache opens it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  // A missing file reads as an empty string, just like an empty one; a test that must tell them
  // apart asks fs::exists.
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  int32_t Update(const std::string& mac, const std::string& ip,
                 const char* method = "BROADCAST") const {
    return wplx::UpdateAddressCache(path_.c_str(), mac.c_str(), ip.c_str(), method);
  }

  // Checks the 64-byte writes on a hit and untouched buffers on a miss.
  Found Lookup(const std::string& mac, int32_t index = -1) const {
    char macText[wplx::kCacheTextSize];
    char ipText[wplx::kCacheTextSize];
    // Letters instead of zeros make unwritten bytes visible: after a hit, everything from the end
    // of the text to the end of the buffer must have become zero.
    std::memset(macText, 'M', sizeof macText);
    std::memset(ipText, 'I', sizeof ipText);
    // Copies the terminator as well, so the text may have at most one character less than the
    // buffer holds.
    std::memcpy(macText, mac.c_str(), mac.size() + 1);
    int32_t result = wplx::ReadAddressCache(path_.c_str(), macText, ipText, index);
    // strnlen bounds the search, since ipText has no terminator at all when the call leaves it
    // untouched.
    Found found{result, std::string(macText, strnlen(macText, sizeof macText)),
                std::string(ipText, strnlen(ipText, sizeof ipText))};
    if (result == 0) {
      for (size_t i = found.mac.size(); i < sizeof macText; ++i)
        EXPECT_EQ(macText[i], 0) << "mac byte " << i;
      for (size_t i = found.ip.size(); i < sizeof ipText; ++i)
        EXPECT_EQ(ipText[i], 0) << "ip byte " << i;
    } else {
      EXPECT_EQ(found.mac, mac);
      for (char c : ipText) EXPECT_EQ(c, 'I');
      found.ip.clear();
    }
    return found;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(AddressCache, EmptyFileReceivesFixedWidthEntries) {
  Write("");
  ASSERT_EQ(Update(kMac, "192.168.1.20"), 0);
  std::string content = Contents();
  ASSERT_EQ(content.size(), 576u);
  // 12 + 1 + 17 + 1 + 12 + 1 + 9 = 53 characters of text, then 522 spaces up to byte 575, where
  // the line feed stands.
  EXPECT_EQ(content.substr(0, 53),
            "IPADDR_CACHE 02-00-00-12-34-56 192.168.1.20 BROADCAST");
  EXPECT_EQ(content.substr(53, 522), std::string(522, ' '));
  EXPECT_EQ(content[575], '\n');

  ASSERT_EQ(Update(kOtherMac, "10.0.0.7", "UNICAST"), 0);
  ASSERT_EQ(Update("02-00-00-00-00-01", "10.0.0.8", "UNICAST"), 0);
  EXPECT_EQ(Contents(), Entry(kMac, "192.168.1.20") +
                            Entry(kOtherMac, "10.0.0.7", "UNICAST") +
                            Entry("02-00-00-00-00-01", "10.0.0.8", "UNICAST"));

  Found byMac = Lookup(kOtherMac);
  EXPECT_EQ(byMac.result, 0);
  EXPECT_EQ(byMac.ip, "10.0.0.7");
  // The third entry appended has number 2.
  Found byNumber = Lookup("", 2);
  EXPECT_EQ(byNumber.result, 0);
  EXPECT_EQ(byNumber.mac, "02-00-00-00-00-01");
  EXPECT_EQ(byNumber.ip, "10.0.0.8");
}

TEST_F(AddressCache, RewriteInPlaceKeepsNumberAndOtherLines) {
  const std::string first = Entry("02-00-00-00-00-01", "10.0.0.1");
  const std::string third = Entry("02-00-00-00-00-03", "10.0.0.3");
  // All three lines are 576 bytes, so the middle one starts at byte 576 before and after the
  // update and keeps number 1.
  Write(first + Entry(kMac, "10.0.0.2") + third);
  ASSERT_EQ(Update(kMac, "172.16.5.9", "UNICAST"), 0);
  EXPECT_EQ(Contents(), first + Entry(kMac, "172.16.5.9", "UNICAST") + third);
  Found found = Lookup("", 1);
  EXPECT_EQ(found.result, 0);
  EXPECT_EQ(found.mac, kMac);
  EXPECT_EQ(found.ip, "172.16.5.9");
}

TEST_F(AddressCache, EveryEntryOfOneMacIsRewrittenAndTheFirstIsFound) {
  const std::string between = Entry(kOtherMac, "10.0.0.9");
  // The note takes no number, so the second entry of kMac is number 2. Both must change: a lookup
  // by number can still reach the later one.
  Write(Entry(kMac, "10.0.0.1") + between + "# a note\n" + Entry(kMac, "10.0.0.2"));
  EXPECT_EQ(Lookup(kMac).ip, "10.0.0.1");
  ASSERT_EQ(Update(kMac, "10.0.0.3"), 0);
  EXPECT_EQ(Contents(), Entry(kMac, "10.0.0.3") + between + "# a note\n" +
                            Entry(kMac, "10.0.0.3"));
  Found found = Lookup(kMac);
  EXPECT_EQ(found.result, 0);
  EXPECT_EQ(found.ip, "10.0.0.3");
  EXPECT_EQ(Lookup("", 2).mac, kMac);  // the second one kept its number
}

TEST_F(AddressCache, MissingFileIsNeverCreated) {
  EXPECT_EQ(Lookup(kMac).result, 1);
  EXPECT_EQ(Lookup("", 0).result, 1);
  EXPECT_EQ(Update(kMac, "10.0.0.1"), 1);
  EXPECT_FALSE(fs::exists(path_));

  // Valid buffers, so that the empty path is the only reason left for a refusal.
  char mac[64] = "02-00-00-12-34-56";
  char ip[64] = {};
  EXPECT_EQ(wplx::ReadAddressCache("", mac, ip, 0), 1);
  EXPECT_EQ(wplx::UpdateAddressCache("", kMac, "10.0.0.1", "BROADCAST"), 1);
}

TEST_F(AddressCache, MissingArgumentsAreRefused) {
  const std::string content = Entry(kMac, "10.0.0.1");
  // The file holds an entry 0 and a line for kMac, so each call below would succeed but for its
  // one null argument. The final comparison shows that the refused updates wrote nothing.
  Write(content);
  char mac[64] = "02-00-00-12-34-56";
  char ip[64] = {};
  const char* path = path_.c_str();
  EXPECT_EQ(wplx::ReadAddressCache(nullptr, mac, ip, 0), 1);
  EXPECT_EQ(wplx::ReadAddressCache(path, nullptr, ip, 0), 1);
  EXPECT_EQ(wplx::ReadAddressCache(path, mac, nullptr, 0), 1);
  EXPECT_EQ(wplx::UpdateAddressCache(nullptr, kMac, "10.0.0.2", "UNICAST"), 1);
  EXPECT_EQ(wplx::UpdateAddressCache(path, nullptr, "10.0.0.2", "UNICAST"), 1);
  EXPECT_EQ(wplx::UpdateAddressCache(path, kMac, nullptr, "UNICAST"), 1);
  EXPECT_EQ(wplx::UpdateAddressCache(path, kMac, "10.0.0.2", nullptr), 1);
  EXPECT_EQ(Contents(), content);
}

// How lines are read: each case is a whole file and one lookup.
TEST_F(AddressCache, ReadingRules) {
  // 70 characters exceed what a field keeps; 62 of them are what a lookup hands back and what it
  // matches.
  const std::string long70(70, 'x');
  const std::string cut62(62, 'x');
  // An index of -1 looks up by mac, an empty mac with index 0 by number. foundMac and foundIp
  // count only where result is 0.
  struct Case {
    const char* name;
    std::string content;
    std::string mac;
    int32_t index;
    int32_t result;
    std::string foundMac;
    std::string foundIp;
  };
  // A space starts a new field unless the byte read before it was a space too. Tabs and carriage
  // returns are dropped from the text, so a line with only tabs between its words is one long
  // field 0 that is not the keyword. The zero byte case gives its length, 30, because a string
  // made from the bare literal would end at the zero.
  const std::vector<Case> cases = {
      {"carriage return and line feed", "IPADDR_CACHE 02-00-00-12-34-56 10.0.0.1 X\r\n",
       kMac, -1, 0, kMac, "10.0.0.1"},
      {"space runs separate once", "IPADDR_CACHE    02-00-00-12-34-56   10.0.0.1  X   \n",
       kMac, -1, 0, kMac, "10.0.0.1"},
      {"carriage returns dropped inside fields",
       "IPADDR_CA\rCHE 02-00-00-12-34-56 10.0.\r0.1\n", kMac, -1, 0, kMac, "10.0.0.1"},
      {"leading space leaves field 0 empty", " IPADDR_CACHE 02-00-00-12-34-56 10.0.0.1\n",
       kMac, -1, 1, "", ""},
      {"leading space takes no number", " IPADDR_CACHE 02-00-00-12-34-56 10.0.0.1\n",
       "", 0, 1, "", ""},
      {"tabs join fields", "IPADDR_CACHE\t02-00-00-12-34-56\t10.0.0.1\n", kMac, -1, 1,
       "", ""},
      {"tab-joined line takes no number", "IPADDR_CACHE\t02-00-00-12-34-56\t10.0.0.1\n",
       "", 0, 1, "", ""},
      // The tab is the byte read before the second space, which therefore
      // starts another field: field 1 is empty, the MAC text is field 2.
      {"dropped tab counts as the byte before a space",
       "IPADDR_CACHE \t 02-00-00-12-34-56 10.0.0.1\n", "", 0, 0, "", kMac},
      {"dropped carriage return counts as well",
       "IPADDR_CACHE \r 02-00-00-12-34-56 10.0.0.1\n", kMac, -1, 1, "", ""},
      {"keyword is case-sensitive", "ipaddr_cache 02-00-00-12-34-56 10.0.0.1\n", "", 0, 1,
       "", ""},
      {"MAC text is case-sensitive", "IPADDR_CACHE 02-00-00-ab-cd-ef 10.0.0.1\n",
       "02-00-00-AB-CD-EF", -1, 1, "", ""},
      {"no final line feed, no entry", "IPADDR_CACHE 02-00-00-12-34-56 10.0.0.1", kMac, -1,
       1, "", ""},
      {"fields keep 62 characters",
       "IPADDR_CACHE " + long70 + " 10.0.0.1\n", "", 0, 0, cut62, "10.0.0.1"},
      {"the cut field is what matches", "IPADDR_CACHE " + long70 + " 10.0.0.1\n", cut62,
       -1, 0, cut62, "10.0.0.1"},
      {"the full text does not match", "IPADDR_CACHE " + long70 + " 10.0.0.1\n",
       long70.substr(0, 63), -1, 1, "", ""},
      {"missing fields read empty", "IPADDR_CACHE\n", "", 0, 0, "", ""},
      {"an empty MAC text matches an entry without one", "IPADDR_CACHE\n", "", -1, 0,
       "", ""},
      {"a zero byte is a character", std::string("IPADDR_CACHE 02-00\0x 10.0.0.1\n", 30),
       "02-00", -1, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    Found found = Lookup(c.mac, c.index);
    EXPECT_EQ(found.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(found.mac, c.foundMac);
      EXPECT_EQ(found.ip, c.foundIp);
    }
  }
}

// Files are read in pieces; a line, a field or the separator between two
// may be cut between two of them anywhere. Each case puts the cut at one
// byte of the looked-for entry: behind a first line long enough that the
// entry begins that many bytes before 64 KiB (and so before every smaller
// power of two).
TEST_F(AddressCache, LinesCutBetweenReadPiecesReadWhole) {
  const std::string before = Entry("02-00-00-00-00-01", "10.0.0.1");
  const std::string after = Entry(kOtherMac, "10.0.0.3");
  // The cut falls before the entry's byte at `offset`: in the keyword, at
  // its space, in the MAC text, around the address, in the padding.
  for (size_t offset : {1, 5, 12, 13, 14, 20, 29, 30, 31, 35, 39, 40, 300, 575}) {
    SCOPED_TRACE("cut before byte " + std::to_string(offset));
    // The note takes 2 + (start - 579) + 1 bytes and the entry 576, which together make start. For
    // offset 13, start is 65523 and the note line is 64947 bytes long.
    const size_t start = 65536 - offset;
    // A note line longer than any piece, then an entry, ending at `start`.
    std::string head = "# " + std::string(start - before.size() - 3, 'n') + "\n";
    head += before;
    ASSERT_EQ(head.size(), start);
    // Dropped bytes inside fields, so that each field comes in several runs.
    std::string target = "IPADDR_CACHE 02-00-00\r-12-34-56 10.0.\r0.2 UNICAST";
    // Padded to the usual 576 bytes including the two carriage returns, so the update below
    // replaces the line without moving what follows. The new line no longer has the returns.
    target.resize(575, ' ');
    target += "\n";
    Write(head + target + after);

    Found byMac = Lookup(kMac);
    EXPECT_EQ(byMac.result, 0);
    EXPECT_EQ(byMac.ip, "10.0.0.2");
    // The note is not counted: the entry before the cut is 0, the cut one 1 and the one after it
    // 2.
    Found byNumber = Lookup("", 1);
    EXPECT_EQ(byNumber.result, 0);
    EXPECT_EQ(byNumber.mac, kMac);
    EXPECT_EQ(Lookup("", 2).mac, kOtherMac);
    EXPECT_EQ(Lookup("02-00-00-12-34-5").result, 1);  // a prefix is not the text

    ASSERT_EQ(Update(kMac, "172.16.0.2", "UNICAST"), 0);
    EXPECT_EQ(Contents(), head + Entry(kMac, "172.16.0.2", "UNICAST") + after);
    // This entry begins 576 - offset bytes past the cut, from 1 to 575, so it shows that positions
    // are still right after a line that came in two pieces.
    ASSERT_EQ(Update(kOtherMac, "172.16.0.3"), 0);
    EXPECT_EQ(Contents(), head + Entry(kMac, "172.16.0.2", "UNICAST") +
                              Entry(kOtherMac, "172.16.0.3"));
  }
}

TEST_F(AddressCache, OnlyEntriesAreNumbered) {
  // Blank lines, notes, a longer keyword and stray text stand between the entries and must not
  // shift their numbers. The last line has the keyword but no line feed, so there is no entry 3.
  Write("\n# recorded printers\n" + Entry("02-00-00-00-00-01", "10.0.0.1") +
        "\r\n  \nIPADDR_CACHEX 02-00-00-00-00-09 10.0.0.9\n" +
        Entry("02-00-00-00-00-02", "10.0.0.2") + "tail text\n" +
        Entry("02-00-00-00-00-03", "10.0.0.3") + "IPADDR_CACHE 02-00-00-00-00-04");
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Found found = Lookup("", i);
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.mac, "02-00-00-00-00-0" + std::to_string(i + 1));
    EXPECT_EQ(found.ip, "10.0.0." + std::to_string(i + 1));
  }
  EXPECT_EQ(Lookup("", 3).result, 1);   // past the end
  EXPECT_EQ(Lookup("", -1).result, 1);  // never a number
  EXPECT_EQ(Lookup("", -2).result, 1);
  EXPECT_EQ(Lookup("02-00-00-00-00-09").result, 1);
  // MAC text or number: the first entry that meets either.
  Found either = Lookup("02-00-00-00-00-03", 1);
  EXPECT_EQ(either.mac, "02-00-00-00-00-02");
}

TEST_F(AddressCache, TextFormsCheckedButWrittenAsGiven) {
  struct Case {
    const char* mac;
    const char* ip;
    int32_t result;
  };
  const Case cases[] = {
      {"0-1-2-3-4-5", "10.0.0.1", 0},
      {kMac, "300.1.1.1", 0},
      {"02-00-00-12-34-56-77", "1.2.3.4.5", 0},  // scans stop after the last group
      {"02:00:00:12:34:56", "10.0.0.1", 1},
      {kMac, "192.168.1", 1},
      {"", "10.0.0.1", 1},
      {kMac, "", 1},
      {"02-00-00-12-34", "10.0.0.1", 1},
      {"zz-00-00-12-34-56", "10.0.0.1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mac) + " " + c.ip);
    // Emptied for each case, so an accepted text leaves exactly one entry and a refused one leaves
    // nothing.
    Write("");
    EXPECT_EQ(Update(c.mac, c.ip), c.result);
    EXPECT_EQ(Contents(), c.result == 0 ? Entry(c.mac, c.ip) : "");
  }
}

TEST_F(AddressCache, EntryTextMustFitOneLine) {
  Write("");
  // 12 + 1 + 17 + 1 + 8 + 1 = 40 characters before the method word.
  const std::string longest(575 - 40, 'M');
  ASSERT_EQ(Update(kMac, "10.0.0.1", longest.c_str()), 0);
  std::string content = Contents();
  ASSERT_EQ(content.size(), 576u);
  EXPECT_EQ(content, "IPADDR_CACHE 02-00-00-12-34-56 10.0.0.1 " + longest + "\n");

  const std::string tooLong = longest + "M";
  EXPECT_EQ(Update(kOtherMac, "10.0.0.1", tooLong.c_str()), 1);
  // A line feed inside the method or the address would split the entry in two, and the second text
  // would even begin a new line with the keyword. kOtherMac is not in the file, so an accepted
  // call would show as an appended line.
  EXPECT_EQ(Update(kOtherMac, "10.0.0.1", "BROAD\nCAST"), 1);
  EXPECT_EQ(Update(kOtherMac, "10.0.0.1\nIPADDR_CACHE", "BROADCAST"), 1);
  EXPECT_EQ(Contents(), content);
}

TEST_F(AddressCache, OnlyRegularFilesAreUsed) {
  // Opening a fifo for reading normally blocks until a writer comes. There is none here, so a
  // lookup that waited would hang the test.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(Lookup(kMac).result, 1);  // without waiting for a writer
  EXPECT_EQ(Update(kMac, "10.0.0.1"), 1);
  path_ = dir_.string();
  EXPECT_EQ(Lookup(kMac).result, 1);
  EXPECT_EQ(Update(kMac, "10.0.0.1"), 1);
}

// A matching entry line that another program wrote at another length is
// brought to 576 bytes; the lines around it stay as they were.
TEST_F(AddressCache, MatchingLineOfAnotherLengthIsRewrittenWholly) {
  const std::string before = Entry("02-00-00-00-00-01", "10.0.0.1");
  const std::string after = "# kept\n" + Entry("02-00-00-00-00-03", "10.0.0.3");
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
    int32_t keptNumber;  // the number of the entry in `after`
  };
  // The short line is 40 bytes and grows to 576, so what follows moves on by 536; the long one is
  // 776 bytes and shrinks by 200, the extra spaces having gone into its padding. In the third case
  // a line of 41 and one of 32 bytes both grow, which moves the last entry and the unterminated
  // text by 535 + 544 bytes.
  const std::vector<Case> cases = {
      {"short line", before + "IPADDR_CACHE 02-00-00-12-34-56 10.0.0.2\n" + after,
       before + Entry(kMac, "10.9.9.9") + after, 2},
      {"long line", before + Entry(kMac, "10.0.0.2").insert(100, 200, ' ') + after,
       before + Entry(kMac, "10.9.9.9") + after, 2},
      {"later matches and unterminated text follow",
       before + "IPADDR_CACHE 02-00-00-12-34-56 10.0.0.2\r\n" + after +
           "IPADDR_CACHE  02-00-00-12-34-56\n" + Entry(kMac, "10.0.0.4") + "no end",
       before + Entry(kMac, "10.9.9.9") + after + Entry(kMac, "10.9.9.9") +
           Entry(kMac, "10.9.9.9") + "no end", 2},
      {"in-place entry before a short one",
       Entry(kMac, "10.0.0.1") + after + "IPADDR_CACHE 02-00-00-12-34-56 x\n" + before,
       Entry(kMac, "10.9.9.9") + after + Entry(kMac, "10.9.9.9") + before, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    ASSERT_EQ(Update(kMac, "10.9.9.9"), 0);
    EXPECT_EQ(Contents(), c.expected);
    EXPECT_EQ(Lookup(kMac).ip, "10.9.9.9");
    // Bytes move but numbers do not: the entry in after has number 2 behind two entries, and 1 in
    // the last case, where only one precedes it.
    EXPECT_EQ(Lookup("", c.keptNumber).mac, "02-00-00-00-00-03");
  }
}

TEST_F(AddressCache, UnterminatedLastLineIsEndedBeforeAppending) {
  Write(Entry(kOtherMac, "10.0.0.1") + "some text");
  // The text gets its own line feed first; without it the new entry would continue that line and
  // never be read as an entry.
  ASSERT_EQ(Update(kMac, "10.0.0.2"), 0);
  EXPECT_EQ(Contents(), Entry(kOtherMac, "10.0.0.1") + "some text\n" +
                            Entry(kMac, "10.0.0.2"));
  EXPECT_EQ(Lookup(kMac).ip, "10.0.0.2");
  EXPECT_EQ(Lookup("", 1).mac, kMac);

  // A cut entry of the same MAC text at the end would otherwise become a
  // stale entry found ahead of the new one.
  Write(Entry(kOtherMac, "10.0.0.1") + "IPADDR_CACHE 02-00-00-12-34-56 10.0.0");
  ASSERT_EQ(Update(kMac, "10.0.0.2"), 0);
  // Unlike the stray text above, the cut line is gone and the new entry stands in its place, so
  // the file is 1152 bytes long.
  EXPECT_EQ(Contents(), Entry(kOtherMac, "10.0.0.1") + Entry(kMac, "10.0.0.2"));
  EXPECT_EQ(Lookup(kMac).ip, "10.0.0.2");
}

// The lock belongs to the open file: another open, even in this process,
// refuses both operations at once and leaves the file alone.
TEST_F(AddressCache, LockHeldByAnotherOpenRefusesAtOnce) {
  const std::string content = Entry(kMac, "10.0.0.1");
  Write(content);
  int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Lookup(kMac).result, 1);
  EXPECT_EQ(Update(kMac, "10.0.0.2"), 1);
  // kOtherMac has no entry, so this call would append where the one before would rewrite; the lock
  // must stop both.
  EXPECT_EQ(Update(kOtherMac, "10.0.0.2"), 1);
  EXPECT_EQ(Contents(), content);
  // Closing the only descriptor of that open file releases its lock, so the same update now goes
  // through.
  close(other);
  EXPECT_EQ(Update(kMac, "10.0.0.2"), 0);
  EXPECT_EQ(Lookup(kMac).ip, "10.0.0.2");

  // And the calls leave no lock behind.
  other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // LOCK_NB makes a lock left behind fail the check at once where a plain flock would wait.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
}

TEST_F(AddressCache, LockHeldByAnotherProcessRefusesAtOnce) {
  const std::string content = Entry(kMac, "10.0.0.1");
  Write(content);
  // The child reports over locked once it has tried the lock, then sleeps on release until the
  // parent closes its end.
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(locked[0]);
    // The child must give up its own copy of the write end, or its read on release would never see
    // the end of the pipe.
    close(release[1]);
    int fd = open(path_.c_str(), O_RDWR);
    char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    if (write(locked[1], &ok, 1) != 1) _exit(2);
    char any;
    if (read(release[0], &any, 1) < 0) _exit(2);  // until the parent closes
    // _exit skips the cleanup and buffered output inherited from the test process. The lock goes
    // when the child's descriptor closes with it.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before reporting gives a read of 0 bytes here
  // and no endless wait.
  close(locked[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(locked[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lookup(kMac).result, 1);
  EXPECT_EQ(Update(kMac, "10.0.0.2"), 1);
  // The child keeps the lock until release[1] is closed below, so both results within this time
  // are refusals under a held lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Contents(), content);

  close(release[1]);
  close(locked[0]);
  int status = 0;
  // The lock is surely gone only once the child has ended, so the last lookup has to come after
  // this wait.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Lookup(kMac).result, 0);
}

// Writes fail under a file size limit in a child process: the update
// reports 1 and leaves the file as it was, even after a partial write.
TEST_F(AddressCache, FailedWriteIsReportedAndUndone) {
  const std::string two = Entry("02-00-00-00-00-01", "10.0.0.1") +
                          Entry(kOtherMac, "10.0.0.2");
  const std::string shortLine = "IPADDR_CACHE 02-00-00-12-34-56 10.0.0.3\n";
  struct Case {
    const char* name;
    std::string content;
    size_t extraBytesAllowed;
    int32_t result;
  };
  // An append needs 576 bytes, so 0 or 100 are too few and 576 just enough. With the unterminated
  // line, the one byte allowed takes the line feed, which must then be taken back. The short line
  // would have to grow by 536 bytes but gets 10, while a rewrite at equal length needs none.
  const std::vector<Case> cases = {
      {"append, nothing fits", two, 0, 1},
      {"append, part fits", two, 100, 1},
      {"append after an unterminated line, the line feed fits", two + "text", 1, 1},
      {"growing rewrite of a short line", shortLine + two, 10, 1},
      {"in-place rewrite needs no room", Entry(kMac, "10.0.0.3") + two, 0, 0},
      {"append with room enough", two, 576, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    // A lowered hard limit cannot be raised again by an ordinary process, so it is set in a child
    // and the parent's later writes stay free of it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The signal's default action would kill the child at the limit; ignored, it lets the write
      // fail with an error that the update can report.
      signal(SIGXFSZ, SIG_IGN);
      // The limit is on the whole file size, not on the bytes added, so it starts from the current
      // length.
      rlim_t limit = c.content.size() + c.extraBytesAllowed;
      struct rlimit size = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(3);
      // The result, 0 or 1, travels as the exit status; 3 stands for a limit that could not be set
      // and matches no case.
      _exit(wplx::UpdateAddressCache(path_.c_str(), kMac, "10.9.9.9", "UNICAST"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself, so a child killed by a
    // signal stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.result);
    if (c.result == 1) {
      EXPECT_EQ(Contents(), c.content);
    } else {
      EXPECT_EQ(Lookup(kMac).ip, "10.9.9.9");
    }
  }
}

}  // namespace
