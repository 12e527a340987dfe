// wplx-printer-app end to end: the program runs as a server inside a
// network namespace of the test's own, in front of simulated printers, and
// is driven by the stock clients (ipptool, its own sub-commands, a private
// cupsd, curl for its web page). Every wait is bounded; the namespace, the
// processes and the folders are removed on every path.
//
// Needs root (namespaces); skipped elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_network.h"
#include "support/shell.h"
#include "support/timing.h"

#if __has_include("sim/printer.h") && defined(WPLX_PRINTER_APP_BIN)
#include "sim/printer.h"
// Defined only when the build has both the simulator's header and the path of the program. Without
// it the tests below are left out and the one at the end reports a skip.
#define WPLX_HAVE_PRINTER_APP 1
#endif

namespace {

#ifdef WPLX_HAVE_PRINTER_APP

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The server's own option, the printer URIs and the web page addresses all use this number. It is
// bound inside the test's namespace, so it does not clash with a server on the host.
constexpr int kPort = 18631;

using Output = testing_support::ShellOutput;
using testing_support::Quote;
using testing_support::ReadText;
using testing_support::Shell;
using testing_support::StopProcess;
using testing_support::WriteFile;

// Conditions here run programs (lpstat, ipptool): checked every 200 ms.
bool WaitFor(const std::function<bool()>& done, int timeoutMs, int stepMs = 200) {
  return testing_support::WaitUntil(done, timeoutMs, stepMs);
}

// A PDF-looking document of size bytes: a header, then bytes of every value.
Bytes Document(size_t size, uint32_t seed) {
  // The generator's sequence is fixed by the C++ standard, so a size and a seed give the same
  // bytes in each run and a failure can be repeated. Tests use different seeds to get different
  // documents.
  std::mt19937 random(seed);
  const std::string header = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  Bytes bytes(header.begin(), header.end());
  while (bytes.size() < size) bytes.push_back(static_cast<uint8_t>(random()));
  // The header is 15 bytes and the loop adds nothing when size is smaller; this then cuts the
  // header, so size 10 gives its first 10 bytes.
  bytes.resize(size);
  return bytes;
}


// A small grey PNG image, made here: PAPPL itself turns PNG into raster
// lines, which exercises the raster interface.
Bytes GreyPng(uint32_t width, uint32_t height) {
  // The bitwise, reflected CRC-32 that PNG asks for: it starts from all ones and the result is
  // inverted at the end.
  auto crc32 = [](const Bytes& data, size_t from) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = from; i < data.size(); ++i) {
      crc ^= data[i];
      // When the low bit is 1, 0 - 1 wraps to all ones and the polynomial is applied; when it is
      // 0, the mask is 0 and only the shift remains.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  auto put32 = [](Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  };
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A PNG chunk is length, type, body and CRC. The length counts the body alone while the CRC
  // covers type and body, so start is taken after the length is written: for the 13-byte IHDR body
  // the length says 13 and the CRC runs over 17 bytes.
  auto chunk = [&](const char* type, const Bytes& body) {
    put32(png, static_cast<uint32_t>(body.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    Bytes typed(png.begin() + static_cast<long>(start), png.end());
    put32(png, crc32(typed, 0));
  };
  Bytes header;
  put32(header, width);
  put32(header, height);
  // These five bytes complete the 13-byte body after two 4-byte sizes: depth 8, colour type 0,
  // then compression, filter and interlace methods, all 0.
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey
  chunk("IHDR", header);
  Bytes raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    // A gradient that wraps at 256: x = 3, y = 5 gives 53, and x = 16, y = 0 is back at 0. With
    // its filter byte a row takes width + 1 bytes, so a 64 by 64 image has 65 * 64 = 4160 raw
    // bytes.
    for (uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<uint8_t>((x * 16 + y) & 0xff));
  }
  // A zlib stream of one stored block (raw stays under 64 KiB here).
  Bytes zlib = {0x78, 0x01, 0x01, static_cast<uint8_t>(raw.size()),
                static_cast<uint8_t>(raw.size() >> 8), static_cast<uint8_t>(~raw.size()),
                static_cast<uint8_t>(~raw.size() >> 8)};
  // The seven bytes before the data are the zlib header (two), the mark of a final stored block,
  // and the length with its complement, low byte first. For 4160 = 0x1040 the last four are 40 10
  // bf ef; a reader rejects the block if the two lengths do not match.
  zlib.insert(zlib.end(), raw.begin(), raw.end());
  // Adler-32 over the uncompressed bytes, which ends the zlib stream high byte first, unlike the
  // block length. A single byte 5 would give a = 6 and b = 6, stored as 00 06 00 06.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(zlib, (b << 16) | a);
  chunk("IDAT", zlib);
  chunk("IEND", {});
  return png;
}

// The first five octets must stay the same as in the address AddSimPrinter gives its printer,
// since AddPrinter builds the device URI from this text. 0x0a gives 02-00-00-14-00-0a.
std::string MacText(uint8_t last) {
  char text[32];
  snprintf(text, sizeof(text), "02-00-00-14-00-%02x", last);
  return text;
}

// ---- The fixture ----------------------------------------------------------------

// A namespace with its loopback; the server on port 18631 in it, printers
// on 127.0.20.x. The program runs under a name of this test's own, since
// PAPPL derives its control socket (/run/NAME.sock) from it.
class PrinterAppTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here at once, yet GoogleTest still calls TearDown,
  // which therefore has to cope with members that were never set.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces";
    WPLX_SKIP_WITHOUT_TEST_NETWORK();
    umask(022);
    char folder[] = "/tmp/wplx-papp-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    base_ = folder;
    // mkdtemp makes the folder for its owner only. Processes that run as another user, such as the
    // lp filters of the private cupsd, have to get through it.
    fs::permissions(base_, fs::perms(0755));
    fs::create_directories(base_ / "spool");
    // The folder's name has ten characters before its random part, so substr(10) keeps the six
    // random ones. Together with the process number they keep parallel runs from sharing a control
    // socket.
    name_ = "wplxpa" + std::to_string(getpid()) + fs::path(folder).filename().string().substr(10);
    program_ = base_ / name_;
    // The link gives the real binary this test's name as its argv[0], which is also what
    // KillOwnServers looks for.
    fs::create_symlink(WPLX_PRINTER_APP_BIN, program_);
    net_ = std::make_unique<wplx::test::TestNetwork>();
    ASSERT_TRUE(net_->ok()) << net_->error();
    // Comes last because an override needs a working net_. A failed ASSERT in it returns only from
    // the override, but GoogleTest then does not run the test body.
    BuildNetwork();
  }

