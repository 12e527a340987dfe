// The wplx program run as a user runs it: command lines in, output, exit
// codes and what the simulated printer received out. Printers listen on
// 127.0.6.x, one address per test; searches that need real broadcast run
// inside network namespaces on 198.51.100.0/24.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/subprocess.h"

#if __has_include("sim/printer.h")
#include "sim/printer.h"
// The simulator is optional when the tests are built: without its header everything below is left
// out and the file holds no tests.
#define WPLX_HAVE_SIM 1
#endif
#if __has_include("support/test_network.h")
#include "support/test_network.h"
// Without this header only the two namespace fixtures and their tests drop out; the tests on
// loopback addresses stay.
#define WPLX_HAVE_TEST_NETWORK 1
#endif

#if defined(WPLX_HAVE_SIM)

namespace {

using wplx::test::Process;
using wplx::test::ProcessOptions;
using wplx::test::RunProgram;
using wplx::test::RunResult;
using wplx::test::SplitLines;

// ---- A small strict JSON reader, enough to check what wplx prints. -------

struct Json {
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;
  // The null type comes first, so a Json made without a value is a JSON null until the reader
  // assigns to it.
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value;

  bool IsObject() const { return std::holds_alternative<Object>(value); }
  bool IsArray() const { return std::holds_alternative<Array>(value); }
  const Object& object() const { return std::get<Object>(value); }
  const Array& array() const { return std::get<Array>(value); }
  const std::string& string() const { return std::get<std::string>(value); }
  bool boolean() const { return std::get<bool>(value); }
  double number() const { return std::get<double>(value); }
  bool Has(const std::string& key) const { return IsObject() && object().count(key) > 0; }
  // A missing key throws from at(), and the accessors above throw when the value is of another
  // type. GoogleTest reports the exception as a failure of the test.
  const Json& operator[](const std::string& key) const { return object().at(key); }
};

class JsonReader {
 public:
  // The text is held by reference, so it has to outlive the reader; ParseJson keeps the reader
  // within one call for that reason.
  explicit JsonReader(const std::string& text) : text_(text) {}

  // The one value of the text (whitespace around it allowed), or false.
  bool Read(Json* out) {
    if (!Value(out)) return false;
    Space();
    // Anything left after the value makes the read fail, so two values in a row, or a stray
    // message after the JSON, do not pass.
    return at_ == text_.size();
  }

