// Separate links on separate threads, each against a simulated printer of
// its own, at the same time. Every thread checks that what it gets back is
// its own printer's (a shared result buffer would mix them up); the whole
// test runs under ThreadSanitizer in the sanitizer build. Printers:
// 127.0.11.100 and up. Worker threads report through strings, so that only
// the main thread talks to the test framework.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/link.h"
#include "discovery/address_cache.h"
#include "services/identity.h"
#include "sim/printer.h"
#include "wplxnet.h"

namespace {

constexpr int kThreads = 6;
constexpr int32_t kAttempts = 3;
constexpr uint32_t kTimeoutMs = 5000;

std::string Address(int thread) { return "127.0.11." + std::to_string(100 + thread); }
std::string Model(int thread) { return "PX " + std::to_string(100 + thread); }

// Collects the first few complaints of one thread.
class Complaints {
 public:
  void Add(const std::string& text) {
    if (texts_.size() < 5) texts_.push_back(text);
    // Counted even when the text is not kept, so that Summary can tell how many it leaves out:
    // seven complaints give five lines and "and 2 more".
    ++count_;
  }
  // Hands ok back unchanged, so a caller can record a failure and branch on it in one expression.
  bool Check(bool ok, const std::string& text) {
    if (!ok) Add(text);
    return ok;
  }
  std::string Summary() const {
    std::string out;
    for (const std::string& t : texts_) out += "  " + t + "\n";
    if (count_ > texts_.size()) out += "  and " + std::to_string(count_ - texts_.size()) + " more\n";
    return out;
  }
  bool Empty() const { return count_ == 0; }