  // The order matters: the log is shown before its folder goes, the server is asked to stop before
  // it is killed, and processes and simulated printers leave the namespaces before net_ removes
  // them.
  void TearDown() override {
    if (HasFailure() && !base_.empty())
      std::cerr << "server log (end):\n" << LogTail(12000) << "\n";
    if (serverPid_ > 0) {
      App("shutdown");
      StopProcess(serverPid_, 10000);
      serverPid_ = -1;
    }
    KillOwnServers();
    if (net_) {
      // Catches what the name search misses, such as a client or a helper still running in one of
      // the namespaces under another program name.
      for (const std::string& ns : net_->namespaces()) {
        std::istringstream pids(Shell("ip netns pids " + ns).text);
        for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
      }
    }
    printers_.clear();
    net_.reset();
    // With an error_code the removals do not throw, so a socket the server has already removed
    // does not disturb the rest of the clean-up.
    std::error_code error;
    if (!name_.empty()) fs::remove("/run/" + name_ + ".sock", error);
    if (!base_.empty()) fs::remove_all(base_, error);
  }

  // A hook for hosts and subnets beyond the loopback, called by SetUp once net_ is ready.
  virtual void BuildNetwork() {}

  // Any process still running under this test's own program name (a server
  // the clients may have started by themselves, or one that would not stop).
  void KillOwnServers() const {
    // After an early skip the name is empty, and an empty name would equal the empty command line
    // that kernel threads show in /proc.
    if (program_.empty()) return;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadText(entry.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes, so the part before the first one is
      // argv[0]. It is compared whole with the full path; a process that merely has the path among
      // its arguments, like a shell or timeout, does not match.
      if (cmdline.compare(0, cmdline.find('\0'), program_.string()) == 0)
        kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }

  // HostNamespace gives a path, while the ip command wants the bare name, its last component.
  std::string Namespace() const { return fs::path(net_->HostNamespace()).filename(); }
  std::string Exec(const std::string& command) const {
    return "ip netns exec " + Namespace() + " " + command;
  }
  Output Client(const std::string& command) const { return Shell(Exec(command)); }
  Output App(const std::string& args) const {
    return Client("timeout 60 " + program_.string() + " " + args);
  }
  std::string LogTail(size_t bytes) const {
    std::string log = ReadText(base_ / "app.log");
    return log.size() > bytes ? log.substr(log.size() - bytes) : log;
  }

  // Starts the server and waits until it answers IPP.
  void StartServer(const std::string& extra = "-o auto-add=no") {
    // By default the server adds no printers by itself, so a test sees just those it added. The
    // search test passes an empty extra to let it add what it finds.
    std::string command = Exec(program_.string() + " server -o server-port=" +
                               std::to_string(kPort) + " -o state-file=" +
                               (base_ / "app.state").string() + " -o spool-directory=" +
                               (base_ / "spool").string() + " -o log-file=" +
                               (base_ / "app.log").string() + " -o log-level=debug " + extra);
    // The shell replaces itself through exec, and ip netns exec does the same, so serverPid_ is
    // the server's own process. Signals sent to it and waitpid on it depend on this.
    serverPid_ = fork();
    if (serverPid_ == 0) {
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    ASSERT_GT(serverPid_, 0);
    // The socket is tested first, and the client runs only once it exists: a sub-command called
    // earlier might start a server of its own, which would then answer in place of this one.
    bool up = WaitFor(
        [&] { return fs::exists("/run/" + name_ + ".sock") && App("printers").status == 0; },
        20000);
    ASSERT_TRUE(up) << "the server did not come up:\n" << LogTail(4000);
  }

  // Returns a reference, so a failed start is an EXPECT here; ASSERT works only in functions that
  // return void. The reference stays good while more printers are added, because the vector moves
  // pointers and not printers, and ends with printers_.clear().
  sim::Printer& AddSimPrinter(const std::string& address, uint8_t macLast,
                              const std::string& deviceId) {
    sim::Config config;
    config.address = address;
    config.netnsPath = net_->HostNamespace();
    config.broadcastAddress = "127.255.255.255";  // several printers in one namespace
    config.mac = {0x02, 0x00, 0x00, 0x14, 0x00, macLast};
    config.deviceId = deviceId;
    config.statusMode = sim::StatusMode::Realistic;
    config.realistic.bytesPerSecond = 20u << 20;
    config.realistic.doneHoldMs = 2000;
    printers_.push_back(std::make_unique<sim::Printer>(config));
    std::string why;
    EXPECT_TRUE(printers_.back()->Start(&why)) << why;
    return *printers_.back();
  }

  void AddPrinter(const std::string& name, const std::string& address, uint8_t macLast) {
    Output added = App("add -d " + name + " -m wplx -v " +
                       Quote("wplx://" + MacText(macLast) + "?ip=" + address));
    ASSERT_EQ(added.status, 0) << added.text;
  }

  // localhost means the loopback of the test's namespace, so this URI is of use only to programs
  // started there through Client or the private cupsd's client.
  std::string PrinterUri(const std::string& name) const {
    return "ipp://localhost:" + std::to_string(kPort) + "/ipp/print/" + name;
  }

  Output Ipptool(const std::string& name, const std::string& options,
                 const std::string& testFile) const {
    return Client("timeout 120 ipptool " + options + " " + PrinterUri(name) + " " + testFile);
  }

  // The values of one attribute, as ipptool shows them ("a,b,c").
  std::string PrinterAttribute(const std::string& name, const std::string& attribute) const {
    // Each attribute gets a small ipptool test of its own. The stream is a temporary that closes
    // at the end of the statement, so the file is complete before ipptool reads it.
    fs::path test = base_ / ("get-" + attribute + ".test");
    std::ofstream(test) << "{\n OPERATION Get-Printer-Attributes\n"
                           " GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n"
                           " ATTR naturalLanguage attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n"
                           " ATTR keyword requested-attributes " << attribute << "\n"
                           " DISPLAY " << attribute << "\n}\n";
    Output out = Ipptool(name, "-c", test.string());
    std::istringstream lines(out.text);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    // With -c the first line is the column name and the second the values. A list that contains
    // commas comes in quotes, which are taken off here; if ipptool printed no second line the
    // result is empty.
    if (row.size() >= 2 && row.front() == '"' && row.back() == '"') row = row.substr(1, row.size() - 2);
    return row;
  }

  // Print-Job of file as format; the job's number, or 0.
  int PrintJob(const std::string& name, const fs::path& file, const std::string& format) {
    // The job number is read from the verbose listing, hence -v. The test file is one of those
    // that come with ipptool, found by its bare name.
    Output out = Ipptool(name, "-t -v -f " + file.string() + " -d filetype=" + format,
                         "print-job.test");
    size_t at = out.text.find("job-id (integer) = ");
    if (out.status != 0 || at == std::string::npos) {
      ADD_FAILURE() << "print-job: " << out.text;
      return 0;
    }
    // The searched text is 19 characters long, so the number starts right after it; atoi stops at
    // the first character that is not a digit.
    return atoi(out.text.c_str() + at + 19);
  }

  std::string JobState(const std::string& name, int job) {
    fs::path test = base_ / "job-state.test";
    std::ofstream(test) << "{\n OPERATION Get-Job-Attributes\n"
                           " GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n"
                           " ATTR naturalLanguage attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n ATTR integer job-id $job\n"
                           " ATTR name requesting-user-name root\n"
                           " DISPLAY job-state\n}\n";
    Output out = Ipptool(name, "-c -d job=" + std::to_string(job), test.string());
    std::istringstream lines(out.text);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    return row;
  }

  // On a time-out this returns the last state seen and adds no failure, so the caller's comparison
  // shows where the job got stuck, for example processing instead of completed.
  std::string WaitForJobEnd(const std::string& name, int job, int timeoutMs) {
    std::string state;
    WaitFor(
        [&] {
          state = JobState(name, job);
          return state == "completed" || state == "canceled" || state == "aborted";
        },
        timeoutMs, 250);
    return state;
  }

  fs::path base_;
  std::string name_;
  fs::path program_;
  // -1 means that no server is running. A test that stops and reaps the server itself must set it
  // back, or TearDown would deal with a process number that is no longer its own.
  pid_t serverPid_ = -1;
  std::unique_ptr<wplx::test::TestNetwork> net_;
  // Declared after net_, so that even plain destruction, which runs in reverse order, ends the
  // printers before their namespace.
  std::vector<std::unique_ptr<sim::Printer>> printers_;
};

// ---- Formats and the standard clients --------------------------------------------

TEST_F(PrinterAppTest, PassesCupsIppTestSuitesAndOffersTheDeviceIdsFormats) {
  AddSimPrinter("127.0.20.2", 0x02, "MFG:ACME;MDL:PX 200;CMD:ACMEPL,PDF,JPEG;");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("px", "127.0.20.2", 0x02);

  std::string formats = PrinterAttribute("px", "document-format-supported");
  for (const char* type : {"application/pdf", "image/jpeg", "application/octet-stream"})
    EXPECT_NE(formats.find(type), std::string::npos) << type << " in " << formats;
  // The device ID names no PostScript, so offering it would mean that formats come from a fixed
  // list and not from the printer's own word.
  EXPECT_EQ(formats.find("application/postscript"), std::string::npos) << formats;
  EXPECT_EQ(PrinterAttribute("px", "printer-make-and-model"), "ACME PX 200");

  // The suites read printer-up-time, which counts whole seconds.
  ASSERT_TRUE(WaitFor([&] { return atoi(PrinterAttribute("px", "printer-up-time").c_str()) > 0; },
                      10000));
  Bytes document = Document(20000, 1);
  ASSERT_TRUE(WriteFile(base_ / "doc.pdf", document));
  for (const char* suite : {"get-printer-attributes.test", "ipp-1.1.test", "ipp-2.0.test"}) {
    // The exit status decides: ipptool returns 0 only when every test in the suite passed. Its
    // text is shown only on failure.
    Output run = Ipptool("px", "-t -f " + (base_ / "doc.pdf").string() +
                                   " -d filetype=application/pdf", suite);
    EXPECT_EQ(run.status, 0) << suite << ":\n" << run.text;
  }
}

TEST_F(PrinterAppTest, PassedThroughFormatArrivesByteForByteOnOneSession) {
  sim::Printer& printer = AddSimPrinter("127.0.20.3", 0x03, "MFG:ACME;MDL:PX 300;CMD:PDF,ACMEPX;");
  // The first pieces are taken only in part: the rest must follow, once.
  printer.On("DataWrite").Times(3, sim::Reply().AcceptOnly(1000));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("px", "127.0.20.3", 0x03);

  Bytes document = Document(2u << 20, 2);
  ASSERT_TRUE(WriteFile(base_ / "doc.pdf", document));
  int job = PrintJob("px", base_ / "doc.pdf", "application/pdf");
  ASSERT_GT(job, 0);
  EXPECT_EQ(WaitForJobEnd("px", job, 60000), "completed");
  EXPECT_TRUE(printer.PrintData() == document)
      << "the printer got " << printer.PrintData().size() << " bytes of " << document.size();
  EXPECT_EQ(printer.SessionsStarted(), 1);
  EXPECT_EQ(printer.SessionsEnded(), 1);
  // The session start carries the user and the job. The clients run as root, and text3 has to name
  // the same number that PAPPL gave the job.
  auto start = printer.LastSessionStart();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->text1, "root");
  EXPECT_EQ(start->text3, "wplx-printer-app job " + std::to_string(job));
}

TEST_F(PrinterAppTest, PrinterNamingOnlyItsOwnLanguageIsOfferedRawOnly) {
  sim::Printer& printer = AddSimPrinter("127.0.20.4", 0x04, "MFG:ACME;MDL:PX 400;CMD:ACMEPL;");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("raw", "127.0.20.4", 0x04);

  std::string formats = PrinterAttribute("raw", "document-format-supported");
  EXPECT_NE(formats.find("application/octet-stream"), std::string::npos) << formats;
  for (const char* type : {"application/pdf", "application/vnd.wplx.pdf"})
    EXPECT_EQ(formats.find(type), std::string::npos) << type << " in " << formats;

  // A PDF is not printed.
  Bytes document = Document(100000, 3);
  ASSERT_TRUE(WriteFile(base_ / "doc.bin", document));
  // PAPPL takes the request and then fails the job it cannot process.
  int pdfJob = PrintJob("raw", base_ / "doc.bin", "application/pdf");
  ASSERT_GT(pdfJob, 0);
  EXPECT_EQ(WaitForJobEnd("raw", pdfJob, 30000), "aborted");
  EXPECT_EQ(printer.PrintedBytes(), 0u);
  // Raw data in the printer's own language goes through unchanged. (PAPPL
  // types raw data that looks like PDF, JPEG or PNG by its first bytes.)
  Bytes own = Document(100000, 4);
  const std::string header = "\x1b%ACMEPL-1.0\n";
  // The printer language's 13-byte header overwrites most of the 15-byte PDF header that Document
  // wrote. Without this PAPPL would take the raw data for a PDF and fail the job like the one
  // before.
  std::copy(header.begin(), header.end(), own.begin());
  ASSERT_TRUE(WriteFile(base_ / "own.bin", own));
  int job = PrintJob("raw", base_ / "own.bin", "application/octet-stream");
  ASSERT_GT(job, 0);
  EXPECT_EQ(WaitForJobEnd("raw", job, 60000), "completed");
  EXPECT_TRUE(printer.PrintData() == own);

  // Its page says why.
  Output page = Client("curl -s --max-time 20 http://localhost:" + std::to_string(kPort) + "/raw/");
  EXPECT_NE(page.text.find("Raw data only: its device ID lists only languages this application "
                           "does not know (ACMEPL)"),
            std::string::npos)
      << page.text;
}

// Raster jobs (here a PNG, which PAPPL turns into raster lines) go to a
// printer in the raster format it names; one that names none refuses them.
TEST_F(PrinterAppTest, RasterJobsAreFramedInThePrintersRasterFormatOrRefused) {
  // Two printers on one server, one naming a raster format and one naming PDF only, get the same
  // image, so only the device ID can make the difference.
  sim::Printer& urf = AddSimPrinter("127.0.20.10", 0x10, "MFG:ACME;MDL:PX 1000;CMD:URF,ACMEPL;");
  sim::Printer& pdf = AddSimPrinter("127.0.20.11", 0x11, "MFG:ACME;MDL:PX 1100;CMD:PDF;");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("urf", "127.0.20.10", 0x10);
  AddPrinter("pdf", "127.0.20.11", 0x11);
  ASSERT_TRUE(WriteFile(base_ / "image.png", GreyPng(64, 64)));

  int job = PrintJob("urf", base_ / "image.png", "image/png");
  ASSERT_GT(job, 0);
  EXPECT_EQ(WaitForJobEnd("urf", job, 90000), "completed");
  Bytes printed = urf.PrintData();
  ASSERT_GE(printed.size(), 8u);
  // The length is given because the signature ends in a NUL byte, which a string built from the
  // literal alone would drop.
  EXPECT_EQ(std::string(printed.begin(), printed.begin() + 8), std::string("UNIRAST\0", 8));
  EXPECT_EQ(urf.SessionsStarted(), 1);
  EXPECT_TRUE(WaitFor([&] { return urf.SessionsEnded() == 1; }, 10000));

  int refused = PrintJob("pdf", base_ / "image.png", "image/png");
  ASSERT_GT(refused, 0);
  EXPECT_EQ(WaitForJobEnd("pdf", refused, 30000), "aborted");
  // The refusal has to come before a session is opened; a printer that cannot take the job sees
  // nothing of it.
  EXPECT_EQ(pdf.SessionsStarted(), 0);
  EXPECT_EQ(pdf.PrintedBytes(), 0u);
}

// Printers and what they take outlive a restart, also while the printer is
// away: PAPPL's state keeps a device ID of its own making, the printer's
// own word is kept beside it.
TEST_F(PrinterAppTest, PrintersAndTheirFormatsOutliveARestart) {
  AddSimPrinter("127.0.20.13", 0x13, "MFG:ACME;MDL:PX 1300;CMD:ACMEPL,PDF;");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("kept", "127.0.20.13", 0x13);
  // The format must be there before the restart, or finding it afterwards would prove nothing
  // about what was kept.
  ASSERT_NE(PrinterAttribute("kept", "document-format-supported").find("application/pdf"),
            std::string::npos);
  // As systemd stops it.
  kill(serverPid_, SIGTERM);
  int status = 0;
  // WNOHANG returns 0 while the server still runs and its process number once it has ended, which
  // also reaps it. serverPid_ is cleared next so that TearDown leaves it alone.
  EXPECT_TRUE(WaitFor([&] { return waitpid(serverPid_, &status, WNOHANG) == serverPid_; }, 20000));
  serverPid_ = -1;
  std::error_code error;
  // A socket left behind would satisfy the first half of StartServer's check before the new server
  // is listening.
  fs::remove("/run/" + name_ + ".sock", error);
  printers_.clear();  // the printer is away when the server comes back

  // The new server gets the same state file and no AddPrinter call follows, so whatever it knows
  // about the printer comes from what was saved.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_NE(App("printers").text.find("kept"), std::string::npos);
  std::string formats = PrinterAttribute("kept", "document-format-supported");
  EXPECT_NE(formats.find("application/pdf"), std::string::npos) << formats;
  EXPECT_EQ(PrinterAttribute("kept", "printer-make-and-model"), "ACME PX 1300");
  Output page = Client("curl -s --max-time 20 http://localhost:" + std::to_string(kPort) + "/kept/");
  EXPECT_NE(page.text.find("Formats passed through unchanged: PDF; and raw data."),
            std::string::npos)
      << page.text;
  // Without Avahi the log says that the printers are not advertised.
  std::string log = ReadText(base_ / "app.log");
  // The network namespace does not hide the host's /run, so the expected log line depends on
  // whether Avahi runs on the machine.
  if (access("/run/avahi-daemon/socket", F_OK) != 0)
    EXPECT_NE(log.find("DNS-SD: Avahi is not running"), std::string::npos);
  else
    EXPECT_NE(log.find("DNS-SD: advertising the printers through Avahi"), std::string::npos);
}

// ---- Jobs never lost --------------------------------------------------------------

TEST_F(PrinterAppTest, CancelStopsTheTransferAndEndsThePrintersSession) {
  sim::Printer& printer = AddSimPrinter("127.0.20.5", 0x05, "MFG:ACME;MDL:PX 500;CMD:PDF;");
  printer.On("DataWrite").Always(sim::Reply().Delay(150));  // still sending when cancelled
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("px", "127.0.20.5", 0x05);

  Bytes document = Document(4u << 20, 5);
  ASSERT_TRUE(WriteFile(base_ / "doc.pdf", document));
  int job = PrintJob("px", base_ / "doc.pdf", "application/pdf");
  ASSERT_GT(job, 0);
  // Cancelling only after 64 KiB have arrived makes sure that the transfer is under way, with most
  // of the 4 MiB still to come.
  ASSERT_TRUE(printer.WaitForPrintedBytes(64 * 1024, 30000));
  Output cancelled = App("cancel -d px -j " + std::to_string(job));
  EXPECT_EQ(cancelled.status, 0) << cancelled.text;
  EXPECT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 1; }, 20000));
  EXPECT_FALSE(printer.SessionActive());
  EXPECT_EQ(WaitForJobEnd("px", job, 20000), "canceled");
  // Fewer bytes than the document show that sending really stopped, and the single session below
  // shows that the cancelled job was not tried again.
  EXPECT_LT(printer.PrintedBytes(), document.size());
  EXPECT_EQ(printer.SessionsStarted(), 1);
}