 private:
  void Space() {
    while (at_ < text_.size() && std::string(" \t\r\n").find(text_[at_]) != std::string::npos) {
      ++at_;
    }
  }
  // The position moves only on a match, which lets Value try one word after another from the same
  // place.
  bool Literal(const char* word) {
    size_t n = std::strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  // On success the position is just past the closing quote. On failure it stays wherever the
  // reading stopped, which does no harm because the callers then give up as well.
  bool String(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      // JSON allows no raw control characters inside a string. The cast matters where char is
      // signed: UTF-8 bytes from 0x80 up would be negative there and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      // The two strings run in parallel: the letter after the backslash is looked up here, and the
      // character at the same index below is what it stands for. For \n that is index 5, a line
      // feed.
      const std::string simple = "\"\\/bfnrt";
      const std::string meant = "\"\\/\b\f\n\r\t";
      if (size_t k = simple.find(e); k != std::string::npos) {
        *out += meant[k];
      } else if (e == 'u' && at_ + 4 <= text_.size()) {
        unsigned code = std::stoul(text_.substr(at_, 4), nullptr, 16);
        at_ += 4;
        if (code < 0x80) {
          *out += static_cast<char>(code);
        } else if (code < 0x800) {
          *out += static_cast<char>(0xC0 | (code >> 6));
          *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          *out += static_cast<char>(0xE0 | (code >> 12));
          *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          *out += static_cast<char>(0x80 | (code & 0x3F));
        }
      } else {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  // The first character decides the kind of value, and objects and arrays call back into this
  // method for what they hold. A false from any depth is passed straight up to Read without
  // restoring the position or *out.
  bool Value(Json* out) {
    Space();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      Json::Object object;
      Space();
      // The empty object is settled ahead of the loop, because the loop insists on a key.
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        out->value = object;
        return true;
      }
      // After a comma the loop needs another key, so {"a":1,} fails: String meets the closing
      // brace where a quote has to be.
      while (true) {
        Space();
        std::string key;
        if (!String(&key)) return false;
        Space();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        Json member;
        if (!Value(&member)) return false;
        if (object.count(key) > 0) return false;  // no duplicate keys
        // The member is moved in only after it was read whole and its key found to be new.
        object[key] = std::move(member);
        Space();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (text_[at_++] != '}') return false;
        out->value = std::move(object);
        return true;
      }
    }
    if (c == '[') {
      ++at_;
      Json::Array array;
      Space();
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        out->value = array;
        return true;
      }
      // As with objects, a comma must be followed by another element: in [1,] the nested call
      // meets the bracket, finds no value there and returns false.
      while (true) {
        Json element;
        if (!Value(&element)) return false;
        array.push_back(std::move(element));
        Space();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (text_[at_++] != ']') return false;
        out->value = std::move(array);
        return true;
      }
    }
    if (c == '"') {
      std::string text;
      if (!String(&text)) return false;
      out->value = std::move(text);
      return true;
    }
    // The comma operator assigns first and then returns true. What is returned tells that a value
    // was read, not which one, and that matters for the word false on the next line.
    if (Literal("true")) return out->value = true, true;
    if (Literal("false")) return out->value = false, true;
    if (Literal("null")) return out->value = nullptr, true;
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // Takes the whole run of characters a number may contain and leaves their meaning to stod:
    // -12.5e3 comes out as -12500.
    while (at_ < text_.size() &&
           std::string("0123456789.eE+-").find(text_[at_]) != std::string::npos) {
      ++at_;
    }
    // Nothing was taken, so the character starts no JSON value at all, as with a bare word or a
    // stray bracket.
    if (at_ == start) return false;
    out->value = std::stod(text_.substr(start, at_ - start));
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// Returned as an assertion result so that a failing check prints the text that could not be read.
// *out is to be used only after success, hence the ASSERT_TRUE around most calls.
testing::AssertionResult ParseJson(const std::string& text, Json* out) {
  JsonReader reader(text);
  if (reader.Read(out)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not one JSON value: " << text;
}

// ---- Running wplx. -------------------------------------------------------

std::string WplxPath() {
  // An unset variable gives an empty path, which REQUIRE_WPLX turns into a skip instead of a
  // failed start.
  const char* path = std::getenv("WPLX_BIN");
  return path != nullptr ? path : "";
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define REQUIRE_WPLX()                                                                \
  do {                                                                                \
    if (WplxPath().empty()) GTEST_SKIP() << "WPLX_BIN is not set (no tools/ target)"; \
  } while (0)

ProcessOptions Wplx(std::vector<std::string> words) {
  ProcessOptions options;
  options.argv.push_back(WplxPath());
  for (std::string& word : words) options.argv.push_back(std::move(word));
  return options;
}

RunResult RunWplx(std::vector<std::string> words, int timeoutMs = 30000) {
  return RunProgram(Wplx(std::move(words)), timeoutMs);
}

// Used as the message of the exit code checks, so that a failure shows both output streams of the
// run and not just the number.
std::string Describe(const RunResult& run) {
  return "exit " + std::to_string(run.exitCode) + (run.finished ? "" : " (killed)") +
         "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/wplx-tools-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string RandomBytes(size_t count, uint32_t seed) {
  // The standard fixes the sequence of this generator, so a seed gives the same bytes in each run
  // and a failure can be repeated. The bytes take all values, zeros and line ends included.
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the received bytes the type of the data sent, so the two can be compared directly.
std::string AsString(const sim::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A printer on 127.0.6.N that prints at once and keeps the data.
sim::Config PrinterAt(const std::string& address) {
  sim::Config config;
  config.address = address;
  config.statusMode = sim::StatusMode::Realistic;
  // At 200 MiB a second the 3 MiB job of the first print test needs about 15 ms, so printing time
  // hardly counts in these tests.
  config.realistic.bytesPerSecond = 200u * 1024 * 1024;
  // The finished state stays visible for 2.5 s, which gives the tool's status polls time to see
  // it.
  config.realistic.doneHoldMs = 2500;
  return config;
}

// ASSERT_TRUE returns from the function it stands in, so as a macro this ends the test itself when
// the printer cannot start. The do block keeps each use's why to itself.
#define START_PRINTER(printer)                 \
  do {                                         \
    std::string why;                           \
    ASSERT_TRUE((printer).Start(&why)) << why; \
  } while (0)

// A cache file entry line as the library writes them: 576 bytes.
std::string CacheLine(const std::string& mac, const std::string& ip) {
  std::string line = "IPADDR_CACHE " + mac + " " + ip + " UNICAST";
  // Blanks fill the line to 575 characters and the newline makes it 576, so a file's size tells
  // how many entries it has.
  line.resize(575, ' ');
  return line + "\n";
}

// The progress line redraws itself after a carriage return, so a single one in the error output
// means that progress was written.
bool NoProgressIn(const std::string& err) { return err.find('\r') == std::string::npos; }

// ---- print ---------------------------------------------------------------

TEST(ToolsPrint, EveryByteOfSomeMebibytesArrivesInOrder) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.1"));
  // The first two pieces are only partly taken: the rest must be sent again.
  printer.On(sim::Command::DataWrite).Times(2, sim::Reply().AcceptOnly(1000));
  START_PRINTER(printer);
  TempDir dir;
  // 3 MiB and 123 bytes are 3145851 bytes; the odd 123 keeps the length from being a multiple of
  // the 65536-byte chunk.
  const std::string data = RandomBytes(3 * 1024 * 1024 + 123, 1);
  WriteFile(dir.File("doc.prn"), data);

  RunResult run = RunWplx({"print", "127.0.6.1", dir.File("doc.prn"), "--chunk", "65536"});
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  // Compared inside EXPECT_TRUE, so that a difference prints the two byte counts and not megabytes
  // of data.
  EXPECT_TRUE(printer.PrintData() == sim::Bytes(data.begin(), data.end()))
      << "received " << printer.PrintedBytes() << " of " << data.size() << " bytes";
  EXPECT_NE(run.out.find("printed " + std::to_string(data.size()) + " bytes on 127.0.6.1"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(NoProgressIn(run.err)) << "progress written to a pipe: " << run.err;
  EXPECT_EQ(printer.SessionsStarted(), 1);
  EXPECT_EQ(printer.SessionsEnded(), 1);
  EXPECT_FALSE(printer.SessionActive());

  std::vector<sim::Request> writes = printer.Requests(sim::Command::DataWrite);
  // An ASSERT, because the checks below index the first three requests and the last but one.
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0].payload.size(), 65536u);
  // After a partial take the pieces are of the size taken, the rest of
  // piece 1 from its first byte not taken; whole takes grow them back.
  EXPECT_EQ(writes[1].payload.size(), 1000u);
  // The printer took 1000 bytes of the first piece, so the second must begin at offset 1000 of the
  // file; starting at 65536 would leave a gap.
  EXPECT_TRUE(std::equal(writes[1].payload.begin(), writes[1].payload.end(),
                         reinterpret_cast<const uint8_t*>(data.data()) + 1000));
  // The second reply accepts 1000 bytes as well, which is all of that piece, yet the third piece
  // is still expected at 1000: growth shows only in later ones.
  EXPECT_EQ(writes[2].payload.size(), 1000u);
  // The last piece may be short, so the one before it shows that the size has grown back to the
  // full chunk.
  EXPECT_EQ(writes[writes.size() - 2].payload.size(), 65536u);
  for (const sim::Request& write : writes) EXPECT_EQ(write.transport, sim::Transport::Tcp);
}

TEST(ToolsPrint, StandardInputAndSessionTexts) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.2"));
  START_PRINTER(printer);
  const std::string data = RandomBytes(200000, 2);
  // The options stand before the address here and after it in the test above, so both orders have
  // to work.
  RunResult run = RunProgram(
      Wplx({"print", "--user", "ada", "--host-name", "desk", "127.0.6.2", "-"}), 30000, &data);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(AsString(printer.PrintData()), data);
  std::optional<sim::SessionTexts> texts = printer.LastSessionStart();
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->text1, "ada");
  EXPECT_EQ(texts->text2, "desk");
  // With "-" there is no file to name, so the third text says where the data came from.
  EXPECT_EQ(texts->text3, "stdin");
}

TEST(ToolsPrint, ProgressShowsOnATerminalOnly) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.3"));
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), RandomBytes(1024 * 1024, 3));
  ProcessOptions options = Wplx({"print", "127.0.6.3", dir.File("doc.prn")});
  // Progress depends on the error stream being a terminal. The first print test checks the
  // opposite case, where the stream is a pipe and no progress may appear.
  options.stderrTerminal = true;
  RunResult run = RunProgram(options, 30000);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_NE(run.err.find("\rsending: "), std::string::npos) << run.err;
  // The file is exactly 1024 * 1024 bytes, so both amounts read 1.0 MiB once everything is sent.
  EXPECT_NE(run.err.find("1.0 MiB of 1.0 MiB (100%)"), std::string::npos) << run.err;
  // The line is taken away again before the summary.
  EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\x1b[K") << run.err;

  RunResult quiet = RunWplx({"print", "--quiet", "127.0.6.3", dir.File("doc.prn")});
  EXPECT_EQ(quiet.exitCode, 0) << Describe(quiet);
  EXPECT_EQ(quiet.err, "");
}

TEST(ToolsPrint, UnreadableFileFailsBeforeAnythingIsSent) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.4"));
  START_PRINTER(printer);
  RunResult run = RunWplx({"print", "127.0.6.4", "/nonexistent/doc.prn"});
  EXPECT_EQ(run.exitCode, 5) << Describe(run);
  EXPECT_EQ(SplitLines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("cannot open /nonexistent/doc.prn"), std::string::npos) << run.err;
  // Without a single request the printer cannot have been contacted, so the file must have been
  // opened first.
  EXPECT_EQ(printer.RequestCount(), 0u);
}

// ---- info and status -----------------------------------------------------

TEST(ToolsInfo, ShowsIdentityAndDeviceIdFields) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.5");
  // IVEC in the CMD field is what the command type line below reports. The commas in CMD and DES
  // come out with a blank after each, as the last field checks expect.
  config.deviceId = "MFG:ACME;MDL:PX 100;CMD:ACMEPL,IVEC;CLS:PRINTER;DES:ACME PX 100,EXTRA;";
  config.mac = {0x02, 0x00, 0x00, 0xab, 0xcd, 0xef};
  sim::Printer printer(config);
  START_PRINTER(printer);

