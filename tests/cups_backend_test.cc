// The wplx CUPS backend end to end: installed with `cmake --install`, run by
// a private cupsd (its own configuration, folders, ServerBin and listening
// address, never the system's CUPS) that the ordinary clients (lpadmin, lp,
// lpstat, cancel, lpinfo, ipptool) talk to, in front of simulated printers.
// Every cupsd runs inside a network namespace of its own, so that nothing
// the backend sends while it looks for a printer leaves the test.
//
// Needs root (cupsd as root, namespaces, Debian's CUPS packages installed
// when missing); skipped elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/byte_pattern.h"
#include "support/test_network.h"
#include "support/shell.h"
#include "support/timing.h"
#include "wplxnet.h"

#if __has_include("sim/printer.h")
#include "sim/printer.h"
#define WPLX_HAVE_SIM 1
#endif

namespace {

using testing_support::Pattern;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

#if defined(WPLX_CUPS_BACKEND_INSTALLED) && defined(WPLX_HAVE_SIM)
#define WPLX_HAVE_BACKEND 1
#endif

// ---- Processes -----------------------------------------------------------------

using Output = testing_support::ShellOutput;
using testing_support::Quote;
using testing_support::ScratchFolder;
using testing_support::ReadText;
using testing_support::Shell;
using testing_support::StopProcess;
using testing_support::WriteFile;

// Conditions here run programs (lpstat, ipptool): checked every 200 ms.
bool WaitFor(const std::function<bool()>& done, int timeoutMs, int stepMs = 200) {
  return testing_support::WaitUntil(done, timeoutMs, stepMs);
}


// ---- Network namespaces ---------------------------------------------------------

// A namespace of the test network, by its /run/netns path.
class Namespace {
 public:
  explicit Namespace(std::string path) : path_(std::move(path)) {}
  std::string name() const { return fs::path(path_).filename(); }
  const std::string& path() const { return path_; }
  // "ip netns exec NAME " in front of a command line.
  std::string Exec(const std::string& command) const {
    return "ip netns exec " + name() + " " + command;
  }
  bool Ip(const std::string& args) const {
    return Shell("ip -n " + name() + " " + args).status == 0;
  }
  // Only processes this test started can live in its namespaces.
  void KillProcesses() const {
    std::istringstream pids(Shell("ip netns pids " + name()).text);
    for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
  }

 private:
  std::string path_;
};

// ---- The private CUPS ----------------------------------------------------------

#ifdef WPLX_HAVE_BACKEND

// Installs Debian's CUPS packages when missing, one test process at a time.
std::string EnsureCupsPackages() {
  Output out = Shell("flock /tmp/wplxnet-cups-packages.lock sh -c " +
                     Quote(". " WPLX_SOURCE_DIR "/scripts/deps.sh && "
                           "need_packages $CUPS_TEST_PACKAGES"));
  return out.status == 0 ? std::string() : out.text;
}

class PrivateCups {
 public:
  // address: IPv4 address of the listener inside ns (port 16631).
  PrivateCups(Namespace ns, std::string address)
      : ns_(std::move(ns)), server_(std::move(address) + ":16631") {}
  ~PrivateCups() { Stop(); }
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // Makes the folders, installs the backend into them, writes the
  // configuration and starts cupsd; empty on success, else what failed.
  std::string Start() {
    char folder[] = "/tmp/wplx-cups-XXXXXX";
    if (mkdtemp(folder) == nullptr) return "mkdtemp failed";
    base_ = folder;
    // cupsd runs the backend as lp, which must reach everything below.
    fs::permissions(base_, fs::perms(0755));

    fs::path dest = base_ / "dest";
    Output installed = Shell("DESTDIR=" + dest.string() + " " WPLX_CMAKE_COMMAND
                             " --install " WPLX_BINARY_DIR);
    if (installed.status != 0) return "cmake --install: " + installed.text;
    backend_ = dest.string() + WPLX_CUPS_BACKEND_INSTALLED;
    serverBin_ = backend_.parent_path().parent_path();

    for (const char* sub : {"root", "state", "cache", "spool/tmp", "log",
                            "daemon", "filter"}) {
      fs::path dir = sub == std::string("daemon") || sub == std::string("filter")
                         ? serverBin_ / sub
                         : base_ / sub;
      fs::create_directories(dir);
    }
    // Stock helpers beside our backend: cups-exec runs every backend,
    // cups-deviced the listings.
    for (const char* helper : {"cups-exec", "cups-deviced", "cups-driverd"})
      fs::create_symlink(fs::path("/usr/lib/cups/daemon") / helper,
                         serverBin_ / "daemon" / helper);
    std::error_code error;
    for (const auto& filter : fs::directory_iterator("/usr/lib/cups/filter", error))
      fs::create_symlink(filter.path(), serverBin_ / "filter" / filter.path().filename());

    std::ofstream(base_ / "cupsd.conf")
        << "LogLevel debug\n"
           "MaxLogSize 0\n"
           "Listen " << server_ << "\n"
           "Browsing Off\n"
           "BrowseLocalProtocols none\n"
           "DefaultAuthType None\n"
           "WebInterface No\n"
           // A job the backend hands back is tried again a second later.
           "JobRetryInterval 1\n"
           "JobRetryLimit 1000\n"
           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
           "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    std::ofstream(base_ / "cups-files.conf")
        << "ServerRoot " << (base_ / "root").string() << "\n"
        << "StateDir " << (base_ / "state").string() << "\n"
        << "CacheDir " << (base_ / "cache").string() << "\n"
        << "ServerBin " << serverBin_.string() << "\n"
        << "RequestRoot " << (base_ / "spool").string() << "\n"
        << "TempDir " << (base_ / "spool/tmp").string() << "\n"
        << "AccessLog " << (base_ / "log/access_log").string() << "\n"
        << "ErrorLog " << (base_ / "log/error_log").string() << "\n"
        << "PageLog " << (base_ / "log/page_log").string() << "\n"
        << "Printcap " << (base_ / "printcap").string() << "\n"
        << "User lp\nGroup lp\nSystemGroup root\nFileDevice No\n";
    std::ofstream(base_ / "job.test")
        << "{\n  OPERATION Get-Job-Attributes\n"
           "  GROUP operation-attributes-tag\n"
           "  ATTR charset attributes-charset utf-8\n"
           "  ATTR naturalLanguage attributes-natural-language en\n"
           "  ATTR uri printer-uri $uri\n"
           "  ATTR integer job-id $job\n"
           "  ATTR name requesting-user-name root\n"
           "  ATTR keyword requested-attributes job-state,job-state-reasons\n"
           "  DISPLAY job-state\n  DISPLAY job-state-reasons\n}\n";
    std::ofstream(base_ / "printer.test")
        << "{\n  OPERATION Get-Printer-Attributes\n"
           "  GROUP operation-attributes-tag\n"
           "  ATTR charset attributes-charset utf-8\n"
           "  ATTR naturalLanguage attributes-natural-language en\n"
           "  ATTR uri printer-uri $uri\n"
           "  ATTR name requesting-user-name root\n"
           "  ATTR keyword requested-attributes printer-state,printer-state-reasons\n"
           "  DISPLAY printer-state\n  DISPLAY printer-state-reasons\n}\n";

    std::vector<std::string> args = {
        "ip", "netns", "exec", ns_.name(), "cupsd", "-f",
        "-c", (base_ / "cupsd.conf").string(), "-s", (base_ / "cups-files.conf").string()};
    std::string log = (base_ / "log/cupsd.out").string();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) return "fork failed";
    bool running = WaitFor(
        [&] { return Client("lpstat -r").text.find("scheduler is running") != std::string::npos; },
        20000);
    if (!running) return "cupsd did not come up:\n" + ReadText(base_ / "log/cupsd.out") +
                         ReadText(base_ / "log/error_log");
    return {};
  }