TEST_F(PrinterAppTest, CancelWhileThePrinterIsNotReadyEndsItsSession) {
  sim::Printer& printer = AddSimPrinter("127.0.20.12", 0x12, "MFG:ACME;MDL:PX 1200;CMD:PDF;");
  printer.SetStatusText("DBS:NO;DOC:6;PID:1,01;");  // busy with paper handling
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("px", "127.0.20.12", 0x12);

  ASSERT_TRUE(WriteFile(base_ / "doc.pdf", Document(64 * 1024, 12)));
  int job = PrintJob("px", base_ / "doc.pdf", "application/pdf");
  ASSERT_GT(job, 0);
  // In session, asking for the status again and again.
  ASSERT_TRUE(printer.WaitForRequests(sim::Command::DataRead, 3, 30000));
  EXPECT_TRUE(printer.SessionActive());
  Output cancelled = App("cancel -d px -j " + std::to_string(job));
  EXPECT_EQ(cancelled.status, 0) << cancelled.text;
  EXPECT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 1; }, 20000));
  EXPECT_EQ(WaitForJobEnd("px", job, 20000), "canceled");
  EXPECT_EQ(printer.PrintedBytes(), 0u);
}

TEST_F(PrinterAppTest, JobForAPrinterThatIsDownWaitsAndPrintsOnceWhenItIsUp) {
  AddSimPrinter("127.0.20.6", 0x06, "MFG:ACME;MDL:PX 600;CMD:PDF;");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("px", "127.0.20.6", 0x06);
  // Destroying the simulated printer leaves its address unanswered, while the server keeps the
  // queue that was added when it was up.
  printers_.clear();  // the printer goes away

  Bytes document = Document(1u << 20, 6);
  ASSERT_TRUE(WriteFile(base_ / "doc.pdf", document));
  int job = PrintJob("px", base_ / "doc.pdf", "application/pdf");
  ASSERT_GT(job, 0);
  EXPECT_TRUE(WaitFor([&] { return PrinterAttribute("px", "printer-state-reasons").find("offline") !=
                                   std::string::npos; },
                      60000))
      << PrinterAttribute("px", "printer-state-reasons");
  std::string state = JobState("px", job);
  EXPECT_TRUE(state == "processing" || state == "pending") << state;

  // The same address, hardware address and device ID make it the same printer to the server, but
  // it is a new object whose counts start at zero. One session therefore means one complete
  // printing after its return.
  sim::Printer& back = AddSimPrinter("127.0.20.6", 0x06, "MFG:ACME;MDL:PX 600;CMD:PDF;");
  EXPECT_EQ(WaitForJobEnd("px", job, 90000), "completed");
  EXPECT_TRUE(back.PrintData() == document)
      << "the printer got " << back.PrintData().size() << " bytes of " << document.size();
  EXPECT_EQ(back.SessionsStarted(), 1);
  EXPECT_EQ(back.SessionsEnded(), 1);
  EXPECT_EQ(PrinterAttribute("px", "printer-state-reasons").find("offline"), std::string::npos);
}

