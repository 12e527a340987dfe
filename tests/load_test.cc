// The library under load and under faults of its surroundings: a thousand
// links at once, long runs of openings and sessions, a print job of a
// gigabyte, many processes on one address cache file, and a cache file on
// a full or read-only file system. Printers: 127.0.11.1 to 127.0.11.9.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/link.h"
#include "discovery/address_cache.h"
#include "sim/printer.h"
#include "support/process_usage.h"
#include "wplxnet.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WPLX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WPLX_UNDER_SANITIZER 1
#endif
#endif

namespace {

using testing_support::OpenDescriptorCount;
using testing_support::PeakResidentKiB;
using testing_support::ResetPeakResident;
using testing_support::ResidentKiB;
using testing_support::RunInChild;

constexpr int32_t kAttempts = 3;
constexpr uint32_t kTimeoutMs = 3000;

std::string Address(int host) { return "127.0.11." + std::to_string(host); }

#ifdef WPLX_UNDER_SANITIZER
// The sanitizers keep freed memory aside for a while and run far slower;
// leaks are their own checker's business there.
constexpr bool kMeasureMemory = false;
constexpr uint64_t kJobBytes = 256ull << 20;
#else
constexpr bool kMeasureMemory = true;
constexpr uint64_t kJobBytes = 1ull << 30;
#endif

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::unique_ptr<sim::Printer> StartPrinter(int host, sim::Config config = {}) {
  config.address = Address(host);
  auto printer = std::make_unique<sim::Printer>(std::move(config));
  std::string why;
  EXPECT_TRUE(printer->Start(&why)) << why;
  return printer;
}

// ---- Many links, many cycles -------------------------------------------------

// A thousand links open at the same time, spread over four printers, each
// running identity, session and stream commands. Their descriptors go well
// above 1024, where a select()-based wait would break.
TEST(Load, ThousandLinksAtOnceAllCompleteTheirCommands) {
  constexpr int kLinks = 1000;
  constexpr int kPrinters = 4;
  ASSERT_GE(testing_support::RaiseDescriptorLimit(8192), 4 * kLinks) << "cannot raise RLIMIT_NOFILE";
  const int descriptorsBefore = OpenDescriptorCount();
  {
    // A printer keeps one session; with the session value 0 its replies
    // suit every link, so that all of them can hold a session at once.
    sim::Config config;
    config.sessionValue = 0;
    std::vector<std::unique_ptr<sim::Printer>> printers;
    for (int p = 0; p < kPrinters; ++p) printers.push_back(StartPrinter(1 + p, config));
    std::vector<PrinterLink*> links(kLinks, nullptr);
    int highest = -1;
    for (int i = 0; i < kLinks; ++i) {
      ASSERT_EQ(XPRN_Init(&links[i]), 0);
      ASSERT_EQ(XPRN_Open(links[i], Address(1 + i % kPrinters).c_str()), 0);
      highest = std::max(highest, links[i]->datagramSocket.Get());
    }
    // One thread per printer, each driving its share of the links: every
    // link holds both of its sockets open at the peak.
    std::atomic<int> failures{0};
    auto drive = [&](int printer, int step) {
      for (int i = printer; i < kLinks; i += kPrinters) {
        PrinterLink* link = links[i];
        char name[64];
        uint32_t value = 0;
        if (step == 0) {
          if (XPRN_GetModelName(link, name, sizeof name, kAttempts, kTimeoutMs) != 0 ||
              XPRN_SessionStart(link, "load", "test", "job", kAttempts, kTimeoutMs) != 0)
            ++failures;
        } else if (XPRN_GetTimeout(link, &value, kAttempts, kTimeoutMs) != 0 || value != 60 ||
                   XPRN_SessionEnd(link, kAttempts, kTimeoutMs) != 0) {
          ++failures;
        }
      }
    };
    for (int step = 0; step < 2; ++step) {
      std::vector<std::thread> threads;
      for (int p = 0; p < kPrinters; ++p) threads.emplace_back(drive, p, step);
      for (std::thread& t : threads) t.join();
      if (step == 0) {
        for (PrinterLink* link : links) highest = std::max(highest, link->streamSocket.Get());
        EXPECT_GE(OpenDescriptorCount(), descriptorsBefore + 2 * kLinks);
      }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(highest, 2 * kLinks) << "the descriptors never went above 1024";
    int sessions = 0;
    for (auto& printer : printers) sessions += printer->SessionsEnded();
    EXPECT_EQ(sessions, kLinks);
    for (PrinterLink*& link : links) {
      EXPECT_EQ(XPRN_Close(link), 0);
      EXPECT_EQ(XPRN_Terminate(&link), 0);
    }
    RecordProperty("highest_descriptor", highest);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

// Every open link has a port of its own. The datagram sockets carry
// SO_REUSEADDR, and the kernel may give such a socket, when its first send
// binds it, a port that another such socket holds: the replies of one link
// would then reach the other.
TEST(Load, OpenLinksNeverShareADatagramPort) {
  constexpr int kLinks = 3000;
  ASSERT_GE(testing_support::RaiseDescriptorLimit(8192), kLinks + 100) << "cannot raise RLIMIT_NOFILE";
  std::vector<PrinterLink*> links(kLinks, nullptr);
  std::map<uint16_t, int> owners;
  int shared = 0;
  for (int i = 0; i < kLinks; ++i) {
    ASSERT_EQ(XPRN_Init(&links[i]), 0);
    ASSERT_EQ(XPRN_Open(links[i], Address(8).c_str()), 0);
    // A send binds the socket if nothing did before; nobody listens there.
    uint8_t byte = 0;
    ASSERT_EQ(::sendto(links[i]->datagramSocket.Get(), &byte, 1, 0,
                       reinterpret_cast<const sockaddr*>(&links[i]->peer), sizeof links[i]->peer),
              1);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(links[i]->datagramSocket.Get(), reinterpret_cast<sockaddr*>(&local), &size), 0);
    if (!owners.emplace(ntohs(local.sin_port), i).second) ++shared;
  }
  EXPECT_EQ(shared, 0) << shared << " links share their port with another";
  for (PrinterLink*& link : links) {
    XPRN_Close(link);
    XPRN_Terminate(&link);
  }
}

// Resident size after a warm-up against the size at the end: a leak of a
// few bytes per cycle shows over tens of thousands of cycles.
// The printer runs in this process and closes its end of a stream on its
// own thread, a moment after the link has closed its end: counts are taken
// once it holds no connection.
class GrowthWatch {
 public:
  explicit GrowthWatch(const sim::Printer& printer) : printer_(printer) {}
  void Start() {
    Settle();
    descriptors_ = OpenDescriptorCount();
    resident_ = ResidentKiB();
  }
  void Check(const char* what, int64_t slackKiB) const {
    Settle();
    EXPECT_EQ(OpenDescriptorCount(), descriptors_) << what << ": descriptors grew";
    if (kMeasureMemory) {
      EXPECT_LT(ResidentKiB() - resident_, slackKiB) << what << ": memory grew";
    }
  }

 private:
  void Settle() const {
    for (int waited = 0; printer_.OpenConnections() > 0 && waited < 5000; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const sim::Printer& printer_;
  int descriptors_ = 0;
  int64_t resident_ = 0;
};

TEST(Load, TensOfThousandsOfOpenAndCloseCyclesHoldNothing) {
  constexpr int kCycles = 30000;
  auto printer = StartPrinter(5);
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  GrowthWatch watch(*printer);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCycles; ++i) {
    if (i == 1000) watch.Start();
    ASSERT_EQ(XPRN_Open(link, Address(5).c_str()), 0) << "cycle " << i;
    // Now and then a command, so that the cycle is not only socket()/close().
    if (i % 500 == 0) {
      ASSERT_EQ(XPRN_CheckVersion(link, kAttempts, kTimeoutMs), 0) << "cycle " << i;
    }
    ASSERT_EQ(XPRN_Close(link), 0);
  }
  watch.Check("open and close", 1024);
  // Links themselves come and go too.
  for (int i = 0; i < kCycles; ++i) {
    PrinterLink* fresh = nullptr;
    ASSERT_EQ(XPRN_Init(&fresh), 0);
    ASSERT_EQ(XPRN_Open(fresh, Address(5).c_str()), 0);
    ASSERT_EQ(XPRN_Close(fresh), 0);
    ASSERT_EQ(XPRN_Terminate(&fresh), 0);
  }
  watch.Check("init and terminate", 1024);
  EXPECT_EQ(XPRN_Terminate(&link), 0);
  RecordProperty("seconds", std::to_string(SecondsSince(start)));
}

TEST(Load, ThousandsOfSessionCyclesHoldNothing) {
  constexpr int kCycles = 3000;
  sim::Config config;
  config.sink = sim::SinkKind::Discard;
  config.keepRequests = false;
  auto printer = StartPrinter(6, config);
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  ASSERT_EQ(XPRN_Open(link, Address(6).c_str()), 0);
  GrowthWatch watch(*printer);
  uint8_t data[512] = {};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCycles; ++i) {
    if (i == 300) watch.Start();
    ASSERT_EQ(XPRN_SessionStart(link, "cycle", "user", "job", kAttempts, kTimeoutMs), 0) << "cycle " << i;
    uint32_t accepted = 0;
    ASSERT_EQ(XPRN_DataWrite(link, data, sizeof data, &accepted, kAttempts, kTimeoutMs), 0);
    char status[512];
    uint32_t length = 0;
    ASSERT_EQ(XPRN_DataRead(link, status, &length, sizeof status, kAttempts, kTimeoutMs), 0);
    ASSERT_EQ(XPRN_SessionEnd(link, kAttempts, kTimeoutMs), 0) << "cycle " << i;
  }
  // The printer keeps only its latest request, so what grows is ours.
  watch.Check("sessions", 4096);
  EXPECT_EQ(printer->SessionsEnded(), kCycles);
  EXPECT_EQ(printer->PrintedBytes(), uint64_t{kCycles} * sizeof data);
  XPRN_Close(link);
  XPRN_Terminate(&link);
  RecordProperty("seconds", std::to_string(SecondsSince(start)));
}

// ---- A print job of a gigabyte ----------------------------------------------

TEST(Load, GigabytePrintJobRunsInFlatMemory) {
  constexpr int32_t kChunk = 1 << 20;
  sim::Config config;
  config.sink = sim::SinkKind::Discard;
  config.keepRequests = false;
  auto printer = StartPrinter(7, config);
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  ASSERT_EQ(XPRN_Open(link, Address(7).c_str()), 0);
  ASSERT_EQ(XPRN_SessionStart(link, "big", "user", "job", kAttempts, kTimeoutMs), 0);
  std::vector<uint8_t> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131);
  // A first chunk, so that the buffers of both sides exist before the
  // measure starts.
  uint32_t accepted = 0;
  ASSERT_EQ(XPRN_DataWrite(link, chunk.data(), kChunk, &accepted, kAttempts, kTimeoutMs), 0);
  bool peakResettable = ResetPeakResident();
  const int64_t peakBefore = PeakResidentKiB();
  auto start = std::chrono::steady_clock::now();
  uint64_t sent = kChunk;
  while (sent < kJobBytes) {
    accepted = 0;
    int32_t r = XPRN_DataWrite(link, chunk.data(), kChunk, &accepted, kAttempts, kTimeoutMs);
    ASSERT_EQ(r, 0) << "after " << sent << " bytes";
    ASSERT_EQ(accepted, static_cast<uint32_t>(kChunk));
    sent += kChunk;
  }
  double seconds = SecondsSince(start);
  EXPECT_EQ(XPRN_SessionEnd(link, kAttempts, kTimeoutMs), 0);
  EXPECT_EQ(printer->PrintedBytes(), sent);
  const int64_t growth = PeakResidentKiB() - peakBefore;
  if (kMeasureMemory && peakResettable) {
    // Both ends of the stream live in this process: the library's request
    // buffer and the printer's receive buffer, one chunk each, come and go.
    EXPECT_LT(growth, 16 * 1024) << "peak grew by " << growth << " KiB";
  }
  RecordProperty("bytes", std::to_string(sent));
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("peak_growth_kib", std::to_string(growth));
  std::printf("print job: %llu MiB in %.1f s (%.0f MiB/s), peak resident grew by %lld KiB\n",
              static_cast<unsigned long long>(sent >> 20), seconds, (sent >> 20) / seconds,
              static_cast<long long>(growth));
  XPRN_Close(link);
  XPRN_Terminate(&link);
}

// ---- The address cache file under contention and faults ---------------------

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/wplx-load-XXXXXX";
    if (::mkdtemp(path) != nullptr) path_ = path;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string Mac(int process, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "02-00-00-%02x-%02x-%02x", process, n >> 8, n & 0xFF);
  return text;
}

// The entries of a cache file, after checking that every line is one
// 576-byte entry: MAC text to IPv4 texts, in file order.
std::string ParseEntries(const std::string& bytes, std::multimap<std::string, std::string>* entries) {
  if (bytes.size() % wplx::kCacheLineSize != 0) return "size " + std::to_string(bytes.size());
  for (size_t at = 0; at < bytes.size(); at += wplx::kCacheLineSize) {
    std::string line = bytes.substr(at, wplx::kCacheLineSize);
    if (line.back() != '\n' || line.find('\n') != line.size() - 1) return "a broken line at " + std::to_string(at);
    std::istringstream fields(line);
    std::string keyword, mac, ip, method;
    fields >> keyword >> mac >> ip >> method;
    if (keyword != "IPADDR_CACHE" || method.empty()) return "not an entry at " + std::to_string(at);
    entries->emplace(mac, ip);
  }
  return "";
}

// Several processes update one file at the same moment. The lock is taken
// without waiting, so each retries while another holds it. The test holds
// the lock itself when the processes start and lets go only once every one
// of them has found it taken, so that all of them meet it whatever the
// scheduler does. In the end the file is well formed and holds every MAC
// once: the own ones of each process with that process's address, the
// shared ones with the address of whichever wrote last.
TEST(Load, ProcessesUpdatingOneCacheFileLeaveEveryEntryOnce) {
  constexpr int kProcesses = 8;
  constexpr int kOwn = 40;
  constexpr int kShared = 5;
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.Path() + "/cache";
  ASSERT_TRUE(WriteAll(path, ""));
  wplx::Descriptor held(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.IsOpen());
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  int go[2];
  int met[2];  // one byte from each process when it first finds the lock taken
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(met), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::close(met[0]);
      char byte;
      (void)!::read(go[0], &byte, 1);  // all start when the pipe closes
      long retries = 0;
      std::string ip = "10.0." + std::to_string(p) + ".1";
      auto update = [&](const std::string& mac) {
        // Bounded in time, not in tries: the test's own hold may last.
        for (auto start = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - start < std::chrono::seconds(60);) {
          if (wplx::UpdateAddressCache(path.c_str(), mac.c_str(), ip.c_str(), "UNICAST") == 0) return true;
          if (retries++ == 0) (void)!::write(met[1], "m", 1);
          sched_yield();
        }
        return false;
      };
      for (int n = 0; n < kOwn; ++n) {
        if (!update(Mac(p + 1, n))) ::_exit(2);
        if (n % (kOwn / kShared) == 0 && !update(Mac(0, n / (kOwn / kShared)))) ::_exit(3);
      }
      // The exit status says how often the lock was found taken (capped).
      ::_exit(retries > 0 ? 1 : 0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(met[1]);
  // Every process has met the lock once kProcesses bytes came; a read of
  // 0 means all have ended without, and the count below shows it.
  char byte;
  for (int n = 0; n < kProcesses && ::read(met[0], &byte, 1) == 1; ++n) {
  }
  ::close(met[0]);
  ::flock(held.Get(), LOCK_UN);
  held.Reset();
  int contended = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), 1) << "a process could not store its entries";
    contended += WEXITSTATUS(status);
  }
  std::multimap<std::string, std::string> entries;
  std::string bytes = ReadAll(path);
  ASSERT_EQ(ParseEntries(bytes, &entries), "");
  EXPECT_EQ(entries.size(), size_t{kProcesses * kOwn + kShared});
  for (int p = 0; p < kProcesses; ++p) {
    for (int n = 0; n < kOwn; ++n) {
      ASSERT_EQ(entries.count(Mac(p + 1, n)), 1u) << Mac(p + 1, n);
      EXPECT_EQ(entries.find(Mac(p + 1, n))->second, "10.0." + std::to_string(p) + ".1");
    }
  }
  for (int n = 0; n < kShared; ++n) EXPECT_EQ(entries.count(Mac(0, n)), 1u) << Mac(0, n);
  // Every process's lookups see the same file.
  char mac[64] = {};
  char ip[64] = {};
  std::snprintf(mac, sizeof mac, "%s", Mac(kProcesses, kOwn - 1).c_str());
  EXPECT_EQ(wplx::ReadAddressCache(path.c_str(), mac, ip, -1), 0);
  EXPECT_EQ(contended, kProcesses) << "processes that met the lock";
}