  void Stop() {
    StopProcess(pid_, 10000);
    pid_ = -1;
    if (!base_.empty()) {
      std::error_code error;
      fs::remove_all(base_, error);
      base_.clear();
    }
  }

  // A CUPS client command line run against this server.
  Output Client(const std::string& command) const {
    return Shell(ns_.Exec("env CUPS_SERVER=" + server_ + " " + command));
  }

  // Adds the raw queue name printing to uri.
  Output AddQueue(const std::string& name, const std::string& uri) const {
    return Client("lpadmin -p " + name + " -v " + Quote(uri) + " -E");
  }

  // Submits file to queue; the job's number, or 0.
  int Submit(const std::string& queue, const fs::path& file, const std::string& title) const {
    Output out = Client("lp -d " + queue + " -t " + Quote(title) + " " + file.string());
    size_t at = out.text.find("request id is " + queue + "-");
    if (out.status != 0 || at == std::string::npos) {
      ADD_FAILURE() << "lp: " << out.text;
      return 0;
    }
    return atoi(out.text.c_str() + at + std::string("request id is ").size() + queue.size() + 1);
  }

  // "pending", "pending-held", "processing", "completed", "canceled", ...
  std::string JobState(const std::string& queue, int job) const {
    Output out = Client("ipptool -c -d job=" + std::to_string(job) + " ipp://" + server_ +
                        "/printers/" + queue + " " + (base_ / "job.test").string());
    std::istringstream lines(out.text);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    return row.substr(0, row.find(','));
  }

  std::string WaitForJobEnd(const std::string& queue, int job, int timeoutMs) const {
    std::string state;
    WaitFor(
        [&] {
          state = JobState(queue, job);
          return state == "completed" || state == "canceled" || state == "aborted";
        },
        timeoutMs, 250);
    return state;
  }

  // printer-state and printer-state-reasons of a queue, as ipptool shows
  // them ("idle,none", "processing,offline-report", "stopped,...").
  std::string PrinterState(const std::string& queue) const {
    Output out = Client("ipptool -c ipp://" + server_ + "/printers/" + queue + " " +
                        (base_ / "printer.test").string());
    std::istringstream lines(out.text);
    std::string header, row;
    std::getline(lines, header);
    std::getline(lines, row);
    return row;
  }

  std::string ErrorLog() const { return ReadText(base_ / "log/error_log"); }
  fs::path FilterDir() const { return serverBin_ / "filter"; }
  // The backend's address cache, where CUPS lets it write.
  fs::path CacheFile() const { return base_ / "cache/wplx-printers.cache"; }
  const fs::path& base() const { return base_; }
  const fs::path& backend() const { return backend_; }

 private:
  Namespace ns_;
  std::string server_;
  fs::path base_;
  fs::path backend_;
  fs::path serverBin_;
  pid_t pid_ = -1;
};

// The lines of the backend's own messages (and CUPS's about the job).
std::string JobLog(const std::string& errorLog) {
  std::istringstream lines(errorLog);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[Job ") != std::string::npos && line.find(" env ") == std::string::npos &&
        line.find("envp[") == std::string::npos && line.find("argv[") == std::string::npos)
      out += line + "\n";
  }
  return out;
}

sim::Config PrinterConfig(const std::string& address, uint8_t macLast,
                          const std::string& netnsPath) {
  sim::Config config;
  config.address = address;
  config.netnsPath = netnsPath;
  config.mac = {0x02, 0x00, 0x00, 0x08, 0x00, macLast};
  config.deviceId = "MFG:ACME;MDL:PX 100;CMD:ACMEPL,ACMEPX;DES:ACME PX 100;";
  // Ready, printing while the data prints, done, ready again.
  config.statusMode = sim::StatusMode::Realistic;
  config.realistic.bytesPerSecond = 20u << 20;
  config.realistic.doneHoldMs = 3000;
  return config;
}

std::string MacText(uint8_t last) {
  char text[32];
  snprintf(text, sizeof(text), "02-00-00-08-00-%02x", last);
  return text;
}

// ---- Fixtures --------------------------------------------------------------------

// One namespace with only its loopback, a private cupsd on 127.0.8.1 and
// room for a simulated printer on another address of 127.0.8.0/24.
class CupsBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: starts a private cupsd and network namespaces";
    WPLX_SKIP_WITHOUT_TEST_NETWORK();
    umask(022);
    std::string missing = EnsureCupsPackages();
    ASSERT_TRUE(missing.empty()) << "CUPS packages could not be installed: " << missing;
    net_ = std::make_unique<wplx::test::TestNetwork>();
    ASSERT_TRUE(net_->ok()) << net_->error();
    host_ = std::make_unique<Namespace>(net_->HostNamespace());
    BuildNetwork();
    if (HasFatalFailure()) return;
    cups_ = std::make_unique<PrivateCups>(*host_, cupsAddress_);
    std::string why = cups_->Start();
    ASSERT_TRUE(why.empty()) << why;
  }
  void TearDown() override {
    if (HasFailure() && cups_) std::cerr << "cupsd job log:\n" << JobLog(cups_->ErrorLog());
    cups_.reset();
    if (net_) {
      for (const std::string& name : net_->namespaces())
        Namespace("/run/netns/" + name).KillProcesses();
    }
    net_.reset();
  }
  // Further namespaces and links, before cupsd starts.
  virtual void BuildNetwork() {}

  std::string cupsAddress_ = "127.0.8.1";
  std::unique_ptr<wplx::test::TestNetwork> net_;
  std::unique_ptr<Namespace> host_;
  std::unique_ptr<PrivateCups> cups_;
};