TEST_F(PrinterAppTest, ConnectionLostMidwaySendsTheJobAgainOnAFreshSession) {
  sim::Printer& printer = AddSimPrinter("127.0.20.7", 0x07, "MFG:ACME;MDL:PX 700;CMD:PDF;");
  // Four writes are answered normally and the fifth has its connection reset, so the printer
  // already holds part of the document when the link breaks.
  printer.On("DataWrite").Times(4, sim::Reply()).Once(sim::Reply().ResetStream());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("px", "127.0.20.7", 0x07);

  Bytes document = Document(1u << 20, 7);
  ASSERT_TRUE(WriteFile(base_ / "doc.pdf", document));
  int job = PrintJob("px", base_ / "doc.pdf", "application/pdf");
  ASSERT_GT(job, 0);
  EXPECT_EQ(WaitForJobEnd("px", job, 60000), "completed");
  EXPECT_EQ(printer.SessionsStarted(), 2);
  EXPECT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 2; }, 10000));
  Bytes second;
  int sessions = 0;
  // Walks the requests in order and keeps the data that follows the second session start. It must
  // equal the whole document: the retry begins at the first byte and does not resume where the
  // first session broke off.
  for (const auto& request : printer.Requests()) {
    if (request.command == sim::Command::SessionStart) ++sessions;
    if (request.command == sim::Command::DataWrite && sessions == 2)
      second.insert(second.end(), request.payload.begin(), request.payload.end());
  }
  EXPECT_TRUE(second == document) << "the second session got " << second.size() << " bytes";
}