// A file system that is root's to shape: a private mount namespace in a
// child process, so that nothing mounted here is seen outside it.
std::string InPrivateMounts(const std::function<std::string()>& body) {
  return RunInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("SKIP unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("SKIP private mounts: ") + std::strerror(errno);
    return body();
  });
}

constexpr const char* kFirstEntries[] = {"02-00-00-00-00-01", "02-00-00-00-00-02"};

std::string SeedCache(const std::string& path) {
  if (!WriteAll(path, "")) return "cannot create " + path;
  for (const char* mac : kFirstEntries) {
    if (wplx::UpdateAddressCache(path.c_str(), mac, "192.0.2.1", "BROADCAST") != 0)
      return std::string("cannot seed ") + mac;
  }
  return "";
}

#define CHILD_EXPECT(condition)                                              \
  do {                                                                       \
    if (!(condition)) return std::string("line ") + std::to_string(__LINE__) + ": " #condition; \
  } while (0)

// A file system that takes no more data, and one that takes none at all:
// lookups work, an update that needs room is refused and leaves the file as
// it was, and a rewrite in place works where the file may still be written.
// (Writes that fail under a file size limit: address_cache_test.cc.)
struct RefusingFileSystem {
  const char* name;
  // Shapes the seeded file system at dir; an answer beginning "SKIP" skips.
  std::string (*shape)(const std::string& dir, const std::string& path);
  int32_t rewriteInPlace;  // the result of rewriting an entry's address
};