#endif  // WPLX_HAVE_BACKEND

}  // namespace

#ifdef WPLX_HAVE_BACKEND

// ---- The backend alone -----------------------------------------------------------

// What CUPS would see from a backend run by hand: bad URIs fail the job
// before anything is sent, an empty job needs no printer.
TEST(CupsBackendCommandLine, RefusesWhatItCannotPrint) {
  ScratchFolder folder("/tmp/wplx-cups-cli-XXXXXX");
  ASSERT_TRUE(folder.ok());
  const fs::path base = folder.path();
  fs::path data = base / "job.bin";
  fs::path empty = base / "empty.bin";
  ASSERT_TRUE(WriteFile(data, Pattern(1000, 1)));
  ASSERT_TRUE(WriteFile(empty, {}));
  std::string backend = WPLX_CUPS_BACKEND_BUILT;
  auto run = [&](const std::string& uri, const fs::path& file) {
    return Shell("env CUPS_CACHEDIR=" + base.string() + " DEVICE_URI=" + Quote(uri) + " " +
                 backend + " 7 root title 1 '' " + file.string());
  };

  struct Case {
    const char* uri;
    const char* why;
  } const kBadUris[] = {
      {"wplx://", "no MAC"},
      {"wplx://02-00-00-08-00-0", "short MAC"},
      {"wplx://02:00:00:08:00:02", "colons"},
      {"wplx://02-00-00-08-00-0g", "not hexadecimal"},
      {"wplx://02-00-00-08-00-02?ip=300.1.2.3", "bad address"},
      {"wplx://02-00-00-08-00-02?ip=127.0.8.9&contimeout=soon", "bad timeout"},
      {"wplx://02-00-00-08-00-02x?ip=127.0.8.9", "junk after the MAC"},
      {"socket://127.0.8.9", "other scheme"},
  };
  // A URI that can never work stops the queue (CUPS_BACKEND_STOP) instead
  // of being retried for ever.
  for (const Case& c : kBadUris) {
    Output out = run(c.uri, data);
    EXPECT_EQ(out.status, 4) << c.why << ": " << out.text;
    EXPECT_NE(out.text.find("ERROR: The device URI"), std::string::npos) << c.why << ": " << out.text;
  }

  // Nothing to print: done at once, no printer asked (none is at 127.0.8.9).
  auto started = std::chrono::steady_clock::now();
  Output out = run("wplx://02-00-00-08-00-02/?ip=127.0.8.9", empty);
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  Output usage = Shell(backend + " 1 2 3");
  EXPECT_EQ(usage.status, 1) << usage.text;
  EXPECT_NE(usage.text.find("Usage:"), std::string::npos) << usage.text;
}


