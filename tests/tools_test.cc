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
#define WPLX_HAVE_SIM 1
#endif
#if __has_include("support/test_network.h")
#include "support/test_network.h"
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
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value;

  bool IsObject() const { return std::holds_alternative<Object>(value); }
  bool IsArray() const { return std::holds_alternative<Array>(value); }
  const Object& object() const { return std::get<Object>(value); }
  const Array& array() const { return std::get<Array>(value); }
  const std::string& string() const { return std::get<std::string>(value); }
  bool boolean() const { return std::get<bool>(value); }
  double number() const { return std::get<double>(value); }
  bool Has(const std::string& key) const { return IsObject() && object().count(key) > 0; }
  const Json& operator[](const std::string& key) const { return object().at(key); }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  // The one value of the text (whitespace around it allowed), or false.
  bool Read(Json* out) {
    if (!Value(out)) return false;
    Space();
    return at_ == text_.size();
  }

 private:
  void Space() {
    while (at_ < text_.size() && std::string(" \t\r\n").find(text_[at_]) != std::string::npos) {
      ++at_;
    }
  }
  bool Literal(const char* word) {
    size_t n = std::strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool String(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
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
    return false;
  }
  bool Value(Json* out) {
    Space();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      Json::Object object;
      Space();
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        out->value = object;
        return true;
      }
      while (true) {
        Space();
        std::string key;
        if (!String(&key)) return false;
        Space();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        Json member;
        if (!Value(&member)) return false;
        if (object.count(key) > 0) return false;  // no duplicate keys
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
    if (Literal("true")) return out->value = true, true;
    if (Literal("false")) return out->value = false, true;
    if (Literal("null")) return out->value = nullptr, true;
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    while (at_ < text_.size() &&
           std::string("0123456789.eE+-").find(text_[at_]) != std::string::npos) {
      ++at_;
    }
    if (at_ == start) return false;
    out->value = std::stod(text_.substr(start, at_ - start));
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

testing::AssertionResult ParseJson(const std::string& text, Json* out) {
  JsonReader reader(text);
  if (reader.Read(out)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not one JSON value: " << text;
}

// ---- Running wplx. -------------------------------------------------------

std::string WplxPath() {
  const char* path = std::getenv("WPLX_BIN");
  return path != nullptr ? path : "";
}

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

std::string Describe(const RunResult& run) {
  return "exit " + std::to_string(run.exitCode) + (run.finished ? "" : " (killed)") +
         "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/wplx-tools-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string RandomBytes(size_t count, uint32_t seed) {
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

std::string AsString(const sim::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A printer on 127.0.6.N that prints at once and keeps the data.
sim::Config PrinterAt(const std::string& address) {
  sim::Config config;
  config.address = address;
  config.statusMode = sim::StatusMode::Realistic;
  config.realistic.bytesPerSecond = 200u * 1024 * 1024;
  config.realistic.doneHoldMs = 2500;
  return config;
}

#define START_PRINTER(printer)                 \
  do {                                         \
    std::string why;                           \
    ASSERT_TRUE((printer).Start(&why)) << why; \
  } while (0)

// A cache file entry line as the library writes them: 576 bytes.
std::string CacheLine(const std::string& mac, const std::string& ip) {
  std::string line = "IPADDR_CACHE " + mac + " " + ip + " UNICAST";
  line.resize(575, ' ');
  return line + "\n";
}

bool NoProgressIn(const std::string& err) { return err.find('\r') == std::string::npos; }

// ---- print ---------------------------------------------------------------

TEST(ToolsPrint, EveryByteOfSomeMebibytesArrivesInOrder) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.1"));
  // The first two pieces are only partly taken: the rest must be sent again.
  printer.On(sim::Command::DataWrite).Times(2, sim::Reply().AcceptOnly(1000));
  START_PRINTER(printer);
  TempDir dir;
  const std::string data = RandomBytes(3 * 1024 * 1024 + 123, 1);
  WriteFile(dir.File("doc.prn"), data);

  RunResult run = RunWplx({"print", "127.0.6.1", dir.File("doc.prn"), "--chunk", "65536"});
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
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
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0].payload.size(), 65536u);
  EXPECT_EQ(writes[1].payload.size(), 65536u - 1000);  // the rest of piece 1
  EXPECT_EQ(writes[2].payload.size(), 65536u - 2000);
  for (const sim::Request& write : writes) EXPECT_EQ(write.transport, sim::Transport::Tcp);
}

TEST(ToolsPrint, StandardInputAndSessionTexts) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.2"));
  START_PRINTER(printer);
  const std::string data = RandomBytes(200000, 2);
  RunResult run = RunProgram(
      Wplx({"print", "--user", "ada", "--host-name", "desk", "127.0.6.2", "-"}), 30000, &data);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(AsString(printer.PrintData()), data);
  std::optional<sim::SessionTexts> texts = printer.LastSessionStart();
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->text1, "ada");
  EXPECT_EQ(texts->text2, "desk");
  EXPECT_EQ(texts->text3, "stdin");
}