  RunResult run = RunWplx({"info", "127.0.6.5"});
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  std::vector<std::string> lines = SplitLines(run.out);
  // Compares whole lines, so the labels and the column widths are checked along with the values.
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("  Protocol version:  1.0 (supported)")) << run.out;
  EXPECT_TRUE(has("  Model:             ACME PX 100")) << run.out;
  EXPECT_TRUE(has("  Command type:      IVEC command set")) << run.out;
  EXPECT_TRUE(has("  MAC address:       02-00-00-ab-cd-ef")) << run.out;
  EXPECT_TRUE(has("  IPv4 address:      127.0.6.5")) << run.out;
  EXPECT_TRUE(has("  CMD  (Command sets)     ACMEPL, IVEC")) << run.out;
  EXPECT_TRUE(has("  CLS  (Class)            PRINTER")) << run.out;
  EXPECT_TRUE(has("  DES  (Description)      ACME PX 100, EXTRA")) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(ToolsInfo, JsonWithPortKindAndAnOldProtocolVersion) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.6");
  // Not the version the tool supports, yet the command still has to succeed and give all its other
  // answers; only protocolVersion10 turns false.
  config.version = {1, 1, 0, 0};
  config.ports = {sim::PortEntry{8611, {1, 0, 0, 0, 0, 0}},
                  sim::PortEntry{8612, {2, 0, 0, 0, 0, 0}}};
  config.deviceId = "MFG:ACME;MDL:PX 200,B;DES:ACME \"PX\" 200;";
  sim::Printer printer(config);
  START_PRINTER(printer);

  RunResult run = RunWplx({"info", "--json", "--port-kind", "2", "127.0.6.6"});
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  Json json;
  ASSERT_TRUE(ParseJson(run.out, &json));
  EXPECT_FALSE(json["protocolVersion10"].boolean());
  EXPECT_EQ(json["portKind"].number(), 2);
  // Port kind 2 names the model by its MDL field.
  EXPECT_EQ(json["model"].string(), "PX 200");
  // The device ID set above has no CMD field, so the answer has to be false and not an error.
  EXPECT_FALSE(json["ivec"].boolean());
  EXPECT_EQ(json["ipv4"].string(), "127.0.6.6");
  const Json::Array& fields = json["deviceId"]["fields"].array();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[2]["key"].string(), "DES");
  // The quotes in the description must be escaped in the JSON and come back plain, so this also
  // tests the reader's escape handling.
  EXPECT_EQ(fields[2]["value"].string(), "ACME \"PX\" 200");
  EXPECT_EQ(fields[1]["items"].array().size(), 2u);
  // The questions went to the port of kind 2.
  std::vector<sim::Request> asked = printer.Requests(sim::Command::GetDeviceID);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().localPort, 8612);
}

TEST(ToolsStatus, ShowsClassificationAndRawRecord) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.7");
  config.statusMode = sim::StatusMode::Fixed;
  sim::Printer printer(config);
  START_PRINTER(printer);
  // Each case pairs a record with the line it must produce. DBS:NO is ready or busy depending on
  // PID: 1,00 gives idle and 1,01 gives busy. DS and a lone SL both mean that the last job has
  // ended.
  struct Case {
    std::string record;
    std::string statusLine;
  } cases[] = {
      {"DBS:DS;DOC:5;PID:1,00;", "  State:             idle (the last job has ended)"},
      {"DBS:SL;", "  State:             idle (the last job has ended)"},
      {"DBS:PR;DOC:6;PID:1,01;", "  State:             printing"},
      {"DBS:NO;DOC:5;PID:1,00;", "  State:             idle (ready for a job)"},
      {"DBS:NO;DOC:5;PID:1,01;", "  State:             busy (not ready for a job)"},
      // Longer than the 512 bytes of the library's own poll: still a record.
      {"DBS:PR;DOC:6;PID:1,01;XXX:" + std::string(1000, 'x') + ";", "  State:             printing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // In fixed mode the printer reports this text until it is changed, so one running printer
    // serves all the cases.
    printer.SetStatusText(c.record);
    RunResult run = RunWplx({"status", "127.0.6.7"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::vector<std::string> lines = SplitLines(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[1], c.statusLine);
    // The record starts with its text length in two bytes, the high one first. The first case has
    // 22 characters and shows 00 16; the long one has 22 + 4 + 1000 + 1 = 1027 and shows 04 03.
    char lengthBytes[8];
    std::snprintf(lengthBytes, sizeof lengthBytes, "%02x %02x",
                  static_cast<unsigned>(c.record.size() >> 8),
                  static_cast<unsigned>(c.record.size() & 0xFF));
    // The two length bytes count as part of the record, so the 22-character text is reported as 24
    // bytes.
    EXPECT_EQ(lines[2], "  Status record:     " + std::to_string(c.record.size() + 2) + " bytes");
    EXPECT_EQ(lines[3], "  Raw:               " + std::string(lengthBytes) + " | " + c.record);
  }
  RunResult json = RunWplx({"status", "--json", "127.0.6.7"});
  ASSERT_EQ(json.exitCode, 0) << Describe(json);
  Json parsed;
  // This run still sees the long record of the last case and needs only to give valid JSON; the
  // values are checked after the text is changed.
  ASSERT_TRUE(ParseJson(json.out, &parsed));
  printer.SetStatusText("DBS:PR;DOC:6;PID:1,01;");
  json = RunWplx({"status", "--json", "127.0.6.7"});
  ASSERT_EQ(json.exitCode, 0) << Describe(json);
  ASSERT_TRUE(ParseJson(json.out, &parsed));
  EXPECT_EQ(parsed["jobStatus"].number(), 0);
  EXPECT_EQ(parsed["state"].string(), "printing");
  EXPECT_EQ(parsed["record"]["text"].string(), "DBS:PR;DOC:6;PID:1,01;");
  // The third field is PID with the items 1 and 01. They are strings, so the leading zero has to
  // survive.
  EXPECT_EQ(parsed["record"]["fields"].array()[2]["items"].array()[1].string(), "01");
}

// ---- failures ------------------------------------------------------------

TEST(ToolsErrors, PrinterThatDoesNotAnswer) {
  REQUIRE_WPLX();
  // 127.0.6.8 drops every request; nothing at all listens on 127.0.6.9.
  sim::Printer silent(PrinterAt("127.0.6.8"));
  // Each command has its own reply rule, so all of them are set: whichever request a tool command
  // sends first gets no answer.
  for (int c = 0; c < sim::kCommandCount; ++c) {
    silent.On(static_cast<sim::Command>(c)).Always(sim::Reply().Drop());
  }
  START_PRINTER(silent);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), "data");
  for (const char* host : {"127.0.6.8", "127.0.6.9"}) {
    // Four commands against two hosts make eight runs. The words are copied for each run because
    // the limits are appended to them.
    for (std::vector<std::string> words : {std::vector<std::string>{"info", host},
                                           {"status", host},
                                           {"reset", host},
                                           {"print", host, dir.File("doc.prn")}}) {
      SCOPED_TRACE(words[0] + " " + host);
      words.insert(words.end(), {"--timeout", "400", "--attempts", "1"});
      auto start = std::chrono::steady_clock::now();
      RunResult run = RunWplx(words);
      EXPECT_EQ(run.exitCode, 2) << Describe(run);
      EXPECT_EQ(run.out, "");
      std::vector<std::string> lines = SplitLines(run.err);
      ASSERT_EQ(lines.size(), 1u) << run.err;
      // Searching backwards from position 0 can match only at the start, so this tests how the
      // line begins and leaves open what follows.
      EXPECT_EQ(lines[0].rfind("wplx: " + words[0] + ": printer " + host + " does not answer", 0),
                0u)
          << lines[0];
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
  }
  // The print command was among the runs, so this shows that no session began on the printer that
  // drops its requests.
  EXPECT_EQ(silent.SessionsStarted(), 0);
}

TEST(ToolsErrors, PrinterThatRefuses) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.10"));
  // The printer answers here, but with an error status. That has to give exit code 3, apart from
  // the 2 for a printer that stays silent.
  printer.On(sim::Command::SessionStart).Always(sim::Reply().Status(0x8400));
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), "data");

  RunResult print = RunWplx({"print", "127.0.6.10", dir.File("doc.prn")});
  EXPECT_EQ(print.exitCode, 3) << Describe(print);
  EXPECT_EQ(print.err,
            "wplx: print: printer 127.0.6.10 refused: starting a session (the printer refused "
            "the request (status word 0x8400))\n");
  // The start was refused, so no print data may follow it.
  EXPECT_EQ(printer.RequestCount(sim::Command::DataWrite), 0u);

  // The printer can be reached and only lacks the port asked for, so this counts as a refusal with
  // exit code 3 and not as unreachable.
  RunResult info = RunWplx({"info", "--port-kind", "3", "127.0.6.10"});
  EXPECT_EQ(info.exitCode, 3) << Describe(info);
  EXPECT_EQ(info.err, "wplx: info: printer 127.0.6.10 has no port of kind 3\n");
}