// The README's install puts the backend where CUPS looks and says so; a
// scratch prefix gets its own folder, never the system's CUPS.
TEST(CupsBackendCommandLine, InstallPutsTheBackendWhereCupsLooks) {
  ScratchFolder folder("/tmp/wplx-cups-install-XXXXXX");
  ASSERT_TRUE(folder.ok());
  const fs::path base = folder.path();
  std::string install = WPLX_CMAKE_COMMAND " --install " WPLX_BINARY_DIR " --component tools";
  Output scratch = Shell(install + " --prefix " + (base / "scratch").string());
  ASSERT_EQ(scratch.status, 0) << scratch.text;
  EXPECT_TRUE(fs::exists(base / "scratch/lib/cups/backend/wplx")) << scratch.text;
  EXPECT_NE(scratch.text.find("CUPS backend wplx installed into " +
                              (base / "scratch/lib/cups/backend").string()),
            std::string::npos)
      << scratch.text;
  if (!fs::is_directory("/usr/lib/cups/backend"))
    GTEST_SKIP() << "CUPS is not installed here: no CUPS folder to install into";
  Output local = Shell("DESTDIR=" + (base / "dest").string() + " " + install +
                       " --prefix /usr/local");
  ASSERT_EQ(local.status, 0) << local.text;
  EXPECT_TRUE(fs::exists(base / "dest/usr/lib/cups/backend/wplx")) << local.text;
  EXPECT_NE(local.text.find("installed into /usr/lib/cups/backend, where CUPS runs backends from"),
            std::string::npos)
      << local.text;
  struct stat info {};
  ASSERT_EQ(stat((base / "dest/usr/lib/cups/backend/wplx").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Input that would trick a careless backend, run by hand as CUPS would run
// it: nothing may hang, follow a link, or write lines of its own to CUPS.
TEST(CupsBackendCommandLine, HostileInputNeitherHangsNorInjects) {
  ScratchFolder folder("/tmp/wplx-cups-hostile-XXXXXX");
  ASSERT_TRUE(folder.ok());
  const fs::path base = folder.path();
  fs::path empty = base / "empty.bin";
  ASSERT_TRUE(WriteFile(empty, {}));
  std::string backend = WPLX_CUPS_BACKEND_BUILT;
  auto run = [&](const fs::path& cacheDir, const std::string& uri, const std::string& file,
                 const std::string& copies = "1") {
    return Shell("timeout 20 env CUPS_CACHEDIR=" + Quote(cacheDir.string()) + " DEVICE_URI=" +
                 Quote(uri) + " " + backend + " 7 root title " + Quote(copies) + " '' " +
                 Quote(file) + " </dev/null");
  };
  const std::string good = "wplx://02-00-00-08-00-02?ip=127.0.8.9";

  // A line feed in the URI: refused, and no line of CUPS's protocol comes
  // out of it.
  Output injected = run(base, good + "\nSTATE: +media-empty\nATTR: printer-info=x", empty.string());
  EXPECT_EQ(injected.status, 4) << injected.text;
  std::istringstream lines(injected.text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("STATE:", 0), 0u) << injected.text;
    EXPECT_NE(line.rfind("ATTR:", 0), 0u) << injected.text;
  }

  // A FIFO or a symbolic link as the print file: refused at once.
  fs::path fifo = base / "job.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  Output fromFifo = run(base, good, fifo.string());
  EXPECT_EQ(fromFifo.status, 1) << fromFifo.text;
  EXPECT_NE(fromFifo.text.find("not a regular file"), std::string::npos) << fromFifo.text;
  fs::create_symlink(empty, base / "job.link");
  Output fromLink = run(base, good, (base / "job.link").string());
  EXPECT_EQ(fromLink.status, 1) << fromLink.text;
  EXPECT_NE(fromLink.text.find("symbolic link"), std::string::npos) << fromLink.text;

  // A FIFO, a link or a dangling link as the cache file: a warning, no
  // hang, and nothing written through the link.
  fs::path target = base / "elsewhere.txt";
  ASSERT_TRUE(WriteFile(target, {'k', 'e', 'e', 'p'}));
  struct CacheCase {
    const char* name;
    std::function<void(const fs::path&)> make;
  } const kCaches[] = {
      {"fifo", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(base / "missing", p); }},
  };
  for (const CacheCase& c : kCaches) {
    fs::path dir = base / (std::string("cache-") + c.name);
    fs::create_directories(dir);
    c.make(dir / "wplx-printers.cache");
    Output out = run(dir, good, empty.string());
    EXPECT_EQ(out.status, 0) << c.name << ": " << out.text;
    EXPECT_NE(out.text.find("WARNING: "), std::string::npos) << c.name << ": " << out.text;
  }
  EXPECT_EQ(ReadText(target), "keep");
  EXPECT_FALSE(fs::exists(base / "missing"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  // Copies beyond any sensible count are bounded and said so.
  Output copies = run(base, good, empty.string(), "99999999999");
  EXPECT_EQ(copies.status, 0) << copies.text;
  EXPECT_NE(copies.text.find("at most 9999"), std::string::npos) << copies.text;
  Output unknown = run(base, "wplx://02-00-00-08-00-02?ip=127.0.8.9&contimout=5", empty.string());
  EXPECT_EQ(unknown.status, 0) << unknown.text;
  EXPECT_NE(unknown.text.find("WARNING: unknown parameter \"contimout\""), std::string::npos)
      << unknown.text;
}

// A cache file made by a root run takes its folder's group and mode, so that
// cupsd's lp user can update it; one it cannot write is said at warning level.
TEST(CupsBackendCommandLine, CacheFileTakesItsFoldersGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: changes file owners";
  ScratchFolder folder("/tmp/wplx-cups-owner-XXXXXX");
  ASSERT_TRUE(folder.ok());
  const fs::path base = folder.path();
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  fs::path cacheDir = base / "cache";
  fs::create_directories(cacheDir);
  // As /var/cache/cups: root's, group lp, group-writable.
  Output lp = Shell("getent group lp | cut -d: -f3");
  gid_t lpGroup = static_cast<gid_t>(atoi(lp.text.c_str()));
  ASSERT_GT(lpGroup, 0u) << lp.text;
  ASSERT_EQ(chown(cacheDir.c_str(), 0, lpGroup), 0);
  ASSERT_EQ(chmod(cacheDir.c_str(), 0770), 0);
  fs::path empty = base / "empty.bin";
  ASSERT_TRUE(WriteFile(empty, {}));
  ASSERT_EQ(chmod(empty.c_str(), 0644), 0);
  std::string backend = WPLX_CUPS_BACKEND_BUILT;
  std::string command = "env CUPS_CACHEDIR=" + cacheDir.string() +
                        " DEVICE_URI=wplx://02-00-00-08-00-02?ip=127.0.8.9 " + backend +
                        " 7 root title 1 '' " + empty.string();
  Output asRoot = Shell("umask 077; " + command);
  ASSERT_EQ(asRoot.status, 0) << asRoot.text;
  struct stat info {};
  ASSERT_EQ(stat((cacheDir / "wplx-printers.cache").c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, lpGroup);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  // The lp user can now use it without a word.
  Output asLp = Shell("setpriv --reuid=lp --regid=lp --clear-groups " + command);
  EXPECT_EQ(asLp.status, 0) << asLp.text;
  EXPECT_EQ(asLp.text.find("WARNING"), std::string::npos) << asLp.text;
  // A file lp cannot write is a warning, not a DEBUG line.
  ASSERT_EQ(chmod((cacheDir / "wplx-printers.cache").c_str(), 0640), 0);
  Output readOnly = Shell("setpriv --reuid=lp --regid=lp --clear-groups " + command);
  EXPECT_EQ(readOnly.status, 0) << readOnly.text;
  EXPECT_NE(readOnly.text.find("WARNING: The address cache"), std::string::npos) << readOnly.text;
}

// The printer took the session start but its reply was lost. The start is
// sent again as a repeat (its start count 1 tells the printer so), and the
// job prints once; when no start is ever answered, the backend ends the
// session it may have started before it hands the job back.
TEST(CupsBackendCommandLine, ASessionStartThatMayHaveReachedThePrinterIsEnded) {
  ScratchFolder folder("/tmp/wplx-cups-start-XXXXXX");
  ASSERT_TRUE(folder.ok());
  const fs::path base = folder.path();
  Bytes file = Pattern(100000, 40);
  ASSERT_TRUE(WriteFile(base / "job.bin", file));
  auto run = [&](const std::string& uri) {
    return Shell("timeout 120 env CUPS_CACHEDIR=" + base.string() + " DEVICE_URI=" + Quote(uri) +
                 " " + WPLX_CUPS_BACKEND_BUILT + " 7 root title 1 '' " +
                 (base / "job.bin").string());
  };
  {
    sim::Printer printer(PrinterConfig("127.0.8.40", 0x40, ""));
    printer.On("SessionStart").Once(sim::Reply().NoReply());
    std::string why;
    ASSERT_TRUE(printer.Start(&why)) << why;
    Output out = run("wplx://" + MacText(0x40) + "?ip=127.0.8.40");
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_TRUE(printer.PrintData() == file);
    auto starts = printer.Requests(sim::Command::SessionStart);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].payload[3], 1) << "the second start is not counted as a repeat";
    EXPECT_FALSE(printer.SessionActive());
    EXPECT_GE(printer.SessionsEnded(), 1);
  }
  {
    sim::Printer printer(PrinterConfig("127.0.8.41", 0x41, ""));
    printer.On("SessionStart").Always(sim::Reply().NoReply());
    std::string why;
    ASSERT_TRUE(printer.Start(&why)) << why;
    Output out = run("wplx://" + MacText(0x41) + "?ip=127.0.8.41&contimeout=5");
    EXPECT_EQ(out.status, 6) << out.text;
    EXPECT_GE(printer.SessionsStarted(), 1);
    EXPECT_GE(printer.SessionsEnded(), 1) << out.text;
    EXPECT_FALSE(printer.SessionActive()) << out.text;
    EXPECT_EQ(printer.PrintedBytes(), 0u);
  }
}

// ---- Printing through cupsd ------------------------------------------------------

TEST_F(CupsBackendTest, PrintsAJobExactlyOnceThroughPartialAcceptance) {
  sim::Printer printer(PrinterConfig("127.0.8.2", 0x02, host_->path()));
  // The first pieces are taken only in part: the rest must follow, once.
  printer.On("DataWrite").Times(3, sim::Reply().AcceptOnly(1000));
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;

  ASSERT_EQ(cups_->AddQueue("q", "wplx://" + MacText(0x02) + "?ip=127.0.8.2").status, 0);
  Bytes file = Pattern(3u << 20, 2);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  int job = cups_->Submit("q", cups_->base() / "job.bin", "Résumé Q3");
  ASSERT_GT(job, 0);

  EXPECT_EQ(cups_->WaitForJobEnd("q", job, 60000), "completed");
  Bytes printed = printer.PrintData();
  EXPECT_TRUE(printed == file) << "the printer got " << printed.size() << " bytes of "
                               << file.size();
  EXPECT_EQ(printer.SessionsStarted(), 1);
  EXPECT_EQ(printer.SessionsEnded(), 1);
  EXPECT_FALSE(printer.SessionActive());

  auto writes = printer.Requests(sim::Command::DataWrite);
  ASSERT_GE(writes.size(), 4u);
  // After each partly taken piece the next request starts at the first byte
  // the printer did not take: nothing is skipped and nothing taken is sent
  // again.
  for (size_t i = 1; i <= 3; ++i) {
    size_t from = 1000 * i;
    ASSERT_LE(from + writes[i].payload.size(), file.size()) << i;
    EXPECT_TRUE(std::equal(writes[i].payload.begin(), writes[i].payload.end(),
                           file.begin() + static_cast<std::ptrdiff_t>(from)))
        << "request " << i << " does not start at byte " << from;
  }

  auto start = printer.LastSessionStart();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->text1, "root");
  EXPECT_EQ(start->text2, "Résumé Q3");
  EXPECT_EQ(start->text3, "CUPS job " + std::to_string(job));
}

TEST_F(CupsBackendTest, JobForAPrinterThatIsDownWaitsAndPrintsOnceItIsUp) {
  ASSERT_EQ(cups_->AddQueue("q", "wplx://" + MacText(0x03) + "?ip=127.0.8.3&contimeout=1")
                .status,
            0);
  Bytes file = Pattern(1u << 20, 3);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  int job = cups_->Submit("q", cups_->base() / "job.bin", "waits");
  ASSERT_GT(job, 0);

  // The backend gives the job back; CUPS keeps it and tries again later.
  EXPECT_TRUE(WaitFor([&] { return cups_->JobState("q", job) == "pending-held"; }, 30000))
      << "job state " << cups_->JobState("q", job);
  EXPECT_NE(cups_->ErrorLog().find("is not responding"), std::string::npos);

  sim::Printer printer(PrinterConfig("127.0.8.3", 0x03, host_->path()));
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;
  EXPECT_EQ(cups_->WaitForJobEnd("q", job, 60000), "completed");
  Bytes printed = printer.PrintData();
  EXPECT_TRUE(printed == file) << "the printer got " << printed.size() << " bytes of "
                               << file.size();
  EXPECT_EQ(printer.SessionsStarted(), 1);
  EXPECT_EQ(printer.SessionsEnded(), 1);
}

// The stream breaks in the middle of the job: that session is ended and the
// job sent again from its start on a new one, every byte once there.
TEST_F(CupsBackendTest, JobCutOffMidwayIsSentAgainOnAFreshSession) {
  sim::Printer printer(PrinterConfig("127.0.8.5", 0x05, host_->path()));
  printer.On("DataWrite").Times(4, sim::Reply()).Once(sim::Reply().ResetStream());
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;

  ASSERT_EQ(cups_->AddQueue("q", "wplx://" + MacText(0x05) + "?ip=127.0.8.5").status, 0);
  // More than four pieces of the write loop (1 MiB at most each).
  Bytes file = Pattern(6u << 20, 6);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  auto submitted = std::chrono::steady_clock::now();
  int job = cups_->Submit("q", cups_->base() / "job.bin", "cut off");
  ASSERT_GT(job, 0);
  // The backend notices the reset stream at once and ends that session,
  // not at its write limit of a minute.
  ASSERT_TRUE(printer.WaitForRequests(sim::Command::DataWrite, 5, 30000));
  auto reset = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return printer.SessionsEnded() >= 1; }, 30000));
  EXPECT_LT(std::chrono::steady_clock::now() - reset, std::chrono::seconds(5));
  EXPECT_EQ(cups_->WaitForJobEnd("q", job, 60000), "completed");
  // The rest is cupsd's: it looks at held jobs about every 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - submitted, std::chrono::seconds(30));
  // Said with the library's reason, not guessed.
  EXPECT_NE(cups_->ErrorLog().find(std::string("The printer connection was lost (") +
                                   XPRN_ReasonText(XPRN_REASON_CONNECTION_LOST) + ")"),
            std::string::npos)
      << JobLog(cups_->ErrorLog());

  EXPECT_EQ(printer.SessionsStarted(), 2);
  EXPECT_EQ(printer.SessionsEnded(), 2);
  // What the second session received, in order.
  Bytes second;
  int sessions = 0;
  for (const auto& request : printer.Requests()) {
    if (request.command == sim::Command::SessionStart) ++sessions;
    if (request.command == sim::Command::DataWrite && sessions == 2)
      second.insert(second.end(), request.payload.begin(), request.payload.end());
  }
  EXPECT_TRUE(second == file) << "the second session got " << second.size() << " bytes of "
                              << file.size();
}