TEST(ToolsPrint, ProgressShowsOnATerminalOnly) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.3"));
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), RandomBytes(1024 * 1024, 3));
  ProcessOptions options = Wplx({"print", "127.0.6.3", dir.File("doc.prn")});
  options.stderrTerminal = true;
  RunResult run = RunProgram(options, 30000);
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_NE(run.err.find("\rsending: "), std::string::npos) << run.err;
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
  EXPECT_EQ(printer.RequestCount(), 0u);
}

// ---- info and status -----------------------------------------------------

TEST(ToolsInfo, ShowsIdentityAndDeviceIdFields) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.5");
  config.deviceId = "MFG:ACME;MDL:PX 100;CMD:ACMEPL,IVEC;CLS:PRINTER;DES:ACME PX 100,EXTRA;";
  config.mac = {0x02, 0x00, 0x00, 0xab, 0xcd, 0xef};
  sim::Printer printer(config);
  START_PRINTER(printer);

  RunResult run = RunWplx({"info", "127.0.6.5"});
  ASSERT_EQ(run.exitCode, 0) << Describe(run);
  std::vector<std::string> lines = SplitLines(run.out);
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("  Protocol version:  1.0 (supported)")) << run.out;
  EXPECT_TRUE(has("  Model:             ACME PX 100")) << run.out;
  EXPECT_TRUE(has("  Command type:      0 (IVEC command set)")) << run.out;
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
  EXPECT_FALSE(json["ivec"].boolean());
  EXPECT_EQ(json["ipv4"].string(), "127.0.6.6");
  const Json::Array& fields = json["deviceId"]["fields"].array();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[2]["key"].string(), "DES");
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
  struct Case {
    std::string record;
    std::string statusLine;
  } cases[] = {
      {"DBS:DS;DOC:5;PID:1,00;", "  Job status:        3 (job ended)"},
      {"DBS:SL;", "  Job status:        4 (job ended (DBS:SL or DBS:SD))"},
      {"DBS:PR;DOC:6;PID:1,01;", "  Job status:        0 (printing, or no end of job reported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    printer.SetStatusText(c.record);
    RunResult run = RunWplx({"status", "127.0.6.7"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::vector<std::string> lines = SplitLines(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[1], c.statusLine);
    char lengthBytes[8];
    std::snprintf(lengthBytes, sizeof lengthBytes, "00 %02x",
                  static_cast<unsigned>(c.record.size()));
    EXPECT_EQ(lines[3], "  Raw:               " + std::string(lengthBytes) + " | " + c.record);
  }
  RunResult json = RunWplx({"status", "--json", "127.0.6.7"});
  ASSERT_EQ(json.exitCode, 0) << Describe(json);
  Json parsed;
  ASSERT_TRUE(ParseJson(json.out, &parsed));
  EXPECT_EQ(parsed["jobStatus"].number(), 0);
  EXPECT_EQ(parsed["record"]["text"].string(), "DBS:PR;DOC:6;PID:1,01;");
  EXPECT_EQ(parsed["record"]["fields"].array()[2]["items"].array()[1].string(), "01");
}

// ---- failures ------------------------------------------------------------

TEST(ToolsErrors, PrinterThatDoesNotAnswer) {
  REQUIRE_WPLX();
  // 127.0.6.8 drops every request; nothing at all listens on 127.0.6.9.
  sim::Printer silent(PrinterAt("127.0.6.8"));
  for (int c = 0; c < sim::kCommandCount; ++c) {
    silent.On(static_cast<sim::Command>(c)).Always(sim::Reply().Drop());
  }
  START_PRINTER(silent);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), "data");
  for (const char* host : {"127.0.6.8", "127.0.6.9"}) {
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
      EXPECT_EQ(lines[0].rfind("wplx: " + words[0] + ": printer " + host + " does not answer", 0),
                0u)
          << lines[0];
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
  }
  EXPECT_EQ(silent.SessionsStarted(), 0);
}

TEST(ToolsErrors, PrinterThatRefuses) {
  REQUIRE_WPLX();
  sim::Printer printer(PrinterAt("127.0.6.10"));
  printer.On(sim::Command::SessionStart).Always(sim::Reply().Status(0x8400));
  START_PRINTER(printer);
  TempDir dir;
  WriteFile(dir.File("doc.prn"), "data");

  RunResult print = RunWplx({"print", "127.0.6.10", dir.File("doc.prn")});
  EXPECT_EQ(print.exitCode, 3) << Describe(print);
  EXPECT_EQ(print.err, "wplx: print: printer 127.0.6.10 refused: starting a session\n");
  EXPECT_EQ(printer.RequestCount(sim::Command::DataWrite), 0u);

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
  options.stdinPipe = true;
  Process wplx;
  std::string error;
  ASSERT_TRUE(wplx.Start(options, &error)) << error;
  // A piece is on its way; the rest of the data never comes.
  ASSERT_TRUE(wplx.WriteStdin(RandomBytes(3 * 65536, 12)));
  ASSERT_TRUE(printer.WaitForPrintedBytes(3 * 65536, 10000));
  wplx.Signal(SIGINT);
  ASSERT_TRUE(wplx.Wait(10000)) << "still running after SIGINT: " << wplx.err();
  EXPECT_EQ(wplx.exitCode(), 4) << wplx.err();
  EXPECT_NE(wplx.err().find("interrupted"), std::string::npos) << wplx.err();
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
  ASSERT_TRUE(printer.WaitForRequests(sim::Command::DataRead, 2, 10000));
  auto signalled = std::chrono::steady_clock::now();
  wplx.Signal(SIGINT);
  ASSERT_TRUE(wplx.Wait(10000));
  EXPECT_EQ(wplx.exitCode(), 4) << wplx.err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_EQ(printer.SessionsEnded(), 1);
  EXPECT_EQ(printer.RequestCount(sim::Command::DataWrite), 0u);
}

