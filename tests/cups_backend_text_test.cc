// The CUPS backend's pure parts as tables of cases: the device URI (what
// works, what stops the queue, what only warns), the device ID's make and
// model, the cleaning of everything echoed to CUPS, copies and sizes. The
// URI, device ID and cleaning live in tools/common, shared with the Printer
// Application; they are tested here once, through the backend's names.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backend_text.h"

namespace {

using namespace wplx::cups;

// Each row gives a URI and the whole parsed result. The MAC comes back in lower case whatever the
// URI used (02-AB becomes 02-ab), the scheme matches without case, and a missing ip= leaves the
// address empty instead of failing.
TEST(CupsDeviceUri, AcceptsTheFormsItDocuments) {
  struct Case {
    const char* uri;
    const char* mac;
    const char* address;
    // Stays at 300 wherever the URI has no contimeout, including the row where the name is
    // misspelt. 2592000 is the largest value accepted; the refusal table below tries 2592001.
    int timeoutS;
    size_t warnings;
  } const kCases[] = {
      {"wplx://02-00-00-08-00-02?ip=127.0.8.9", "02-00-00-08-00-02", "127.0.8.9", 300, 0},
      {"wplx://02-00-00-08-00-02/?ip=127.0.8.9", "02-00-00-08-00-02", "127.0.8.9", 300, 0},
      {"WPLX://02-AB-00-08-00-CD?ip=10.1.2.3", "02-ab-00-08-00-cd", "10.1.2.3", 300, 0},
      {"wplx://02-00-00-08-00-02", "02-00-00-08-00-02", "", 300, 0},
      {"wplx://02-00-00-08-00-02/", "02-00-00-08-00-02", "", 300, 0},
      {"wplx://02-00-00-08-00-02?ip=10.1.2.3&contimeout=5", "02-00-00-08-00-02", "10.1.2.3", 5, 0},
      {"wplx://02-00-00-08-00-02?contimeout=2592000", "02-00-00-08-00-02", "", 2592000, 0},
      {"wplx://02-00-00-08-00-02?&ip=10.1.2.3&&", "02-00-00-08-00-02", "10.1.2.3", 300, 0},
      // Misspelt or unknown parameters only warn; the rest still counts.
      {"wplx://02-00-00-08-00-02?ip=10.1.2.3&contimout=5", "02-00-00-08-00-02", "10.1.2.3", 300, 1},
      {"wplx://02-00-00-08-00-02?waitfor=all&snmp", "02-00-00-08-00-02", "", 300, 2},
      {"wplx://02-00-00-08-00-02?ip=10.1.2.3&ip=10.1.2.4", "02-00-00-08-00-02", "10.1.2.4", 300, 1},
  };
  for (const Case& c : kCases) {
    UriCheck check = ParseDeviceUri(c.uri);
    // Must be an ASSERT: the lines below dereference the optional. A failure here ends the test,
    // so the rows after it are not tried.
    ASSERT_TRUE(check.uri.has_value()) << c.uri << ": " << check.error;
    EXPECT_EQ(check.uri->mac, c.mac) << c.uri;
    EXPECT_EQ(check.uri->lastAddress, c.address) << c.uri;
    EXPECT_EQ(check.uri->connectTimeoutS, c.timeoutS) << c.uri;
    EXPECT_EQ(check.warnings.size(), c.warnings) << c.uri;
  }
}

TEST(CupsDeviceUri, WarningsNameTheParameterAndSuggestTheKnownOne) {
  UriCheck check = ParseDeviceUri("wplx://02-00-00-08-00-02?ip=10.1.2.3&contimout=5&colour=1");
  ASSERT_TRUE(check.uri.has_value());
  // Asserted before the list is indexed. The warnings keep the order of the parameters in the URI:
  // contimout first, then colour.
  ASSERT_EQ(check.warnings.size(), 2u);
  EXPECT_NE(check.warnings[0].find("\"contimout\""), std::string::npos) << check.warnings[0];
  // contimout is one letter away from contimeout and earns a suggestion.
  EXPECT_NE(check.warnings[0].find("did you mean contimeout?"), std::string::npos)
      << check.warnings[0];
  EXPECT_NE(check.warnings[1].find("\"colour\""), std::string::npos) << check.warnings[1];
  // colour resembles no known parameter, so the message must name it without offering a guess.
  EXPECT_EQ(check.warnings[1].find("did you mean"), std::string::npos) << check.warnings[1];
}

// Each of these can never reach a printer: the backend stops the queue.
TEST(CupsDeviceUri, RefusesWhatCanNeverWorkAndSaysWhy) {
  // The rows pair each bad URI with a word of its message, so a URI refused for the wrong reason
  // fails too. For example, 03 and ff have the lowest bit of the first MAC byte set, which marks a
  // group address, and must be refused as multicast and not as a malformed MAC.
  struct Case {
    const char* uri;
    const char* why;  // a word of the error
  } const kCases[] = {
      {"", "wplx://"},
      {"wplx://", "MAC"},
      {"socket://127.0.8.9", "wplx://"},
      {"wplx:02-00-00-08-00-02", "wplx://"},
      {"wplx://02-00-00-08-00-0", "MAC"},
      {"wplx://02:00:00:08:00:02", "MAC"},
      {"wplx://02-00-00-08-00-0g", "MAC"},
      {"wplx://02-00-00-08-00-02x?ip=127.0.8.9", "MAC"},
      {"wplx://02-00-00-08-00-002", "MAC"},
      {"wplx://03-00-00-08-00-02?ip=10.1.2.3", "multicast"},
      {"wplx://ff-ff-ff-ff-ff-ff?ip=10.1.2.3", "multicast"},
      {"wplx://02-00-00-08-00-02/queue?ip=10.1.2.3", "parameters"},
      {"wplx://02-00-00-08-00-02#x", "parameters"},
      {"wplx://02-00-00-08-00-02?ip=300.1.2.3", "ip="},
      {"wplx://02-00-00-08-00-02?ip=10.1.2", "ip="},
      {"wplx://02-00-00-08-00-02?ip=printer.example", "ip="},
      {"wplx://02-00-00-08-00-02?ip=0.1.2.3", "network 0"},
      {"wplx://02-00-00-08-00-02?ip=224.0.0.1", "multicast"},
      {"wplx://02-00-00-08-00-02?ip=255.255.255.255", "multicast"},
      {"wplx://02-00-00-08-00-02?ip=", "no value"},
      {"wplx://02-00-00-08-00-02?ip", "no value"},
      {"wplx://02-00-00-08-00-02?contimeout=soon", "contimeout"},
      {"wplx://02-00-00-08-00-02?contimeout=0", "contimeout"},
      {"wplx://02-00-00-08-00-02?contimeout=-5", "contimeout"},
      {"wplx://02-00-00-08-00-02?contimeout=5s", "contimeout"},
      {"wplx://02-00-00-08-00-02?contimeout=2592001", "contimeout"},
      {"wplx://02-00-00-08-00-02?contimeout=99999999999999999999", "contimeout"},
      // A line break would let the URI write lines of its own to CUPS.
      {"wplx://02-00-00-08-00-02?ip=10.1.2.3\nSTATE: +media-empty", "control"},
      {"wplx://02-00-00-08-00-02\r?ip=10.1.2.3", "control"},
      {"wplx://02-00-00-08-00-02?ip=10.1.2.3\t", "control"},
  };
  for (const Case& c : kCases) {
    UriCheck check = ParseDeviceUri(c.uri);
    EXPECT_FALSE(check.uri.has_value()) << c.uri;
    // Looks for a fragment only, so the rest of the message can be reworded without touching the
    // table.
    EXPECT_NE(check.error.find(c.why), std::string::npos) << c.uri << ": " << check.error;
  }
  // The all-zero MAC address, put together so that no MAC text of the tree
  // is a globally administered one.
  std::string zero = "wplx://" + std::string("00-00-00") + "-00-00-00?ip=10.1.2.3";
  // Needs a rule of its own: the text is well formed and its group bit is clear, so neither the
  // format check nor the multicast check would stop it.
  UriCheck check = ParseDeviceUri(zero);
  EXPECT_FALSE(check.uri.has_value());
  EXPECT_NE(check.error.find("all-zero"), std::string::npos) << check.error;
}

// Formatting and parsing must agree, since a URI built by one is read back by the other. The exact
// text is compared as well, so a change made to both sides alike still shows up.
TEST(CupsDeviceUri, FormatsWhatItParses) {
  std::string uri = FormatDeviceUri("02-00-00-08-00-0a", "203.0.113.10");
  EXPECT_EQ(uri, "wplx://02-00-00-08-00-0a?ip=203.0.113.10");
  UriCheck check = ParseDeviceUri(uri);
  ASSERT_TRUE(check.uri.has_value());
  EXPECT_EQ(check.uri->mac, "02-00-00-08-00-0a");
  EXPECT_EQ(check.uri->lastAddress, "203.0.113.10");
}

// The maker goes before the model unless the model already starts with it, compared without case:
// globex with "GLOBEX LaserBeam 9" stays as the model wrote it. Without a model the description is
// used alone, with no maker added ("Fallback"), then the maker alone, then "Unknown". An empty MDL
// counts as no model.
TEST(CupsDeviceId, MakeAndModelAsCupsShowsThem) {
  struct Case {
    const char* deviceId;
    const char* expected;
  } const kCases[] = {
      {"MFG:ACME;MDL:PX 100;CMD:ACMEPL,ACMEPX;DES:ACME PX 100;", "ACME PX 100"},
      {"MFG:Globex;MDL:Globex LaserBeam 9;CMD:GLXPL;", "Globex LaserBeam 9"},
      {"MFG:globex;MDL:GLOBEX LaserBeam 9;", "GLOBEX LaserBeam 9"},
      {"MANUFACTURER:Initech;MODEL:Jet 5;", "Initech Jet 5"},
      {"mfg:ACME;mdl:PX 200;", "ACME PX 200"},
      {" MFG : ACME ; MDL: PX 300 ;", "ACME PX 300"},
      {"MDL:PX 400;", "PX 400"},
      {"MFG:ACME;DES:ACME office printer;", "ACME office printer"},
      {"MFG:ACME;", "ACME"},
      {"CMD:GLXPL;", "Unknown"},
      {"", "Unknown"},
      {"MFG:ACME;MDL:PX 500", "ACME PX 500"},  // last field without ";"
      {"MFG:ACME;MDL:;DES:Fallback;", "Fallback"},
      {"MFG;MDL:PX 600;", "PX 600"},  // a field without ":" is passed over
  };
  for (const Case& c : kCases)
    EXPECT_EQ(MakeAndModel(c.deviceId), c.expected) << c.deviceId;
}

TEST(CupsDeviceId, HostileTextsAreCleanedAndBounded) {
  // A printer's texts reach CUPS: no line break may survive.
  std::string injected = MakeAndModel("MFG:ACME;MDL:PX\n\rATTR: printer-info=x;");
  EXPECT_EQ(injected.find_first_of("\r\n"), std::string::npos) << injected;
  // Both line breaks vanish without a space in their place, which joins PX and ATTR. The value
  // runs from the first colon to the semicolon, so the second colon stays part of the model.
  EXPECT_EQ(injected, "ACME PXATTR: printer-info=x");
  std::string longModel = "MDL:" + std::string(500, 'x') + ";";
  // With one-byte characters the cut falls exactly on the limit, so equality can be asked for here
  // but not for the accents below.
  EXPECT_EQ(MakeAndModel(longModel).size(), kMaxMakeAndModel);
  // A cut never splits a UTF-8 sequence.
  std::string accents = "MDL:";
  // Each round adds one two-byte character, 200 bytes in all. Whole characters therefore always
  // give an even size, and an odd one would mean a split.
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  accents += ";";
  std::string cut = MakeAndModel(accents);
  EXPECT_LE(cut.size(), kMaxMakeAndModel);
  EXPECT_EQ(cut.size() % 2, 0u);
  // CleanText turns a broken sequence into question marks, so a text it leaves unchanged holds no
  // half character.
  EXPECT_EQ(CleanText(cut), cut);
}

// The first two bytes are a length and never part of the text. The 9 claims more than these
// records hold (8 bytes at most), so reading must stop at the end of the vector instead of
// trusting it. A zero byte ends the text earlier, and controls such as the line break are dropped.
TEST(CupsDeviceId, RecordTextStopsAtItsEndOrFirstZero) {
  struct Case {
    std::vector<uint8_t> record;
    const char* expected;
  } const kCases[] = {
      {{}, ""},
      {{0, 5}, ""},
      {{0, 9, 'M', 'D', 'L', ':', 'X', ';'}, "MDL:X;"},
      {{0, 9, 'M', 'D', 'L', 0, 'X', ';'}, "MDL"},
      {{0, 9, 'A', '\n', 'B'}, "AB"},
  };
  for (const Case& c : kCases) EXPECT_EQ(DeviceIdText(c.record), c.expected);
}

TEST(CupsDeviceId, ValuesByKeyWithoutCase) {
  const char* id = "MFG:ACME;CMD:ACMEPL,ACMEPX;mdl:PX 100;EMPTY:;";
  EXPECT_EQ(DeviceIdValue(id, "MFG"), "ACME");
  EXPECT_EQ(DeviceIdValue(id, "cmd"), "ACMEPL,ACMEPX");
  EXPECT_EQ(DeviceIdValue(id, "MDL"), "PX 100");
  // An empty value and a missing key both give an empty string, so callers cannot tell them apart.
  EXPECT_EQ(DeviceIdValue(id, "EMPTY"), "");
  EXPECT_EQ(DeviceIdValue(id, "DES"), "");
  // Keys are compared whole: MF must not match MFG.
  EXPECT_EQ(DeviceIdValue(id, "MF"), "");
}

TEST(CupsMessages, CleanTextDropsControlsAndMarksBrokenUtf8) {
  struct Case {
    // A std::string and not a char pointer, because one row holds a zero byte. That row passes its
    // length, 3 + 1 + 4 = 8, or the text would end at "nul".
    std::string in;
    std::string out;
  } const kCases[] = {
      {"plain text", "plain text"},
      {"line\nbreak", "linebreak"},
      {"cr\rlf\n", "crlf"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\there", "tabhere"},
      {"del\x7f", "del"},
      {"R\xc3\xa9sum\xc3\xa9", "R\xc3\xa9sum\xc3\xa9"},
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"\xf0\x9f\x96\xa8", "\xf0\x9f\x96\xa8"},
      {"c1\xc2\x85next", "c1next"},         // U+0085, a C1 line break
      {"bad\xff", "bad?"},
      {"cut\xc3", "cut?"},
      {"overlong\xc0\xaf", "overlong??"},
      {"surrogate\xed\xa0\x80", "surrogate???"},
      {"lone\x80", "lone?"},
  };
  // Broken input gives one question mark for each bad byte: two for the overlong C0 AF, three for
  // the surrogate ED A0 80. U+0085 is well-formed UTF-8 but a control, so both its bytes go
  // without a mark.
  for (const Case& c : kCases) EXPECT_EQ(CleanText(c.in), c.out) << c.in;
}

// Quotes and backslashes each gain a backslash, while line breaks are removed and not escaped.
TEST(CupsMessages, QuotedEscapesForCupsParsers) {
  EXPECT_EQ(Quoted("ACME PX 100"), "\"ACME PX 100\"");
  EXPECT_EQ(Quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(Quoted("back\\slash"), "\"back\\\\slash\"");
  EXPECT_EQ(Quoted("two\nlines"), "\"twolines\"");
  EXPECT_EQ(Quoted(""), "\"\"");
}

TEST(CupsMessages, CutUtf8KeepsWholeCharacters) {
  EXPECT_EQ(CutUtf8("abc", 5), "abc");
  EXPECT_EQ(CutUtf8("abcdef", 3), "abc");
  // The accented letter fills bytes 3 and 4, so a limit of 3 drops it whole and returns 2 bytes.
  EXPECT_EQ(CutUtf8("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(CutUtf8("ab\xc3\xa9", 4), "ab\xc3\xa9");
  // Two three-byte characters make 6 bytes; at a limit of 5 only the first fits, leaving 3.
  EXPECT_EQ(CutUtf8("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
}

TEST(CupsJobArguments, CopiesAreBounded) {
  struct Case {
    const char* text;
    int copies;
    // False means the text is not a positive whole number; copies is then 1.
    bool valid;
    // Set only when a valid number was lowered to 9999, so a caller can tell "too many" from "not
    // a number". Even digits too long for 64 bits count as too many.
    bool clamped;
  } const kCases[] = {
      {"1", 1, true, false},
      {"3", 3, true, false},
      {"9999", 9999, true, false},
      {"10000", 9999, true, true},
      {"99999999999", 9999, true, true},
      {"99999999999999999999999999", 9999, true, true},
      {"0", 1, false, false},
      {"-2", 1, false, false},
      {"", 1, false, false},
      {"two", 1, false, false},
      {"2x", 1, false, false},
      {" 2", 1, false, false},
  };
  for (const Case& c : kCases) {
    CopiesCheck check = ParseCopies(c.text);
    EXPECT_EQ(check.copies, c.copies) << c.text;
    EXPECT_EQ(check.valid, c.valid) << c.text;
    EXPECT_EQ(check.clamped, c.clamped) << c.text;
  }
}

TEST(CupsJobArguments, TotalBytesNeverOverflows) {
  // The result is an optional, and an empty one never equals a number, so these comparisons also
  // check that a total exists.
  EXPECT_EQ(TotalBytes(1000, 3), 3000);
  EXPECT_EQ(TotalBytes(0, 9999), 0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The largest size that still fits 9999 copies; one byte more, on the next line, must give no
  // total.
  EXPECT_EQ(TotalBytes(kMax / 9999, 9999), (kMax / 9999) * 9999);
  EXPECT_FALSE(TotalBytes(kMax / 9999 + 1, 9999).has_value());
  EXPECT_FALSE(TotalBytes(kMax, 2).has_value());
  // A negative size is refused although its product would fit.
  EXPECT_FALSE(TotalBytes(-1, 1).has_value());
}

}  // namespace