TEST_F(CupsBackendTest, CancelStopsTheJobAndEndsThePrintersSession) {
  sim::Printer printer(PrinterConfig("127.0.8.4", 0x04, host_->path()));
  // A slow printer: the job is still sending when it is cancelled.
  printer.On("DataWrite").Always(sim::Reply().Delay(150));
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;

  ASSERT_EQ(cups_->AddQueue("q", "wplx://" + MacText(0x04) + "?ip=127.0.8.4").status, 0);
  Bytes file = Pattern(4u << 20, 4);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  int job = cups_->Submit("q", cups_->base() / "job.bin", "cancelled");
  ASSERT_GT(job, 0);
  ASSERT_TRUE(printer.WaitForPrintedBytes(64 * 1024, 30000));

  Output cancelled = cups_->Client("cancel q-" + std::to_string(job));
  ASSERT_EQ(cancelled.status, 0) << cancelled.text;
  EXPECT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 1; }, 20000));
  EXPECT_FALSE(printer.SessionActive());
  EXPECT_EQ(cups_->WaitForJobEnd("q", job, 20000), "canceled");
  EXPECT_LT(printer.PrintedBytes(), file.size());
  EXPECT_EQ(printer.SessionsStarted(), 1);
}

TEST_F(CupsBackendTest, CancelWhileWaitingForAPrinterThatIsNotReadyEndsItsSession) {
  sim::Config config = PrinterConfig("127.0.8.6", 0x06, host_->path());
  config.statusMode = sim::StatusMode::Fixed;
  config.statusText = "DBS:NO;DOC:6;PID:1,01;";  // busy with paper handling
  sim::Printer printer(config);
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;

  ASSERT_EQ(cups_->AddQueue("q", "wplx://" + MacText(0x06) + "?ip=127.0.8.6").status, 0);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", Pattern(64 * 1024, 7)));
  int job = cups_->Submit("q", cups_->base() / "job.bin", "not ready");
  ASSERT_GT(job, 0);
  // In session, asking for the status again and again.
  ASSERT_TRUE(printer.WaitForRequests(sim::Command::DataRead, 3, 20000));
  EXPECT_TRUE(printer.SessionActive());

  Output cancelled = cups_->Client("cancel q-" + std::to_string(job));
  ASSERT_EQ(cancelled.status, 0) << cancelled.text;
  EXPECT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 1; }, 20000));
  EXPECT_EQ(cups_->WaitForJobEnd("q", job, 20000), "canceled");
  EXPECT_EQ(printer.PrintedBytes(), 0u);
}