TEST(ToolsUsage, BadCommandLinesGiveExitCode1AndHelpGivesUsage) {
  REQUIRE_WPLX();
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"print"},
      {"print", "127.0.6.11"},
      {"info", "--timeout", "soon", "127.0.6.11"},
      {"info", "--attempts", "0", "127.0.6.11"},
      {"info", "--bogus", "127.0.6.11"},
      {"search", "--method", "psychic"},
      {"search", "--capacity", "0"},
      {"search", "--json=yes"},
      {"lookup", "02-00-00-00-09"},
      {"lookup"},
      {"print", "--chunk", "0", "127.0.6.11", "-"},
      {"status", "--port-kind"},
  };
  for (const std::vector<std::string>& words : bad) {
    std::string shown;
    for (const std::string& word : words) shown += word + " ";
    SCOPED_TRACE(shown);
    RunResult run = RunWplx(words);
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    // Complaints about usage go to the error stream alone, so a program reading the output gets
    // nothing it could take for a result.
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.err.empty());
  }
  for (const char* command : {"search", "lookup", "info", "status", "print", "reset"}) {
    SCOPED_TRACE(command);
    RunResult run = RunWplx({command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.out.rfind(std::string("Usage: wplx ") + command, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit codes"), std::string::npos);
  }
  RunResult help = RunWplx({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* line :
       {"  2  printer not reachable", "  4  interrupted", "  5  local failure"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

// ---- Ctrl-C --------------------------------------------------------------

TEST(ToolsInterrupt, CtrlCDuringThePrintDataEndsTheSession) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.12"));
  START_PRINTER(printer);
  ProcessOptions options = Wplx({"print", "127.0.6.12", "-"});
  // The pipe stays open after the data is written, so the tool is still waiting for more input
  // when the signal comes, not finishing a complete job.
  options.stdinPipe = true;
  Process wplx;
  std::string error;
  ASSERT_TRUE(wplx.Start(options, &error)) << error;
  // A piece is on its way; the rest of the data never comes.
  ASSERT_TRUE(wplx.WriteStdin(RandomBytes(3 * 65536, 12)));
  // The signal is sent only once the printer has all three pieces, which fixes the count in the
  // message at 3 * 65536 = 196608.
  ASSERT_TRUE(printer.WaitForPrintedBytes(3 * 65536, 10000));
  wplx.Signal(SIGINT);
  ASSERT_TRUE(wplx.Wait(10000)) << "still running after SIGINT: " << wplx.err();
  EXPECT_EQ(wplx.exitCode(), 4) << wplx.err();
  // One message: what the printer took, and that it may print.
  std::vector<std::string> lines = SplitLines(wplx.err());
  // An ASSERT, because back() must not be called on an empty list.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("wplx: print: interrupted while ", 0), 0u) << wplx.err();
  // The piece in flight when the signal came may be confirmed or not;
  // either way the message counts its bytes.
  EXPECT_NE(lines.back().find(" after the printer took "), std::string::npos) << wplx.err();
  EXPECT_NE(lines.back().find("196608"), std::string::npos) << wplx.err();
  EXPECT_NE(lines.back().find("may print"), std::string::npos) << wplx.err();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("interrupted") != std::string::npos;
                          }),
            1);
  // An interrupted job still has to close its session, or the printer would be left with one open.
  EXPECT_EQ(printer.SessionsEnded(), 1);
  EXPECT_FALSE(printer.SessionActive());
  EXPECT_EQ(printer.PrintedBytes(), 3u * 65536);
}

TEST(ToolsInterrupt, CtrlCWhileWaitingForTheReadyPrinterEndsTheSession) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.13");
  config.statusMode = sim::StatusMode::Fixed;
  config.statusText = sim::kPrintingStatus;  // never ready
  sim::Printer printer(config);
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), "data");
  Process wplx;
  std::string error;
  ASSERT_TRUE(wplx.Start(Wplx({"print", "127.0.6.13", dir.File("doc.prn")}), &error)) << error;
  // The status is polled with DataRead, so a second such request shows that the tool is in its
  // waiting loop when the signal is sent.
  ASSERT_TRUE(printer.WaitForRequests(sim::Command::DataRead, 2, 10000));
  // Timed from the signal and not from the start of the run: the limit is on how fast the waiting
  // loop notices the interrupt.
  auto signalled = std::chrono::steady_clock::now();
  wplx.Signal(SIGINT);
  ASSERT_TRUE(wplx.Wait(10000));
  EXPECT_EQ(wplx.exitCode(), 4) << wplx.err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_EQ(printer.SessionsEnded(), 1);
  // The printer was not ready at any time, so none of the file may have been sent.
  EXPECT_EQ(printer.RequestCount(sim::Command::DataWrite), 0u);
}

// ---- what a print job says about its outcome -----------------------------

std::string LastLine(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  // No output gives an empty string, so a check on the last line fails with a message instead of
  // reading an element that is not there.
  return lines.empty() ? std::string() : lines.back();
}

TEST(ToolsPrintOutcome, EmptyDataStartsNoSession) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.30"));
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("empty.prn"), "");
  RunResult run = RunWplx({"print", "127.0.6.30", dir.File("empty.prn")});
  EXPECT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_NE(run.err.find("is empty; nothing was sent to the printer"), std::string::npos)
      << run.err;
  const std::string none;
  RunResult piped = RunProgram(Wplx({"print", "--json", "127.0.6.30", "-"}), 30000, &none);
  EXPECT_EQ(piped.exitCode, 0) << Describe(piped);
  Json json;
  ASSERT_TRUE(ParseJson(piped.out, &json)) << piped.out;
  EXPECT_EQ(json["bytesTaken"].number(), 0);
  // Covers both runs: with a file and with standard input, the tool has to find out that there is
  // no data before it contacts the printer.
  EXPECT_EQ(printer.RequestCount(), 0u);
}