// ---- A driverless CUPS queue -------------------------------------------------------

// A private cupsd in the same namespace (its own folders and configuration,
// never the system's CUPS), with CUPS's own filters and ipp backend.
class PrivateCupsd {
 public:
  PrivateCupsd(std::string ns, fs::path base) : ns_(std::move(ns)), base_(std::move(base)) {}
  // The object is local to the test, so cupsd is stopped before TearDown removes the namespace and
  // the folders it works in.
  ~PrivateCupsd() { StopProcess(pid_, 10000); }

  // Returns an empty string on success and otherwise the reason, which the caller puts in its
  // failure message.
  std::string Start() {
    // The helpers, filters and the one backend are links in a folder of the test's own, so cupsd
    // sees ipp as its only backend whatever else the system has installed.
    fs::path serverBin = base_ / "serverbin";
    for (const char* sub : {"root", "state", "cache", "spool/tmp", "log", "serverbin/daemon",
                            "serverbin/filter", "serverbin/backend"})
      fs::create_directories(base_ / sub);
    std::error_code error;
    for (const char* helper : {"cups-exec", "cups-deviced", "cups-driverd"})
      fs::create_symlink(fs::path("/usr/lib/cups/daemon") / helper, serverBin / "daemon" / helper,
                         error);
    fs::create_symlink("/usr/lib/cups/backend/ipp", serverBin / "backend/ipp", error);
    for (const auto& filter : fs::directory_iterator("/usr/lib/cups/filter", error))
      fs::create_symlink(filter.path(), serverBin / "filter" / filter.path().filename(), error);
    // MaxLogSize 0 turns log rotation off, so JobLog finds all the lines in one file, and the
    // debug level supplies the detail about each job.
    std::ofstream(base_ / "cupsd.conf")
        << "LogLevel debug\nMaxLogSize 0\nListen " << server_ << "\nBrowsing Off\n"
           "BrowseLocalProtocols none\nDefaultAuthType None\nWebInterface No\n"
           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
           "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    std::ofstream(base_ / "cups-files.conf")
        << "ServerRoot " << (base_ / "root").string() << "\nStateDir " << (base_ / "state").string()
        << "\nCacheDir " << (base_ / "cache").string() << "\nServerBin " << serverBin.string()
        << "\nRequestRoot " << (base_ / "spool").string() << "\nTempDir "
        << (base_ / "spool/tmp").string() << "\nAccessLog " << (base_ / "log/access_log").string()
        << "\nErrorLog " << (base_ / "log/error_log").string() << "\nPageLog "
        << (base_ / "log/page_log").string() << "\nPrintcap " << (base_ / "printcap").string()
        << "\nUser lp\nGroup lp\nSystemGroup root\nFileDevice No\n";
    // cupsd stays in the foreground with -f, and ip replaces itself with it, so pid_ is cupsd's
    // own. The destructor's stop and the listing of its children in JobReport rely on that.
    pid_ = fork();
    if (pid_ == 0) {
      int out = open((base_ / "log/cupsd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execlp("ip", "ip", "netns", "exec", ns_.c_str(), "cupsd", "-f", "-c",
             (base_ / "cupsd.conf").c_str(), "-s", (base_ / "cups-files.conf").c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return "fork failed";
    // The text is compared and not the exit status; the reply of a stopped server, "scheduler is
    // not running", does not contain the searched words.
    if (!WaitFor([&] { return Client("lpstat -r").text.find("scheduler is running") != std::string::npos; },
                 20000))
      return "cupsd did not come up:\n" + ReadText(base_ / "log/cupsd.out");
    return {};
  }
  Output Client(const std::string& command) const {
    // CUPS_SERVER sends lpadmin, lp and lpstat to the private server and not to the default one.
    return Shell("ip netns exec " + ns_ + " env CUPS_SERVER=" + server_ + " timeout 60 " + command);
  }
  // The lines about jobs, the end of them.
  std::string JobLog() const {
    std::istringstream lines(ReadText(base_ / "log/error_log"));
    std::string out;
    for (std::string line; std::getline(lines, line);)
      if (line.find("[Job ") != std::string::npos && line.find("envp[") == std::string::npos)
        out += line + "\n";
    return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
  }
  // The job lines, what CUPS says of its jobs, and the programs cupsd runs
  // and where they wait: for a job that never reaches the printer.
  std::string JobReport() const {
    return JobLog() + "\njobs:\n" + Client("lpstat -l -o").text +
           "\nprograms under cupsd:\n" +
           Shell("ps -o pid,etime,stat,wchan:24,args --ppid " + std::to_string(pid_)).text;
  }

 private:
  std::string ns_;
  fs::path base_;
  std::string server_ = "127.0.0.1:16631";
  pid_t pid_ = -1;
};

TEST_F(PrinterAppTest, CupsDriverlessQueuePrintsAPdfThroughIt) {
  sim::Printer& printer = AddSimPrinter("127.0.20.8", 0x08, "MFG:ACME;MDL:PX 800;CMD:PDF,ACMEPL;");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("px", "127.0.20.8", 0x08);
  PrivateCupsd cups(Namespace(), base_ / "cups");
  std::string why = cups.Start();
  ASSERT_TRUE(why.empty()) << why;

  // With -m everywhere CUPS asks the printer application for its abilities while it creates the
  // queue, so the server and its printer have to be up before this.
  Output added = cups.Client("lpadmin -p q -E -v " + PrinterUri("px") + " -m everywhere");
  ASSERT_EQ(added.status, 0) << added.text;
  // CUPS's own test page, a real PDF: CUPS runs it through its PDF filter,
  // which writes a PDF of its own; that PDF reaches the printer once.
  Output submitted = cups.Client("lp -d q /usr/share/cups/data/default-testpage.pdf");
  ASSERT_EQ(submitted.status, 0) << submitted.text;
  // Waits for the printer's side of the job, since CUPS may count a job as done when it has merely
  // been handed to the printer application.
  ASSERT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 1; }, 90000)) << cups.JobReport();
  Bytes firstJob = printer.PrintData();
  std::string printed(firstJob.begin(), firstJob.end());
  EXPECT_EQ(printed.rfind("%PDF-", 0), 0u) << printed.substr(0, 40);
  // The end mark is looked for in the last 64 bytes only, so one earlier in the file does not
  // count. The size test keeps the subtraction from wrapping for a shorter output.
  EXPECT_NE(printed.find("%%EOF", printed.size() > 64 ? printed.size() - 64 : 0), std::string::npos);
  EXPECT_EQ(printer.SessionsStarted(), 1);