 private:
  std::vector<std::string> texts_;
  size_t count_ = 0;
};

sim::Config PrinterFor(int thread) {
  sim::Config config;
  config.address = Address(thread);
  // The last byte is the thread index, which RunJobs expects back in hex: thread 11 must report
  // 02-00-00-00-11-0b.
  config.mac = {0x02, 0x00, 0x00, 0x00, 0x11, static_cast<uint8_t>(thread)};
  // Odd threads list IVEC among their command sets and even ones do not; RunJobs relies on this
  // when it expects command type 0 for odd and 1 for even.
  config.deviceId = "MFG:ACME;MDL:" + Model(thread) + ";CMD:ACMEPL," + (thread % 2 ? "IVEC" : "ACMEPX") +
                    ";DES:ACME " + Model(thread) + ";";
  config.sessionValue = static_cast<uint16_t>(0x2000 + thread);
  // The data itself is not kept, so the test can check only the printer's counts of bytes and
  // sessions at the end.
  config.sink = sim::SinkKind::Discard;
  config.keepRequests = false;
  return config;
}

// One whole job after another on the thread's own link: identity, a
// session with texts of its own, data, status, timeout, end.
void RunJobs(int thread, int jobs, Complaints* out) {
  PrinterLink* link = nullptr;
  if (!out->Check(XPRN_Init(&link) == 0, "init")) return;
  const std::string address = Address(thread);
  char expectedMac[32];
  std::snprintf(expectedMac, sizeof expectedMac, "02-00-00-00-11-%02x", thread);
  std::vector<uint8_t> data(4096, static_cast<uint8_t>(thread));
  for (int job = 0; job < jobs; ++job) {
    const std::string tag = "thread " + std::to_string(thread) + " job " + std::to_string(job) + ": ";
    // Leaves the loop rather than the function, so that XPRN_Terminate below still releases the
    // link.
    if (!out->Check(XPRN_Open(link, address.c_str()) == 0, tag + "open")) break;
    out->Check(XPRN_CheckVersion(link, kAttempts, kTimeoutMs) == 0, tag + "version");
    char name[64];
    if (out->Check(XPRN_GetModelName(link, name, sizeof name, kAttempts, kTimeoutMs) == 0, tag + "model name"))
      out->Check(name == "ACME " + Model(thread), tag + "model name " + name);
    // FindDeviceIdField straight on a record of this thread's own: the
    // answer must not be another thread's.
    std::string record = std::string("\0\0", 2) + "MDL:" + Model(thread) + ";";
    // The record begins with two zero bytes, built with an explicit length of 2 because a string
    // made from the bare literal would end at the first NUL.
    const char* field = wplx::FindDeviceIdField(reinterpret_cast<const uint8_t*>(record.data()),
                                                static_cast<uint32_t>(record.size()), "MDL:", -1);
    out->Check(field != nullptr && Model(thread) == field, tag + "field search");
    char mac[32], ip[32];
    if (out->Check(XPRN_GetNICInfo(link, mac, sizeof mac, ip, sizeof ip, kAttempts, kTimeoutMs) == 0, tag + "nic")) {
      out->Check(std::strcmp(mac, expectedMac) == 0, tag + "mac " + mac);
      out->Check(address == ip, tag + "ip " + ip);
    }
    const std::string text1 = "host " + std::to_string(thread);
    const std::string text2 = "user " + std::to_string(job);
    // Thread 3, job 7 sends "host 3", "user 7" and "job 3007". With fewer than 1000 jobs a thread,
    // the third text belongs to one job of one thread.
    const std::string text3 = "job " + std::to_string(thread * 1000 + job);
    if (!out->Check(XPRN_SessionStart(link, text1.c_str(), text2.c_str(), text3.c_str(), kAttempts, kTimeoutMs) == 0,
                    tag + "session start")) {
      // The continue skips the close at the end of the loop, so the link is closed here before the
      // next job opens it again.
      XPRN_Close(link);
      continue;
    }
    int32_t n1 = 0, n2 = 0;
    char t1[64], t2[64], t3[256];
    if (out->Check(XPRN_GetSessionInfo(link, &n1, &n2, t1, sizeof t1, t2, sizeof t2, t3, sizeof t3, kAttempts,
                                       kTimeoutMs) == 0,
                   tag + "session info")) {
      out->Check(text1 == t1 && text2 == t2 && text3 == t3,
                 tag + "session texts " + t1 + "|" + t2 + "|" + t3);
    }
    // Thread 3, job 7 sets 137. The value differs from the one the job before it set, so an old
    // value read back is noticed.
    const uint32_t timeout = static_cast<uint32_t>(100 + thread * 10 + job);
    out->Check(XPRN_SetTimeout(link, timeout, kAttempts, kTimeoutMs) == 0, tag + "set timeout");
    uint32_t value = 0;
    if (out->Check(XPRN_GetTimeout(link, &value, kAttempts, kTimeoutMs) == 0, tag + "get timeout"))
      out->Check(value == timeout, tag + "timeout " + std::to_string(value));
    for (int i = 0; i < 8; ++i) {
      // A partial take is a complaint too: the byte total checked after the threads end counts on
      // eight full pieces a job.
      uint32_t accepted = 0;
      out->Check(XPRN_DataWrite(link, data.data(), static_cast<int32_t>(data.size()), &accepted, kAttempts,
                                kTimeoutMs) == 0 &&
                     accepted == data.size(),
                 tag + "data write");
    }
    out->Check(XPRN_CheckPrint(link, kAttempts, kTimeoutMs) == 0, tag + "check print");
    out->Check(XPRN_SessionEnd(link, kAttempts, kTimeoutMs) == 0, tag + "session end");
    int32_t commandType = -1;
    if (out->Check(XPRN_GetCommandType(link, &commandType, kAttempts, kTimeoutMs) == 0, tag + "command type"))
      out->Check(commandType == (thread % 2 ? 0 : 1), tag + "command type " + std::to_string(commandType));
    out->Check(XPRN_Close(link) == 0, tag + "close");
  }
  XPRN_Terminate(&link);
}

TEST(Threads, SeparateLinksOnSeparateThreadsEachGetTheirOwnAnswers) {
  constexpr int kJobs = 25;
  std::vector<std::unique_ptr<sim::Printer>> printers;
  for (int t = 0; t < kThreads; ++t) {
    printers.push_back(std::make_unique<sim::Printer>(PrinterFor(t)));
    std::string why;
    ASSERT_TRUE(printers.back()->Start(&why)) << why;
  }
  // Sized before the threads start and not resized after, so the pointers they hold stay valid.
  // Each thread writes to its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<Complaints> complaints(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(RunJobs, t, kJobs, &complaints[t]);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(complaints[t].Empty()) << "thread " << t << ":\n" << complaints[t].Summary();
    EXPECT_EQ(printers[t]->SessionsEnded(), kJobs);
    // With 25 jobs of 8 pieces of 4096 bytes, each printer must have counted 819200 bytes.
    EXPECT_EQ(printers[t]->PrintedBytes(), uint64_t{kJobs} * 8 * 4096);
  }
}