// A URI that can never work stops the queue with a clear message, instead
// of a job that CUPS retries for ever.
TEST_F(CupsBackendTest, ABadUriStopsTheQueueWithItsReason) {
  ASSERT_EQ(cups_->AddQueue("q", "wplx://02-00-00-08-00-zz?ip=127.0.8.9").status, 0);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", Pattern(1000, 8)));
  int job = cups_->Submit("q", cups_->base() / "job.bin", "bad uri");
  ASSERT_GT(job, 0);
  EXPECT_TRUE(WaitFor([&] { return cups_->PrinterState("q").rfind("stopped", 0) == 0; }, 30000))
      << cups_->PrinterState("q");
  EXPECT_NE(cups_->ErrorLog().find("cannot work: the host part must be the printer"),
            std::string::npos);
  // The job waits for the corrected queue; it was neither printed nor lost.
  EXPECT_EQ(cups_->JobState("q", job), "pending");
}

// A printer that answers but is not ready is reported as such, not as
// unreachable; the reason goes once it is ready and the job prints.
TEST_F(CupsBackendTest, APrinterThatIsNotReadyIsReportedAsNotReady) {
  sim::Config config = PrinterConfig("127.0.8.10", 0x10, host_->path());
  config.statusMode = sim::StatusMode::Fixed;
  config.statusText = "DBS:NO;DOC:6;PID:1,01;";
  sim::Printer printer(config);
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;
  ASSERT_EQ(cups_->AddQueue("q", "wplx://" + MacText(0x10) + "?ip=127.0.8.10&contimeout=120")
                .status, 0);
  Bytes file = Pattern(200000, 10);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  int job = cups_->Submit("q", cups_->base() / "job.bin", "not ready");
  ASSERT_GT(job, 0);
  std::string state;
  EXPECT_TRUE(WaitFor([&] {
    state = cups_->PrinterState("q");
    return state.find("other-warning") != std::string::npos;
  }, 40000)) << state;
  EXPECT_EQ(state.find("offline-report"), std::string::npos) << state;
  EXPECT_NE(cups_->ErrorLog().find("The printer is not ready"), std::string::npos);

  // Ready, and reporting each job as done at once.
  printer.SetStatusText("DBS:NO;PID:1,00;DOC:1,2,NO;DSC:NO;");
  EXPECT_EQ(cups_->WaitForJobEnd("q", job, 60000), "completed");
  EXPECT_TRUE(printer.PrintData() == file);
  EXPECT_EQ(cups_->PrinterState("q").find("other-warning"), std::string::npos)
      << cups_->PrinterState("q");
}

// While nothing answers the queue shows offline-report; once the printer is
// back the reason is cleared and the job prints.
TEST_F(CupsBackendTest, AnUnreachablePrinterIsReportedOfflineWhileItIsAway) {
  ASSERT_EQ(cups_->AddQueue("q", "wplx://" + MacText(0x11) + "?ip=127.0.8.11&contimeout=120")
                .status, 0);
  Bytes file = Pattern(200000, 11);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  int job = cups_->Submit("q", cups_->base() / "job.bin", "unreachable");
  ASSERT_GT(job, 0);
  std::string state;
  EXPECT_TRUE(WaitFor([&] {
    state = cups_->PrinterState("q");
    return state.find("offline-report") != std::string::npos;
  }, 40000)) << state;
  // Still inside the same run of the backend: reported while it waits.
  EXPECT_EQ(cups_->JobState("q", job), "processing");

  sim::Printer printer(PrinterConfig("127.0.8.11", 0x11, host_->path()));
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;
  EXPECT_EQ(cups_->WaitForJobEnd("q", job, 90000), "completed");
  EXPECT_TRUE(printer.PrintData() == file);
  EXPECT_EQ(cups_->PrinterState("q").find("offline-report"), std::string::npos)
      << cups_->PrinterState("q");
}