TEST(ToolsPrintOutcome, NoEndOfJobInTimeSaysTheDataWasDelivered) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.31");
  config.statusMode = sim::StatusMode::Fixed;  // ready for good: no end of job
  sim::Printer printer(config);
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), RandomBytes(5000, 31));
  // The status never changes, so the 1500 ms given here are what ends the wait. The message has to
  // name that limit and the option that sets it.
  RunResult run = RunWplx({"print", "--wait-end", "1500", "127.0.6.31", dir.File("doc.prn")});
  EXPECT_EQ(run.exitCode, 3) << Describe(run);
  EXPECT_EQ(SplitLines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("all 5000 bytes were delivered"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("within 1500 ms"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--wait-end"), std::string::npos) << run.err;
  // Delivery and the end of the job are separate facts: all 5000 bytes arrived and the session was
  // closed, though the command returns 3.
  EXPECT_EQ(printer.PrintedBytes(), 5000u);
  EXPECT_EQ(printer.SessionsEnded(), 1);
}

// Off a terminal a long wait says in a plain line what it waits for and
// its limit (after 5 s), instead of staying silent until it ends.
TEST(ToolsPrintOutcome, ALongWaitWritesAStatusLineOffATerminal) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.38");
  config.statusMode = sim::StatusMode::Fixed;  // no end of job
  sim::Printer printer(config);
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), RandomBytes(1000, 38));
  // The limit of 6.5 s lies past the 5 s after which the waiting line is due, so exactly two lines
  // are expected: that one and the final error.
  RunResult run = RunWplx({"print", "--wait-end", "6500", "127.0.6.38", dir.File("doc.prn")});
  EXPECT_EQ(run.exitCode, 3) << Describe(run);
  EXPECT_TRUE(NoProgressIn(run.err)) << run.err;
  std::vector<std::string> lines = SplitLines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0].rfind("wplx: print: all 1000 bytes delivered; waiting for the printer to "
                           "report the end of the job (",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("of at most 6.5 s)"), std::string::npos) << lines[0];
}

// Sixteen failed status polls end the wait early: said as such, not as a
// printer that was not ready within the whole limit.
TEST(ToolsPrintOutcome, FailedStatusPollsAreNotCalledATimeout) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.32"));
  // Each poll gets a reply with an error status, so the polls fail one by one while the printer
  // stays reachable.
  printer.On(sim::Command::DataRead).Always(sim::Reply().Status(0x8300));
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), "data");
  RunResult run = RunWplx({"print", "127.0.6.32", dir.File("doc.prn")}, 60000);
  EXPECT_EQ(run.exitCode, 2) << Describe(run);
  EXPECT_NE(LastLine(run.err).find("16 status polls failed"), std::string::npos) << run.err;
  // The count of failed polls ended the wait, so the message must not name the 60000 ms limit as
  // if it had run out.
  EXPECT_EQ(run.err.find("within 60000 ms"), std::string::npos) << run.err;
  EXPECT_EQ(printer.SessionsEnded(), 1);
}

TEST(ToolsPrintOutcome, AClosedConnectionEndsTheJobWithTheBytesTaken) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.33"));
  // The rules apply in order: two pieces are answered normally and the third closes the
  // connection. The count reported below is therefore 2 * 65536 = 131072.
  printer.On(sim::Command::DataWrite).Times(2, sim::Reply()).Always(sim::Reply().CloseStream());
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), RandomBytes(400000, 33));
  // A piece's limit far above the bound below: the closed connection ends
  // the job when it happens, not when a piece's time runs out.
  auto start = std::chrono::steady_clock::now();
  RunResult run = RunWplx(
      {"print", "--json", "--chunk", "65536", "--stall", "30000", "127.0.6.33", dir.File("doc.prn")},
      60000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << Describe(run);
  EXPECT_EQ(run.exitCode, 2) << Describe(run);
  EXPECT_NE(LastLine(run.err).find("the print data stopped at printer"), std::string::npos)
      << run.err;
  EXPECT_NE(LastLine(run.err).find("took 131072 of 400000 bytes"), std::string::npos) << run.err;
  Json json;
  // The result is printed as JSON for a failed job too, so a calling program can still learn how
  // much was taken.
  ASSERT_TRUE(ParseJson(run.out, &json)) << run.out;
  EXPECT_FALSE(json["ok"].boolean());
  EXPECT_EQ(json["bytesTaken"].number(), 131072);
  // Nothing after the failed piece.
  EXPECT_EQ(printer.RequestCount(sim::Command::DataWrite), 3u);
  // The session has to be ended even though the connection that carried the data is gone.
  EXPECT_EQ(printer.SessionsEnded(), 1);
}

TEST(ToolsPrintOutcome, ALostStartReplyIsSentAgainAndAFailedStartIsEnded) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.34"));
  // The request reaches the printer here and only the reply is missing, unlike the dropped
  // requests of the silent printers above.
  printer.On(sim::Command::SessionStart).Once(sim::Reply().NoReply());
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), RandomBytes(10000, 34));
  RunResult run = RunWplx({"print", "127.0.6.34", dir.File("doc.prn")});
  EXPECT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(printer.RequestCount(sim::Command::SessionStart), 2u);
  // The start went out twice, but the job must arrive once: 20000 bytes here would mean that it
  // was printed double.
  EXPECT_EQ(printer.PrintedBytes(), 10000u);
  EXPECT_EQ(printer.SessionsEnded(), 1);

  // Every start reaches the printer and no reply comes back: the session
  // the printer may have started is ended all the same.
  printer.ClearRequests();
  printer.On(sim::Command::SessionStart).Always(sim::Reply().NoReply());
  run = RunWplx({"print", "--timeout", "1500", "127.0.6.34", dir.File("doc.prn")});
  EXPECT_EQ(run.exitCode, 2) << Describe(run);
  EXPECT_NE(run.err.find("does not answer (starting a session"), std::string::npos) << run.err;
  // The tool cannot know whether a session was opened, so it has to send the end anyway. At least
  // one is asked for, because the end may be repeated too.
  EXPECT_GE(printer.RequestCount(sim::Command::SessionEnd), 1u);
  EXPECT_EQ(printer.RequestCount(sim::Command::DataWrite), 0u);
}

// ---- what every command shares --------------------------------------------

TEST(ToolsCommon, VersionTraceAndJsonOnEveryCommand) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.35"));
  START_PRINTER(printer);
  for (const char* command : {"search", "lookup", "info", "status", "print", "reset"}) {
    SCOPED_TRACE(command);
    // No address or other argument is given, so the version has to be answered before the command
    // asks for what it needs.
    RunResult run = RunWplx({command, "--version"});
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.out.rfind("wplx ", 0), 0u) << run.out;
  }
  RunResult traced = RunWplx({"-v", "info", "127.0.6.35"});
  EXPECT_EQ(traced.exitCode, 0) << Describe(traced);
  EXPECT_NE(traced.err.find("wplx: trace: XPRN_GetNICInfo"), std::string::npos) << traced.err;
  // The trace option stood before the command in the run above and stands after it here; both
  // places have to work.
  RunResult tracedAfter = RunWplx({"status", "-v", "127.0.6.35"});
  EXPECT_NE(tracedAfter.err.find("wplx: trace: XPRN_DataRead"), std::string::npos)
      << tracedAfter.err;

  TempDir dir;
  WriteFile(dir.File("doc.prn"), "data");
  for (std::vector<std::string> words :
       {std::vector<std::string>{"info", "127.0.6.35"},
        {"status", "127.0.6.35"},
        {"reset", "127.0.6.35"},
        {"print", "127.0.6.35", dir.File("doc.prn")},
        {"lookup", "--method", "cache", "--no-cache", "02-00-00-06-00-35"},
        {"search", "--method", "cache", "--no-cache"}}) {
    SCOPED_TRACE(words[0]);
    // Added last, so the option follows the addresses and file names of each command.
    words.push_back("--json");
    RunResult run = RunWplx(words);
    Json json;
    // Only the form of the output is checked, not the exit code: lookup and search run with the
    // cache method and no cache, and still have to print one JSON value.
    EXPECT_TRUE(ParseJson(run.out, &json)) << Describe(run);
  }
}