// Links created and released on many threads at once take distinct serial
// numbers.
TEST(Threads, LinksCreatedOnManyThreadsTakeDistinctSerials) {
  constexpr int kPerThread = 500;
  std::vector<std::vector<int32_t>> serials(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &serials] {
      for (int i = 0; i < kPerThread; ++i) {
        PrinterLink* link = nullptr;
        // A failed init is not reported here; it shows later as a total below 6 * 500 = 3000.
        if (XPRN_Init(&link) != 0) continue;
        serials[t].push_back(link->serial);
        XPRN_Terminate(&link);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int32_t> all;
  size_t total = 0;
  for (const auto& list : serials) {
    total += list.size();
    // The set keeps one of each serial, so its size equals the total only when no two links had
    // the same number.
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(total, size_t{kThreads} * kPerThread);
  EXPECT_EQ(all.size(), total) << "two links took the same serial";
}

// XPRN_Abort from another thread stops a link that waits on a printer that
// never answers, at its next pass, while the other threads' links go on.
TEST(Threads, AbortFromAnotherThreadStopsOnlyThatLink) {
  sim::Config silentConfig = PrinterFor(10);
  sim::Printer silent(silentConfig);
  std::string why;
  ASSERT_TRUE(silent.Start(&why)) << why;
  // Set before the waiting thread starts, so that its first request already goes unanswered.
  silent.On(sim::Command::GetDeviceID).Always(sim::Reply().Drop());
  sim::Printer busy(PrinterFor(11));
  ASSERT_TRUE(busy.Start(&why)) << why;

  PrinterLink* waiting = nullptr;
  ASSERT_EQ(XPRN_Init(&waiting), 0);
  ASSERT_EQ(XPRN_Open(waiting, Address(10).c_str()), 0);
  std::atomic<int32_t> waitResult{-1};
  std::atomic<int64_t> waitedMs{0};
  std::thread waiter([&] {
    auto start = std::chrono::steady_clock::now();
    char name[64];
    // One attempt with a limit of 20 s: a return within the 5 s checked below cannot be this limit
    // running out.
    waitResult = XPRN_GetModelName(waiting, name, sizeof name, 1, 20000);
    waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count();
  });
  Complaints busyComplaints;
  std::thread worker(RunJobs, 11, 3, &busyComplaints);
  // Once the request has reached the printer the call is under way, so the abort meets a link that
  // is waiting and not one that has yet to ask.
  ASSERT_TRUE(silent.WaitForRequests(sim::Command::GetDeviceID, 1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(XPRN_Abort(waiting), 0);
  waiter.join();
  worker.join();
  // The result starts at -1, so 1 also shows that the call returned and stored its value.
  EXPECT_EQ(waitResult.load(), 1);
  EXPECT_LT(waitedMs.load(), 5000);
  EXPECT_TRUE(busyComplaints.Empty()) << busyComplaints.Summary();
  XPRN_Close(waiting);
  XPRN_Terminate(&waiting);
}

// Threads of one process updating one cache file exclude each other through
// the lock just as processes do: every entry ends up in the file once.
TEST(Threads, ThreadsUpdatingOneCacheFileLeaveEveryEntryOnce) {
  char dir[] = "/tmp/wplx-threads-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/cache";
  // The test starts from an empty file, so the entries counted at the end are the ones these
  // threads wrote.
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  constexpr int kPerThread = 30;
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        char mac[32];
        // Thread and round together make each MAC unique: thread 5, round 29 writes
        // 02-00-00-00-05-1d.
        std::snprintf(mac, sizeof mac, "02-00-00-00-%02x-%02x", t, i);
        bool stored = false;
        for (int tries = 0; tries < 100000 && !stored; ++tries) {
          // A nonzero result may only mean that another thread holds the lock, so the update is
          // tried again; an entry counts as lost after 100000 tries without success.
          stored = wplx::UpdateAddressCache(path.c_str(), mac, "10.1.1.1", "UNICAST") == 0;
          if (!stored) std::this_thread::yield();
        }
        if (!stored) ++lost;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      char mac[64] = {};
      char ip[64] = {};
      std::snprintf(mac, sizeof mac, "02-00-00-00-%02x-%02x", t, i);
      EXPECT_EQ(wplx::ReadAddressCache(path.c_str(), mac, ip, -1), 0) << mac;
    }
  }
  char mac[64] = {};
  char ip[64] = {};
  // Six threads with 30 entries each make 180, so position 179 must exist and position 180 must
  // not. With every MAC found above, no entry can be there twice.
  EXPECT_EQ(wplx::ReadAddressCache(path.c_str(), mac, ip, kThreads * kPerThread - 1), 0);
  std::memset(mac, 0, sizeof mac);  // the lookup wrote the entry's MAC text into it
  EXPECT_EQ(wplx::ReadAddressCache(path.c_str(), mac, ip, kThreads * kPerThread), 1) << "an entry twice";
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