// A class's job on a printer that does not answer moves on to the class's
// next printer within seconds, instead of waiting out contimeout there.
TEST_F(CupsBackendTest, AClassFailsOverToItsNextPrinter) {
  sim::Printer printer(PrinterConfig("127.0.8.13", 0x13, host_->path()));
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;
  ASSERT_EQ(cups_->AddQueue("qdown", "wplx://" + MacText(0x12) + "?ip=127.0.8.12").status, 0);
  ASSERT_EQ(cups_->AddQueue("qup", "wplx://" + MacText(0x13) + "?ip=127.0.8.13").status, 0);
  ASSERT_EQ(cups_->Client("lpadmin -p qdown -c cls").status, 0);
  ASSERT_EQ(cups_->Client("lpadmin -p qup -c cls").status, 0);
  ASSERT_EQ(cups_->Client("cupsenable cls").status, 0);
  ASSERT_EQ(cups_->Client("cupsaccept cls").status, 0);
  // Only the unreachable printer takes the job at first.
  ASSERT_EQ(cups_->Client("cupsdisable qup").status, 0);

  Bytes file = Pattern(200000, 13);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  auto submitted = std::chrono::steady_clock::now();
  int job = cups_->Submit("cls", cups_->base() / "job.bin", "class");
  ASSERT_GT(job, 0);
  ASSERT_TRUE(WaitFor([&] {
    return cups_->ErrorLog().find("Looking for printer " + MacText(0x12)) != std::string::npos;
  }, 30000));
  ASSERT_EQ(cups_->Client("cupsenable qup").status, 0);

  EXPECT_EQ(cups_->WaitForJobEnd("cls", job, 120000), "completed");
  // contimeout is 300 s: only the failover ends this soon.
  EXPECT_LT(std::chrono::steady_clock::now() - submitted, std::chrono::seconds(120));
  EXPECT_NE(cups_->ErrorLog().find("next printer in the class"), std::string::npos);
  EXPECT_TRUE(printer.PrintData() == file);
  EXPECT_EQ(printer.SessionsStarted(), 1);
}

#ifdef WPLX_CUPS_SIDE_CHANNEL_FILTER
// A filter asks for the device ID over CUPS's side channel (the test filter
// writes the answer into the job): the backend answers with the printer's.
TEST_F(CupsBackendTest, AnswersTheDeviceIdOverTheSideChannel) {
  sim::Printer printer(PrinterConfig("127.0.8.14", 0x14, host_->path()));
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;
  fs::path filter = cups_->FilterDir() / "wplx-test-side-channel";
  fs::copy_file(WPLX_CUPS_SIDE_CHANNEL_FILTER, filter);
  fs::permissions(filter, fs::perms(0755));
  std::ofstream(cups_->base() / "sc.ppd")
      << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
         "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"WPLXSC.PPD\"\n"
         "*Manufacturer: \"ACME\"\n*Product: \"(PX 100)\"\n*ModelName: \"ACME PX 100\"\n"
         "*NickName: \"ACME PX 100 side channel test\"\n*ShortNickName: \"ACME PX 100\"\n"
         "*PSVersion: \"(3010.000) 0\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n"
         "*FileSystem: False\n*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n"
         "*cupsVersion: 2.4\n*cupsFilter2: \"text/plain application/vnd.cups-raw 0 "
         "wplx-test-side-channel\"\n"
         "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n"
         "*PageSize A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageSize\n"
         "*DefaultImageableArea: A4\n*ImageableArea A4: \"0 0 595 842\"\n"
         "*DefaultPaperDimension: A4\n*PaperDimension A4: \"595 842\"\n";
  Output added = cups_->Client("lpadmin -p q -v " +
                               Quote("wplx://" + MacText(0x14) + "?ip=127.0.8.14") + " -P " +
                               (cups_->base() / "sc.ppd").string() + " -E");
  ASSERT_EQ(added.status, 0) << added.text;
  std::ofstream(cups_->base() / "job.txt") << "side channel text\n";
  Output sent = cups_->Client("lp -d q -o document-format=text/plain " +
                              (cups_->base() / "job.txt").string());
  ASSERT_EQ(sent.status, 0) << sent.text;
  ASSERT_TRUE(WaitFor([&] { return printer.SessionsEnded() == 1; }, 60000));
  Bytes printed = printer.PrintData();
  std::string text(printed.begin(), printed.end());
  EXPECT_EQ(text, "DEVICE-ID 1 " + PrinterConfig("127.0.8.14", 0x14, "").deviceId +
                      "\nside channel text\n");
}
#endif

// ---- On a network of namespaces --------------------------------------------------

// cupsd's host and two printer hosts on 203.0.113.0/24, joined by a bridge in
// the host's namespace. Printer a is at .10, printer b at .20.
class CupsBackendNetworkTest : public CupsBackendTest {
 protected:
  void BuildNetwork() override {
    cupsAddress_ = "127.0.8.33";
    int subnet = net_->AddSubnet("203.0.113.1/24");
    ASSERT_GE(subnet, 0) << net_->error();
    std::string a = net_->AddPrinterHost(subnet, "203.0.113.10/24");
    std::string b = net_->AddPrinterHost(subnet, "203.0.113.20/24");
    ASSERT_TRUE(!a.empty() && !b.empty()) << net_->error();
    hostA_ = std::make_unique<Namespace>(a);
    hostB_ = std::make_unique<Namespace>(b);
  }

  // lpinfo -v, inside cupsd's namespace.
  Output ListDevices(const std::string& flags) const {
    return cups_->Client("lpinfo --timeout 20 " + flags + " -v");
  }

  std::unique_ptr<Namespace> hostA_;
  std::unique_ptr<Namespace> hostB_;
};

TEST_F(CupsBackendNetworkTest, LpinfoListsThePrintersWithTheirIdentity) {
  sim::Config configA = PrinterConfig("203.0.113.10", 0x0a, hostA_->path());
  sim::Config configB = PrinterConfig("203.0.113.20", 0x14, hostB_->path());
  configB.deviceId = "MFG:Globex;MDL:Globex LaserBeam 9;CMD:GLXPL;";
  sim::Printer printerA(configA);
  sim::Printer printerB(configB);
  std::string why;
  ASSERT_TRUE(printerA.Start(&why)) << why;
  ASSERT_TRUE(printerB.Start(&why)) << why;

  auto started = std::chrono::steady_clock::now();
  Output listed = ListDevices("-l");
  // cups-deviced gives a backend 15 s; the listing must end well inside it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  ASSERT_EQ(listed.status, 0) << listed.text;
  const std::string uriA = "wplx://" + MacText(0x0a) + "?ip=203.0.113.10";
  const std::string uriB = "wplx://" + MacText(0x14) + "?ip=203.0.113.20";
  EXPECT_NE(listed.text.find("uri = " + uriA), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find("uri = " + uriB), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find("make-and-model = ACME PX 100"), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find("make-and-model = Globex LaserBeam 9"), std::string::npos)
      << listed.text;
  EXPECT_NE(listed.text.find("device-id = MFG:Globex;MDL:Globex LaserBeam 9;CMD:GLXPL;"),
            std::string::npos)
      << listed.text;
  EXPECT_NE(listed.text.find("class = network"), std::string::npos) << listed.text;

  // The search recorded both in the backend's cache, where CUPS lets it write.
  std::string cache = ReadText(cups_->CacheFile());
  EXPECT_NE(cache.find("IPADDR_CACHE " + MacText(0x0a) + " 203.0.113.10 "), std::string::npos);
  EXPECT_NE(cache.find("IPADDR_CACHE " + MacText(0x14) + " 203.0.113.20 "), std::string::npos);
}