  // Sent as it is (-o raw), the PDF arrives byte for byte.
  Bytes document(printed.begin(), printed.end());
  ASSERT_TRUE(WriteFile(base_ / "doc.pdf", document));
  // Empties the list of requests but not the session counts, which is why the second job is
  // expected to bring those to 2 while its data is collected from the list alone.
  printer.ClearRequests();
  Output raw = cups.Client("lp -d q -o raw " + (base_ / "doc.pdf").string());
  ASSERT_EQ(raw.status, 0) << raw.text;
  ASSERT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 2; }, 90000)) << cups.JobReport();
  Bytes second;
  for (const auto& request : printer.Requests(sim::Command::DataWrite))
    second.insert(second.end(), request.payload.begin(), request.payload.end());
  EXPECT_TRUE(second == document) << "the printer got " << second.size() << " bytes of "
                                  << document.size();
  EXPECT_EQ(printer.SessionsStarted(), 2);
}


// ---- Finding printers ------------------------------------------------------------

// The server's host and a printer host on 198.51.100.0/24.
class PrinterAppNetworkTest : public PrinterAppTest {
 protected:
  // Gives the printer a host of its own, so the search has to cross a real subnet. The namespace
  // kept in printerHost_ is where the test starts its simulated printer.
  void BuildNetwork() override {
    int subnet = net_->AddSubnet("198.51.100.1/24");
    ASSERT_GE(subnet, 0) << net_->error();
    printerHost_ = net_->AddPrinterHost(subnet, "198.51.100.10/24");
    ASSERT_FALSE(printerHost_.empty()) << net_->error();
  }
  std::string printerHost_;
};