// --timeout is the time of the whole command, however many requests it
// makes and however often each is sent again.
TEST(ToolsCommon, TheTimeoutBoundsTheWholeCommand) {
  REQUIRE_WPLX();
  sim::Printer silent(PrinterAt("127.0.6.36"));
  for (int c = 0; c < sim::kCommandCount; ++c) {
    silent.On(static_cast<sim::Command>(c)).Always(sim::Reply().Drop());
  }
  START_PRINTER(silent);
  for (const char* command : {"info", "status", "reset"}) {
    SCOPED_TRACE(command);
    auto start = std::chrono::steady_clock::now();
    // No number of attempts is given, so the tool's own repeats apply and have to fit into the
    // 1000 ms. The bound of 3000 ms leaves two seconds for starting the program on a busy machine.
    RunResult run = RunWplx({command, "--timeout", "1000", "127.0.6.36"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the limit is 1000 ms";
  }
  // Questions that go unanswered at first are asked again within it.
  sim::Printer flaky(PrinterAt("127.0.6.37"));
  flaky.On(sim::Command::GetNicInfo).Times(2, sim::Reply().Drop());
  flaky.On(sim::Command::GetDeviceID).Once(sim::Reply().Drop());
  START_PRINTER(flaky);
  RunResult info = RunWplx({"info", "--timeout", "8000", "127.0.6.37"});
  EXPECT_EQ(info.exitCode, 0) << Describe(info);
  // Two requests are dropped and the third is answered, so three show that the tool asked again
  // and then stopped.
  EXPECT_EQ(flaky.RequestCount(sim::Command::GetNicInfo), 3u);
}

TEST(ToolsCommon, ACacheFolderIsOnlyAWarningForANetworkSearch) {
  REQUIRE_WPLX();
  TempDir dir;
  // The path names a directory where a file is expected. A network search can do without
  // recording, so it has to go on and warn.
  RunResult search = RunWplx({"search", "--timeout", "500", "--cache", dir.path()});
  // Only code 5 is ruled out, because the code otherwise depends on what the search finds on the
  // machine running the test.
  EXPECT_NE(search.exitCode, 5) << Describe(search);
  EXPECT_NE(search.err.find("is a directory; searching without recording"), std::string::npos)
      << search.err;
  // With this method the cache is the only source of results, so the same folder is now a local
  // failure.
  RunResult list = RunWplx({"search", "--method", "cache", "--cache", dir.path()});
  EXPECT_EQ(list.exitCode, 5) << Describe(list);
}

// ---- search and lookup on the cache file ---------------------------------

TEST(ToolsSearch, CreatesTheCacheFileAndListsVerifiedEntries) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.14");
  config.mac = {0x02, 0x00, 0x00, 0x06, 0x00, 0x0e};
  sim::Printer printer(config);
  START_PRINTER(printer);
  TempDir dir;
  // Moves the default cache location into the test's own folder, so that the user's real cache is
  // neither read nor changed.
  std::vector<std::string> env = {"XDG_CACHE_HOME=" + dir.path()};
  const std::string cache = dir.File("wplxnet/printers.cache");

  ProcessOptions list = Wplx({"search", "--method", "cache", "--json"});
  list.env = env;
  RunResult empty = RunProgram(list, 10000);
  // An empty list counts as nothing found and gives 2, yet the run has to leave an empty cache
  // file behind and print valid JSON.
  EXPECT_EQ(empty.exitCode, 2) << Describe(empty);
  struct stat status {};
  ASSERT_EQ(stat(cache.c_str(), &status), 0) << "the tool did not create " << cache;
  EXPECT_EQ(status.st_size, 0);
  Json none;
  ASSERT_TRUE(ParseJson(empty.out, &none));
  EXPECT_TRUE(none["printers"].array().empty());

  // The printer, and an entry whose printer is gone.
  WriteFile(cache, CacheLine("02-00-00-06-00-0e", "127.0.6.14") +
                       CacheLine("02-00-00-06-00-0f", "127.0.6.15"));
  RunResult all = RunProgram(list, 10000);
  ASSERT_EQ(all.exitCode, 0) << Describe(all);
  Json listed;
  ASSERT_TRUE(ParseJson(all.out, &listed));
  ASSERT_EQ(listed["printers"].array().size(), 2u);
  EXPECT_EQ(listed["printers"].array()[1]["ipv4"].string(), "127.0.6.15");
  EXPECT_EQ(printer.RequestCount(), 0u) << "the cache method asks nobody";

  ProcessOptions verify = Wplx({"search", "--method", "verified", "--json"});
  verify.env = env;
  RunResult verified = RunProgram(verify, 20000);
  ASSERT_EQ(verified.exitCode, 0) << Describe(verified);
  Json checked;
  ASSERT_TRUE(ParseJson(verified.out, &checked));
  ASSERT_EQ(checked["printers"].array().size(), 1u) << verified.out;
  EXPECT_EQ(checked["printers"].array()[0]["mac"].string(), "02-00-00-06-00-0e");
  EXPECT_EQ(checked["printers"].array()[0]["ipv4"].string(), "127.0.6.14");

  // The address is given with colons and capital letters while the file has hyphens and small
  // ones, so the lookup has to match across both forms.
  ProcessOptions lookup = Wplx({"lookup", "--method", "verified", "02:00:00:06:00:0E"});
  lookup.env = env;
  RunResult found = RunProgram(lookup, 20000);
  ASSERT_EQ(found.exitCode, 0) << Describe(found);
  // The output is the bare address and a newline, ready to be captured by a script.
  EXPECT_EQ(found.out, "127.0.6.14\n");

  ProcessOptions missing = Wplx({"lookup", "--method", "cache", "02-00-00-06-00-99"});
  missing.env = env;
  RunResult notFound = RunProgram(missing, 20000);
  EXPECT_EQ(notFound.exitCode, 2) << Describe(notFound);
  EXPECT_EQ(notFound.out, "");
}

// ---- broadcast search on a namespace network ------------------------------

#if defined(WPLX_HAVE_TEST_NETWORK)

// A host namespace on 198.51.100.0/24 with printers at .10 and .11.
class NetworkSearch : public testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests can use
    // network_ and printers_ without checking them.
    if (WplxPath().empty()) GTEST_SKIP() << "WPLX_BIN is not set (no tools/ target)";
    std::string why = wplx::test::NetworkUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    network_ = std::make_unique<wplx::test::TestNetwork>();
    ASSERT_TRUE(network_->ok()) << network_->error();
    int subnet = network_->AddSubnet("198.51.100.1/24");
    ASSERT_GE(subnet, 0) << network_->error();
    for (int i = 0; i < 2; ++i) {
      std::string address = "198.51.100." + std::to_string(10 + i);
      std::string ns = network_->AddPrinterHost(subnet, address + "/24");
      ASSERT_FALSE(ns.empty()) << network_->error();
      sim::Config config = PrinterAt(address);
      // The printer runs inside its own namespace and can be reached only over the bridge, as a
      // separate host would be.
      config.netnsPath = ns;
      config.mac = {0x02, 0x00, 0x00, 0x33, 0x00, static_cast<uint8_t>(0x10 + i)};
      printers_.push_back(std::make_unique<sim::Printer>(config));
      std::string error;
      ASSERT_TRUE(printers_.back()->Start(&error)) << error;
    }
  }

  ProcessOptions InHost(std::vector<std::string> words) {
    ProcessOptions options = Wplx(std::move(words));
    // The tool itself runs in the host namespace, so its broadcast goes out on the test bridge and
    // not on the machine's real network.
    options.netnsPath = network_->HostNamespace();
    return options;
  }

  // Looks for the MAC and the address in one entry, so the order of the answers does not matter
  // but a mixed-up pair is not accepted.
  static bool Lists(const Json& json, const std::string& mac, const std::string& ip) {
    for (const Json& printer : json["printers"].array()) {
      if (printer["mac"].string() == mac && printer["ipv4"].string() == ip) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the printers stop before the network removes the
  // namespaces they run in.
  std::unique_ptr<wplx::test::TestNetwork> network_;
  std::vector<std::unique_ptr<sim::Printer>> printers_;
  TempDir dir_;
};

// The searches below take 4 s: their printers answer at once, but a loaded
// machine may be slow to run the printers and the tool.
TEST_F(NetworkSearch, JsonListsThePrintersAndTheCacheRecordsThem) {
  const std::string cache = dir_.File("printers.cache");
  RunResult run =
      RunProgram(InHost({"search", "--json", "--timeout", "4000", "--cache", cache}), 20000);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  Json json;
  ASSERT_TRUE(ParseJson(run.out, &json));
  EXPECT_EQ(json["method"].string(), "broadcast");
  EXPECT_FALSE(json["interrupted"].boolean());
  EXPECT_EQ(json["count"].number(), 2);
  EXPECT_TRUE(Lists(json, "02-00-00-33-00-10", "198.51.100.10")) << run.out;
  EXPECT_TRUE(Lists(json, "02-00-00-33-00-11", "198.51.100.11")) << run.out;
  // The tool made the file; the library recorded both printers in it.
  std::string recorded = ReadFile(cache);
  // Entries have a fixed size of 576 bytes, so 1152 bytes are exactly two: a printer recorded
  // twice would make the file longer.
  EXPECT_EQ(recorded.size(), 2u * 576);
  EXPECT_NE(recorded.find("IPADDR_CACHE 02-00-00-33-00-10 198.51.100.10 BROADCAST"),
            std::string::npos);

  // Listing the cache needs no network.
  RunResult listed = RunWplx({"search", "--method", "cache", "--cache", cache});
  ASSERT_EQ(listed.exitCode, 0) << Describe(listed);
  EXPECT_EQ(SplitLines(listed.out).size(), 3u) << listed.out;  // heading and two rows
}

TEST_F(NetworkSearch, DetailsGiveMakeAndModelInAddressOrder) {
  RunResult run = RunProgram(
      InHost({"search", "--json", "--details", "--timeout", "4000", "--no-cache"}), 20000);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  Json json;
  ASSERT_TRUE(ParseJson(run.out, &json));
  const Json::Array& printers = json["printers"].array();
  ASSERT_EQ(printers.size(), 2u) << run.out;
  EXPECT_EQ(printers[0]["ipv4"].string(), "198.51.100.10");
  EXPECT_EQ(printers[1]["ipv4"].string(), "198.51.100.11");
  for (const Json& printer : printers) {
    EXPECT_EQ(printer["make"].string(), "ACME");
    // PrinterAt sets no device ID, so the make and model expected here are the simulator's
    // defaults.
    EXPECT_EQ(printer["model"].string(), "PX 100");
  }
  // Asks for the same search with the short option and without JSON, to check the table that a
  // user sees.
  RunResult table = RunProgram(InHost({"search", "-d", "--timeout", "4000", "--no-cache"}), 20000);
  ASSERT_EQ(table.exitCode, 0) << Describe(table);
  std::vector<std::string> lines = SplitLines(table.out);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_NE(lines[1].find("198.51.100.10    ACME PX 100"), std::string::npos) << table.out;
  EXPECT_EQ(table.err, "") << "a normal search warns of nothing";
}

TEST_F(NetworkSearch, CtrlCStopsTheSearchAndListsWhatWasFound) {
  Process wplx;
  std::string error;
  ASSERT_TRUE(wplx.Start(InHost({"search", "--json", "--no-cache", "--timeout", "20000"}), &error))
      << error;
  for (auto& printer : printers_) {
    // Both printers must have received the question before the pause begins, so that the pause is
    // spent on the answers and not on the tool's start.
    ASSERT_TRUE(printer->WaitForRequests(sim::Command::GetNicInfo, 1, 10000));
  }
  // The answers come 20 ms after the broadcast; a loaded machine may take
  // far longer to run the printers and the tool, and an interrupt ends the
  // listen at once, so the answers are given ample time to be taken first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto signalled = std::chrono::steady_clock::now();
  wplx.Signal(SIGINT);
  ASSERT_TRUE(wplx.Wait(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  // The interrupt decides the exit code, even though printers were found and the JSON is complete.
  EXPECT_EQ(wplx.exitCode(), 4) << wplx.err();
  Json json;
  ASSERT_TRUE(ParseJson(wplx.out(), &json));
  EXPECT_TRUE(json["interrupted"].boolean());
  EXPECT_TRUE(Lists(json, "02-00-00-33-00-10", "198.51.100.10")) << wplx.out();
  EXPECT_TRUE(Lists(json, "02-00-00-33-00-11", "198.51.100.11")) << wplx.out();
  EXPECT_NE(wplx.err().find("interrupted; listed the 2 printer(s) found so far"), std::string::npos)
      << wplx.err();
}

// ---- printing through a lossy network -------------------------------------

// Printer hosts on 203.0.113.0/24 whose namespaces drop a share of every
// packet in and out (nftables), as a bad wireless link would. The links
// carry single segments (no offload bursts, so a drop loses one segment)
// and retransmit after 20 ms at the least, as on a quick LAN, so that a
// 20 MB job takes seconds rather than minutes.
//
// The drops are counted, not drawn: every fifth packet each way. Drawn at
// random, 20 % loss both ways now and then loses a segment's retransmission
// or its acknowledgement several times in a row; each time TCP doubles its
// retransmission timer (and the estimate behind it swells under load, to
// seconds), so one megabyte may stand still for a minute, longer than the
// tool waits for a piece's reply. That is TCP's own back-off, the same on
// every program, not something the tool could answer. Counted drops lose
// as much, requests, replies and connection set-ups included, but never the
// same packet over and over, so the case measures the tool and not luck.
class LossyNetwork : public testing::Test {
 protected:
  static constexpr int kPrinters = 3;

  void SetUp() override {
    if (WplxPath().empty()) GTEST_SKIP() << "WPLX_BIN is not set (no tools/ target)";
    std::string why = wplx::test::NetworkUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    network_ = std::make_unique<wplx::test::TestNetwork>();
    ASSERT_TRUE(network_->ok()) << network_->error();
    int subnet = network_->AddSubnet("203.0.113.1/24");
    ASSERT_GE(subnet, 0) << network_->error();
    const std::string bridge = "br" + std::to_string(subnet);
    // The sender's own route and device decide how TCP cuts and repeats its segments, so the
    // host's bridge is tuned here and each printer's eth0 in the loop.
    ASSERT_TRUE(Tune(network_->HostNamespace(), bridge, "203.0.113.1"));
    for (int i = 0; i < kPrinters; ++i) {
      std::string address = "203.0.113." + std::to_string(20 + i);
      std::string ns = network_->AddPrinterHost(subnet, address + "/24");
      ASSERT_FALSE(ns.empty()) << network_->error();
      ASSERT_TRUE(Tune(ns, "eth0", address));
      sim::Config config = PrinterAt(address);
      config.netnsPath = ns;
      config.keepRequests = false;
      // The end of the job shows for a few seconds; a status poll may be a
      // retransmission or two late on this link, so it shows for longer.
      config.realistic.doneHoldMs = 10000;
      printers_.push_back(std::make_unique<sim::Printer>(config));
      namespaces_.push_back(ns);
      std::string error;
      ASSERT_TRUE(printers_.back()->Start(&error)) << error;
    }
  }

  static std::string Name(const std::string& path) {
    // The ip program's -n option and its netns command take the bare name: /run/netns/abc gives
    // abc. A text without a slash comes back whole, as npos + 1 is 0.
    return path.substr(path.find_last_of('/') + 1);
  }

  static testing::AssertionResult Run(const std::vector<std::string>& args) {
    std::string errors;
    // A failure carries the full command and what it wrote to its error stream, so the setup step
    // at fault can be seen in the test's output.
    if (wplx::test::RunIp(args, &errors) == 0) return testing::AssertionSuccess();
    std::string shown;
    for (const std::string& arg : args) shown += arg + " ";
    return testing::AssertionFailure() << "ip " << shown << ": " << errors;
  }

  // The congestion control is cubic, the kernel's usual one, whatever the
  // host has chosen: at this loss bbr now and then let a piece stand still
  // for most of a minute, and the case is about the tool, not about that.
  static testing::AssertionResult Tune(const std::string& ns, const std::string& device,
                                       const std::string& address) {
    if (auto done = Run({"-n", Name(ns), "link", "set", device, "gso_max_segs", "1"}); !done)
      return done;
    // Replaces the route the kernel made for the address with the same one plus the TCP settings.
    // The src part keeps the device's own address as the source of what is sent.
    std::vector<std::string> route = {"-n", Name(ns), "route", "replace", "203.0.113.0/24",
                                      "dev", device, "proto", "kernel", "scope", "link", "src",
                                      address, "rto_min", "20ms", "quickack", "1"};
    std::vector<std::string> withCubic = route;
    withCubic.insert(withCubic.end(), {"congctl", "cubic"});
    // A kernel without cubic keeps its own.
    if (Run(withCubic)) return testing::AssertionSuccess();
    // The first attempt's error is dropped, but one that has nothing to do with cubic comes up
    // again here and is returned.
    return Run(route);
  }

  // Drops every nth packet into and every nth out of a printer's host (a
  // count of its own each way), whatever protocol the packet belongs to.
  static testing::AssertionResult DropEvery(const std::string& ns, int nth) {
    // The generator counts from 0 to nth - 1 and starts over, so the rule matches one packet in
    // nth: with 5 that is 20 %.
    const std::string rule = "numgen inc mod " + std::to_string(nth) + " == 0";
    const std::vector<std::vector<std::string>> commands = {
        {"add", "table", "inet", "wplxloss"},
        {"add", "chain", "inet", "wplxloss", "in", "{ type filter hook input priority 0 ; }"},
        {"add", "chain", "inet", "wplxloss", "out", "{ type filter hook output priority 0 ; }"},
        {"add", "rule", "inet", "wplxloss", "in", rule, "drop"},
        {"add", "rule", "inet", "wplxloss", "out", rule, "drop"},
    };
    for (const std::vector<std::string>& words : commands) {
      // The nft program runs inside the printer's namespace, so the rules apply there alone and go
      // away with it. No shell is involved, so the braces and semicolons reach nft as they are
      // written.
      std::vector<std::string> args = {"netns", "exec", Name(ns), "nft"};
      args.insert(args.end(), words.begin(), words.end());
      if (auto done = Run(args); !done) return done;
    }
    return testing::AssertionSuccess();
  }

  ProcessOptions InHost(std::vector<std::string> words) {
    ProcessOptions options = Wplx(std::move(words));
    options.netnsPath = network_->HostNamespace();
    return options;
  }

  // As in the fixture above, the printers are declared after the network so that they are
  // destroyed before it.
  std::unique_ptr<wplx::test::TestNetwork> network_;
  std::vector<std::unique_ptr<sim::Printer>> printers_;
  std::vector<std::string> namespaces_;
  TempDir dir_;
};

// Three jobs at once, one per printer. Every job that reports success
// delivered its file byte for byte (strictly, in every run); most complete,
// because what gets no answer is asked again and print data is never sent
// twice. (The size keeps the case within the suite's time on a loaded
// machine.)
TEST_F(LossyNetwork, PrintsAtTwentyPercentLossCompleteOrFailButNeverLie) {
  // Set only now, after SetUp, so that building the network and starting the printers was not
  // subject to loss.
  for (const std::string& ns : namespaces_) ASSERT_TRUE(DropEvery(ns, 5));  // 20 %
  const std::string data = RandomBytes(2 * 1000 * 1000, 20);
  WriteFile(dir_.File("doc.prn"), data);
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < kPrinters; ++i) {
    // All the jobs are started before the first is waited for, so they share the bridge and
    // compete for it.
    runs.push_back(std::make_unique<Process>());
    std::string error;
    ASSERT_TRUE(runs.back()->Start(
        InHost({"print", "--quiet", "--json", "--wait-end", "20000",
                "203.0.113." + std::to_string(20 + i), dir_.File("doc.prn")}),
        &error))
        << error;
  }
  int completed = 0;
  std::string failures;
  for (int i = 0; i < kPrinters; ++i) {
    SCOPED_TRACE("printer " + std::to_string(i));
    Process& run = *runs[i];
    ASSERT_TRUE(run.Wait(100000)) << "still printing after 100 s: " << run.err();
    // Read after the tool has exited, so the printer's data is compared in its final state.
    sim::Bytes received = printers_[i]->PrintData();
    std::string describe = "exit " + std::to_string(run.exitCode()) + "\n" + run.out() + run.err();
    Json json;
    ASSERT_TRUE(ParseJson(run.out(), &json)) << describe;
    if (run.exitCode() == 0) {
      // Never a false success.
      ASSERT_EQ(received.size(), data.size()) << describe;
      // This form of std::equal reads as many bytes from the file's data as the printer received,
      // so the size check has to come first.
      ASSERT_TRUE(std::equal(received.begin(), received.end(),
                             reinterpret_cast<const uint8_t*>(data.data())))
          << "success reported, but the printer's data differs";
      EXPECT_TRUE(json["ok"].boolean());
      EXPECT_EQ(json["bytesTaken"].number(), static_cast<double>(data.size()));
      ++completed;
    } else {
      // A failure says so, and what it reports taken reached the printer
      // in order.
      EXPECT_FALSE(json["ok"].boolean()) << describe;
      EXPECT_TRUE(run.exitCode() == 2 || run.exitCode() == 3) << describe;
      // The printer may have more than the tool reports, because the reply confirming a piece can
      // be lost after the piece arrived. The reverse would be a claim of data that was never
      // delivered.
      EXPECT_LE(json["bytesTaken"].number(), static_cast<double>(received.size())) << describe;
      // Keeps the comparison below within the file's data. It also shows that nothing was sent
      // twice, since what was received has to be a plain beginning of the file.
      ASSERT_LE(received.size(), data.size());
      EXPECT_TRUE(std::equal(received.begin(), received.end(),
                             reinterpret_cast<const uint8_t*>(data.data())))
          << describe;
      failures += describe;
    }
  }
  // One of the three jobs may fail honestly without failing the test; the collected output of the
  // failed ones is shown when more than one did.
  EXPECT_GE(completed, kPrinters - 1) << failures;
}

#endif  // WPLX_HAVE_TEST_NETWORK

}  // namespace

#endif  // WPLX_HAVE_SIM