// ---- search and lookup on the cache file ---------------------------------

TEST(ToolsSearch, CreatesTheCacheFileAndListsVerifiedEntries) {
  REQUIRE_WPLX();
  sim::Config config = PrinterAt("127.0.6.14");
  config.mac = {0x02, 0x00, 0x00, 0x06, 0x00, 0x0e};
  sim::Printer printer(config);
  START_PRINTER(printer);
  TempDir dir;
  std::vector<std::string> env = {"XDG_CACHE_HOME=" + dir.path()};
  const std::string cache = dir.File("wplxnet/printers.cache");

  ProcessOptions list = Wplx({"search", "--method", "cache", "--json"});
  list.env = env;
  RunResult empty = RunProgram(list, 10000);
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

  ProcessOptions lookup = Wplx({"lookup", "--method", "verified", "02:00:00:06:00:0E"});
  lookup.env = env;
  RunResult found = RunProgram(lookup, 20000);
  ASSERT_EQ(found.exitCode, 0) << Describe(found);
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
      config.netnsPath = ns;
      config.mac = {0x02, 0x00, 0x00, 0x33, 0x00, static_cast<uint8_t>(0x10 + i)};
      printers_.push_back(std::make_unique<sim::Printer>(config));
      std::string error;
      ASSERT_TRUE(printers_.back()->Start(&error)) << error;
    }
  }

  ProcessOptions InHost(std::vector<std::string> words) {
    ProcessOptions options = Wplx(std::move(words));
    options.netnsPath = network_->HostNamespace();
    return options;
  }

  static bool Lists(const Json& json, const std::string& mac, const std::string& ip) {
    for (const Json& printer : json["printers"].array()) {
      if (printer["mac"].string() == mac && printer["ipv4"].string() == ip) return true;
    }
    return false;
  }

  std::unique_ptr<wplx::test::TestNetwork> network_;
  std::vector<std::unique_ptr<sim::Printer>> printers_;
  TempDir dir_;
};

TEST_F(NetworkSearch, JsonListsThePrintersAndTheCacheRecordsThem) {
  const std::string cache = dir_.File("printers.cache");
  RunResult run =
      RunProgram(InHost({"search", "--json", "--timeout", "2000", "--cache", cache}), 20000);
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
  EXPECT_EQ(recorded.size(), 2u * 576);
  EXPECT_NE(recorded.find("IPADDR_CACHE 02-00-00-33-00-10 198.51.100.10 BROADCAST"),
            std::string::npos);

  // Listing the cache needs no network.
  RunResult listed = RunWplx({"search", "--method", "cache", "--cache", cache});
  ASSERT_EQ(listed.exitCode, 0) << Describe(listed);
  EXPECT_EQ(SplitLines(listed.out).size(), 3u) << listed.out;  // heading and two rows
}

TEST_F(NetworkSearch, CtrlCStopsTheSearchAndListsWhatWasFound) {
  Process wplx;
  std::string error;
  ASSERT_TRUE(wplx.Start(InHost({"search", "--json", "--no-cache", "--timeout", "20000"}), &error))
      << error;
  for (auto& printer : printers_) {
    ASSERT_TRUE(printer->WaitForRequests(sim::Command::GetNicInfo, 1, 10000));
  }
  // The answers come 20 ms after the broadcast.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto signalled = std::chrono::steady_clock::now();
  wplx.Signal(SIGINT);
  ASSERT_TRUE(wplx.Wait(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_EQ(wplx.exitCode(), 4) << wplx.err();
  Json json;
  ASSERT_TRUE(ParseJson(wplx.out(), &json));
  EXPECT_TRUE(json["interrupted"].boolean());
  EXPECT_TRUE(Lists(json, "02-00-00-33-00-10", "198.51.100.10")) << wplx.out();
  EXPECT_TRUE(Lists(json, "02-00-00-33-00-11", "198.51.100.11")) << wplx.out();
  EXPECT_NE(wplx.err().find("interrupted; listed the 2 printer(s) found so far"), std::string::npos)
      << wplx.err();
}

#endif  // WPLX_HAVE_TEST_NETWORK

}  // namespace

#endif  // WPLX_HAVE_SIM