TEST_F(PrinterAppNetworkTest, PrintersTheSearchFindsAreListedAndAddedByThemselves) {
  sim::Config config;
  config.address = "198.51.100.10";
  config.netnsPath = printerHost_;
  config.mac = {0x02, 0x00, 0x00, 0x14, 0x00, 0x0a};
  config.deviceId = "MFG:ACME;MDL:PX 900;CMD:PDF,URF;";
  sim::Printer printer(config);
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;

  const std::string uri = "wplx://02-00-00-14-00-0a?ip=198.51.100.10";
  // One listing is one broadcast search: on a loaded machine its answer
  // may come after the search's time, so the listing is asked again.
  Output devices;
  EXPECT_TRUE(WaitFor([&] {
    devices = App("devices");
    return devices.status == 0 && devices.text.find(uri) != std::string::npos;
  }, 60000)) << devices.status << "\n" << devices.text;

  // The empty argument leaves out auto-add=no; this server is to find and add the printer without
  // any add command.
  ASSERT_NO_FATAL_FAILURE(StartServer(""));
  // Make and model with underscores for the spaces, then the last three octets of the hardware
  // address: 14-00-0a becomes 14000a.
  const std::string name = "ACME_PX_900_14000a";
  EXPECT_TRUE(WaitFor([&] { return App("printers").text.find(name) != std::string::npos; }, 30000))
      << App("printers").text;
  std::string formats = PrinterAttribute(name, "document-format-supported");
  EXPECT_NE(formats.find("application/pdf"), std::string::npos) << formats;
  EXPECT_NE(formats.find("image/urf"), std::string::npos) << formats;
  EXPECT_EQ(PrinterAttribute(name, "printer-make-and-model"), "ACME PX 900");
}