std::string FillFileSystem(const std::string& dir, const std::string& path) {
  // A line that is no entry pads the file to a whole page, so that a new
  // entry needs a page of its own.
  std::string padded = ReadAll(path);
  padded += std::string(4095 - padded.size(), '#') + "\n";
  CHILD_EXPECT(WriteAll(path, padded));
  // Fill what is left.
  int filler = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  CHILD_EXPECT(filler >= 0);
  char block[4096] = {};
  while (::write(filler, block, sizeof block) > 0) {
  }
  while (::write(filler, block, 1) > 0) {
  }
  ::close(filler);
  return "";
}

std::string RemountReadOnly(const std::string& dir, const std::string& /*path*/) {
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return std::string("SKIP remount read-only: ") + std::strerror(errno);
  return "";
}

void PrintTo(const RefusingFileSystem& c, std::ostream* out) { *out << c.name; }

class CacheFileOn : public testing::TestWithParam<RefusingFileSystem> {};

TEST_P(CacheFileOn, RefusingFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const RefusingFileSystem& c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string result = InPrivateMounts([&]() -> std::string {
    if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("SKIP mount tmpfs: ") + std::strerror(errno);
    std::string path = dir.Path() + "/cache";
    std::string seeded = SeedCache(path);
    if (!seeded.empty()) return seeded;
    std::string shaped = c.shape(dir.Path(), path);
    if (!shaped.empty()) return shaped;
    std::string before = ReadAll(path);
    char mac[64] = {};
    char ip[64] = {};
    std::snprintf(mac, sizeof mac, "%s", kFirstEntries[1]);
    CHILD_EXPECT(wplx::ReadAddressCache(path.c_str(), mac, ip, -1) == 0);
    CHILD_EXPECT(std::string(ip) == "192.0.2.1");
    CHILD_EXPECT(wplx::UpdateAddressCache(path.c_str(), "02-00-00-00-00-09", "192.0.2.9", "UNICAST") == 1);
    CHILD_EXPECT(ReadAll(path) == before);
    CHILD_EXPECT(wplx::UpdateAddressCache(path.c_str(), kFirstEntries[1], "192.0.2.99", "UNICAST") ==
                 c.rewriteInPlace);
    std::memset(ip, 0, sizeof ip);
    CHILD_EXPECT(wplx::ReadAddressCache(path.c_str(), mac, ip, -1) == 0);
    CHILD_EXPECT(std::string(ip) == (c.rewriteInPlace == 0 ? "192.0.2.99" : "192.0.2.1"));
    CHILD_EXPECT(ReadAll(path).size() == before.size());
    return "";
  });
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(
    Load, CacheFileOn,
    testing::Values(RefusingFileSystem{"Full", &FillFileSystem, 0},
                    RefusingFileSystem{"ReadOnly", &RemountReadOnly, 1}),
    [](const testing::TestParamInfo<RefusingFileSystem>& info) { return std::string(info.param.name); });

}  // namespace