// Two listings at once (two lpinfo -v, or a listing while a job looks up its
// printer) each list every printer.
TEST_F(CupsBackendNetworkTest, TwoListingsAtOnceBothListEveryPrinter) {
  sim::Printer printerA(PrinterConfig("203.0.113.10", 0x0a, hostA_->path()));
  sim::Printer printerB(PrinterConfig("203.0.113.20", 0x14, hostB_->path()));
  std::string why;
  ASSERT_TRUE(printerA.Start(&why)) << why;
  ASSERT_TRUE(printerB.Start(&why)) << why;
  Output first, second;
  std::thread other([&] { second = ListDevices(""); });
  first = ListDevices("");
  other.join();
  for (const Output* listed : {&first, &second}) {
    EXPECT_EQ(listed->status, 0) << listed->text;
    EXPECT_NE(listed->text.find("wplx://" + MacText(0x0a) + "?ip=203.0.113.10"), std::string::npos)
        << listed->text;
    EXPECT_NE(listed->text.find("wplx://" + MacText(0x14) + "?ip=203.0.113.20"), std::string::npos)
        << listed->text;
  }
}

// The queue keeps the URI lpinfo gave; the printer then moves to another
// address and a different printer takes its old one. The job still reaches
// it through its MAC, and nothing goes to the printer at the old address.
TEST_F(CupsBackendNetworkTest, PrinterThatMovedIsStillPrintedToThroughItsMac) {
  auto printerA = std::make_unique<sim::Printer>(
      PrinterConfig("203.0.113.10", 0x0a, hostA_->path()));
  auto printerB = std::make_unique<sim::Printer>(
      PrinterConfig("203.0.113.20", 0x14, hostB_->path()));
  std::string why;
  ASSERT_TRUE(printerA->Start(&why)) << why;
  ASSERT_TRUE(printerB->Start(&why)) << why;

  const std::string uriB = "wplx://" + MacText(0x14) + "?ip=203.0.113.20";
  Output listed = ListDevices("");
  ASSERT_NE(listed.text.find("network " + uriB), std::string::npos) << listed.text;
  ASSERT_EQ(cups_->AddQueue("qb", uriB).status, 0);

  // b moves to .21; a answers on .20 as well.
  printerB.reset();
  ASSERT_TRUE(hostB_->Ip("addr del 203.0.113.20/24 dev eth0") &&
              hostB_->Ip("addr add 203.0.113.21/24 broadcast + dev eth0"));
  ASSERT_TRUE(hostA_->Ip("addr add 203.0.113.20/24 broadcast + dev eth0"));
  // As after a while: the host no longer remembers b's old link address.
  ASSERT_TRUE(host_->Ip("neigh flush all"));
  printerB = std::make_unique<sim::Printer>(
      PrinterConfig("203.0.113.21", 0x14, hostB_->path()));
  ASSERT_TRUE(printerB->Start(&why)) << why;

  Bytes file = Pattern(1u << 20, 5);
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", file));
  int job = cups_->Submit("qb", cups_->base() / "job.bin", "moved");
  ASSERT_GT(job, 0);
  EXPECT_EQ(cups_->WaitForJobEnd("qb", job, 60000), "completed");
  Bytes printed = printerB->PrintData();
  EXPECT_TRUE(printed == file) << "b got " << printed.size() << " bytes of " << file.size();
  EXPECT_EQ(printerB->SessionsStarted(), 1);
  // a was asked at the old address, and its other MAC kept the job away.
  bool askedAtOldAddress = false;
  for (const auto& request : printerA->Requests(sim::Command::GetNicInfo))
    askedAtOldAddress |= !request.broadcast && request.destination == "203.0.113.20";
  EXPECT_TRUE(askedAtOldAddress);
  EXPECT_EQ(printerA->SessionsStarted(), 0);
  EXPECT_EQ(printerA->PrintedBytes(), 0u);
  // The lookup recorded where b is now.
  EXPECT_NE(ReadText(cups_->CacheFile()).find("IPADDR_CACHE " + MacText(0x14) + " 203.0.113.21 "),
            std::string::npos);

  // The next job goes straight to the new address: the old one costs no
  // further question.
  printerA->ClearRequests();
  int next = cups_->Submit("qb", cups_->base() / "job.bin", "moved again");
  ASSERT_GT(next, 0);
  EXPECT_EQ(cups_->WaitForJobEnd("qb", next, 60000), "completed");
  EXPECT_EQ(printerB->SessionsStarted(), 2);
  for (const auto& request : printerA->Requests())
    EXPECT_TRUE(request.broadcast) << "a was asked at " << request.destination;
}

// contimeout bounds the whole search for a printer that is nowhere, the
// network lookup (a broadcast and a scan of the subnet, 20 s on its own)
// included.
TEST_F(CupsBackendNetworkTest, ContimeoutBoundsASlowLookup) {
  ASSERT_TRUE(WriteFile(cups_->base() / "job.bin", Pattern(1000, 77)));
  auto started = std::chrono::steady_clock::now();
  Output out = Shell(host_->Exec("env CUPS_CACHEDIR=" + (cups_->base() / "cache").string() +
                                 " DEVICE_URI='wplx://" + MacText(0x77) +
                                 "?ip=203.0.113.77&contimeout=3' " + cups_->backend().string() +
                                 " 7 root title 1 '' " + (cups_->base() / "job.bin").string()));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.status, 6) << out.text;
  EXPECT_NE(out.text.find("STATE: +offline-report"), std::string::npos) << out.text;
  EXPECT_LT(took, std::chrono::seconds(12)) << out.text;
}

#else

TEST(CupsBackend, NotBuilt) {
  GTEST_SKIP() << "the CUPS backend (tools/cups) or the simulator is not part of this build";
}

#endif  // WPLX_HAVE_BACKEND