// ---- The web page ------------------------------------------------------------------

// The printer's page in a real browser: headless Chromium renders it (its
// DOM checked for the printer, its state and its formats) and takes a
// screenshot, kept in the build folder for a person to look at.
TEST_F(PrinterAppTest, PrinterPageInABrowserShowsThePrinterItsStateAndFormats) {
  if (Shell("command -v chromium").status != 0) GTEST_SKIP() << "chromium is not installed";
  AddSimPrinter("127.0.20.9", 0x09, "MFG:ACME;MDL:PX 990;CMD:PDF,JPEG,ACMEPL;");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddPrinter("office", "127.0.20.9", 0x09);

  fs::path profile = base_ / "chromium-profile";
  fs::create_directories(profile);
  // Chromium refuses to run as root inside its sandbox.
  std::string browser = "timeout 60 chromium --headless --disable-gpu --no-first-run "
                        "--disable-background-networking --disable-component-update "
                        "--disable-sync --user-data-dir=" + profile.string() +
                        (geteuid() == 0 ? " --no-sandbox" : "") + " --window-size=1200,900 ";
  const std::string page = "http://localhost:" + std::to_string(kPort) + "/office/";
  Output dom = Client(browser + "--dump-dom " + page);
  EXPECT_NE(dom.text.find("office"), std::string::npos) << dom.text;
  EXPECT_NE(dom.text.find("Idle"), std::string::npos) << dom.text;
  EXPECT_NE(dom.text.find("ACME PX 990"), std::string::npos) << dom.text;
  EXPECT_NE(dom.text.find("Formats passed through unchanged: PDF, JPEG; and raw data."),
            std::string::npos)
      << dom.text;

  fs::path shot = fs::path(WPLX_TEST_OUTPUT_DIR) / "printer-app-page.png";
  std::error_code error;
  // A picture from an earlier run would make the check for the file pass even if the browser took
  // none this time.
  fs::remove(shot, error);
  Output taken = Client(browser + "--screenshot=" + shot.string() + " " + page);
  ASSERT_TRUE(fs::exists(shot)) << taken.text;
  std::string png = ReadText(shot);
  // The sizes checked below end at byte 24: 8 bytes of signature, 4 of length, 4 of type, then 4
  // each for width and height.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto bigEndian = [&](size_t at) {
    // The cast to uint8_t comes first because char may be signed: in 1200, stored as 00 00 04 b0,
    // the byte b0 would otherwise widen to ffffffb0 and spoil the upper bytes.
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
  };
  EXPECT_EQ(bigEndian(16), 1200u);  // IHDR width and height
  EXPECT_EQ(bigEndian(20), 900u);
}

#else

// Keeps a visible, skipped entry in the test results, so a build without the application is not
// mistaken for one whose tests passed.
TEST(PrinterApp, NotBuilt) {
  GTEST_SKIP() << "wplx-printer-app (needs libpappl-dev) or the simulator is not part of this build";
}

#endif  // WPLX_HAVE_PRINTER_APP

}  // namespace
