// The address cache file at sizes a long-lived host reaches: listings of
// many entries, a rewrite near the start of a huge file, the growth bound,
// and a file that another process holds locked.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/link.h"
#include "discovery/address_cache.h"
#include "support/process_usage.h"
#include "wplxnet.h"

namespace {

namespace fs = std::filesystem;

// The line as the file format defines it, built independently of the code.
std::string Entry(const std::string& mac, const std::string& ip,
                  const std::string& method = "BROADCAST") {
  std::string line = "IPADDR_CACHE " + mac + " " + ip + " " + method;
  line.resize(575, ' ');
  return line + "\n";
}

std::string MacFor(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "02-00-00-%02x-%02x-%02x", (n >> 16) & 0xff,
                (n >> 8) & 0xff, n & 0xff);
  return text;
}
std::string IpFor(int n) {
  return "10." + std::to_string((n >> 16) & 0xff) + "." +
         std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
}

std::string Text(const uint8_t* bytes, bool mac) {
  char text[32];
  if (mac) {
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
  } else {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1],
                  bytes[2], bytes[3]);
  }
  return text;
}

class CacheAtScale : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wplx-scale-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "cache").string();
    ASSERT_EQ(XPRN_Init(&link_), 0);
  }
  void TearDown() override {
    XPRN_Terminate(&link_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  fs::path dir_;
  std::string path_;
  PrinterLink* link_ = nullptr;
};

// 10 000 entries among lines of every kind the reading rules name. What a
// listing must give follows from the rules alone: the entries in file
// order, and as many as the capacity lets in.
TEST_F(CacheAtScale, ListingOfTenThousandEntriesGivesThemInFileOrder) {
  constexpr int kEntries = 10000;
  std::string content;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int n = 0; n < kEntries; ++n) {
    const std::string mac = MacFor(n);
    const std::string ip = IpFor(n);
    switch (n % 5) {
      case 0: content += Entry(mac, ip); break;
      case 1: content += "IPADDR_CACHE " + mac + " " + ip + " UNICAST\r\n"; break;
      case 2: content += "IPADDR_CACHE   " + mac + "  " + ip + "\n"; break;
      case 3: content += "IPAD\tDR_CACHE " + mac + " " + ip + " UNICAST\n"; break;
      default: content += Entry(mac, ip, "UNICAST"); break;
    }
    expected.emplace_back(mac, ip);
    // Lines that are no entries, and take no number.
    if (n % 7 == 0) content += "# a note\n\n";
    if (n % 11 == 0) content += " " + Entry(MacFor(n + 1000000), "10.255.0.1");
    if (n % 13 == 0) content += "IPADDR_CACHE\t" + MacFor(n) + "\t10.255.0.2\n";
  }
  content += "IPADDR_CACHE 02-00-00-ff-ff-ff 10.255.0.3 UNICAST";  // never ended
  Write(content);

  for (int32_t capacity : {kEntries + 5, 4321}) {
    SCOPED_TRACE(capacity);
    std::vector<PrinterAddress> array(static_cast<size_t>(capacity));
    int32_t count = 0;
    ASSERT_EQ(XPRN_SearchPrintersEx(link_, array.data(), path_.c_str(), capacity,
                                    &count, 3, 1, 60000),
              0);
    const int32_t wanted = capacity < kEntries ? capacity : kEntries;
    ASSERT_EQ(count, wanted);
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(Text(array[i].mac, true), expected[i].first) << i;
      ASSERT_EQ(Text(array[i].ipv4, false), expected[i].second) << i;
    }
    int32_t percent = -1;
    XPRN_GetSearchProgress(link_, &percent);
    EXPECT_EQ(percent, 100);
  }

  // The lookup by number agrees, entry by entry, where sampled.
  for (int n = 0; n < kEntries; n += 97) {
    char mac[64] = {};
    char ip[64] = {};
    ASSERT_EQ(wplx::ReadAddressCache(path_.c_str(), mac, ip, n), 0);
    EXPECT_EQ(mac, expected[n].first);
    EXPECT_EQ(ip, expected[n].second);
  }
}

// An entry whose MAC text does not scan ends the listing with a failure;
// the entries before it are counted.
TEST_F(CacheAtScale, ListingStopsAtAnEntryThatDoesNotScan) {
  std::string content;
  for (int n = 0; n < 7777; ++n) content += Entry(MacFor(n), IpFor(n));
  content += Entry("02-00", "10.0.0.1");
  for (int n = 0; n < 100; ++n) content += Entry(MacFor(n + 50000), IpFor(n));
  Write(content);
  std::vector<PrinterAddress> array(10000);
  int32_t count = 0;
  EXPECT_EQ(XPRN_SearchPrintersEx(link_, array.data(), path_.c_str(), 10000,
                                  &count, 3, 1, 60000),
            1);
  EXPECT_EQ(count, 7777);
  EXPECT_EQ(Text(array[7776].mac, true), MacFor(7776));
}

// A matching line of another length near the start of a 1 GiB file (most
// of it a hole) is rewritten with memory that does not grow with the file.
TEST_F(CacheAtScale, RewriteNearTheStartOfAGibibyteFileKeepsMemoryFlat) {
  const std::string mac = "02-00-00-12-34-56";
  const std::string head = "IPADDR_CACHE " + mac + " 10.0.0.1\n" + Entry(MacFor(1), IpFor(1));
  const std::string tail = "\n" + Entry(MacFor(2), IpFor(2));
  constexpr off_t kSize = off_t{1} << 30;
  {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    const off_t tailAt = kSize - static_cast<off_t>(tail.size());
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), tailAt), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  testing_support::ResetPeakResident();
  const int64_t before = testing_support::PeakResidentKiB();
  ASSERT_EQ(wplx::UpdateAddressCache(path_.c_str(), mac.c_str(), "10.9.9.9", "UNICAST"), 0);
  const int64_t grown = testing_support::PeakResidentKiB() - before;
  EXPECT_LT(grown, 32 * 1024) << "KiB more at the peak";

  // The short line became a whole entry line in its place; the rest moved
  // on by the difference and every entry kept its number.
  const off_t newSize = kSize + 576 - static_cast<off_t>(head.find('\n') + 1);
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(newSize));
  std::string start(1152, '\0');
  std::string end(tail.size(), '\0');
  int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, start.data(), start.size(), 0), 1152);
  ASSERT_EQ(::pread(fd, end.data(), end.size(), newSize - static_cast<off_t>(end.size())),
            static_cast<ssize_t>(end.size()));
  ::close(fd);
  EXPECT_EQ(start, Entry(mac, "10.9.9.9", "UNICAST") + Entry(MacFor(1), IpFor(1)));
  EXPECT_EQ(end, tail);
  char lastMac[64] = {};
  char lastIp[64] = {};
  ASSERT_EQ(wplx::ReadAddressCache(path_.c_str(), lastMac, lastIp, 2), 0);
  EXPECT_EQ(lastMac, MacFor(2));
}

// The file takes no new entry past the bound; entries already in it are
// still rewritten, and what was refused is said.
TEST_F(CacheAtScale, AFullFileTakesNoNewEntryAndKeepsEveryOldOne) {
  const int kEntries = static_cast<int>(wplx::kMaxCacheEntries) - 2;
  std::string content;
  content.reserve(static_cast<size_t>(kEntries + 2) * 576);
  for (int n = 0; n < kEntries; ++n) content += Entry(MacFor(n), IpFor(n));
  Write(content);
  std::vector<std::string> macs;
  std::vector<std::string> ips;
  for (int n = 0; n < 5; ++n) {
    macs.push_back(MacFor(kEntries + n));  // new
    ips.push_back("10.200.0." + std::to_string(n));
  }
  macs.push_back(MacFor(3));  // already there
  ips.push_back("10.200.1.3");
  std::vector<wplx::CacheUpdate> updates;
  for (size_t i = 0; i < macs.size(); ++i)
    updates.push_back(wplx::CacheUpdate{macs[i].c_str(), ips[i].c_str()});
  wplx::StoreAddressCacheEntries(path_.c_str(), updates.data(),
                                 static_cast<int32_t>(updates.size()), "BROADCAST", 0);
  EXPECT_EQ(updates[0].status, wplx::kCacheStored);
  EXPECT_EQ(updates[1].status, wplx::kCacheStored);
  for (int n = 2; n < 5; ++n) EXPECT_EQ(updates[n].status, wplx::kCacheFull) << n;
  EXPECT_EQ(updates[5].status, wplx::kCacheStored);
  const std::string after = Contents();
  ASSERT_EQ(after.size(), static_cast<size_t>(wplx::kMaxCacheEntries) * 576);
  EXPECT_EQ(after.substr(3 * 576, 576), Entry(MacFor(3), "10.200.1.3"));
  EXPECT_EQ(after.substr(static_cast<size_t>(kEntries) * 576, 576),
            Entry(MacFor(kEntries), "10.200.0.0"));
  EXPECT_EQ(wplx::UpdateAddressCache(path_.c_str(), MacFor(kEntries + 9).c_str(),
                                     "10.200.0.9", "BROADCAST"),
            1);
  EXPECT_EQ(wplx::UpdateAddressCache(path_.c_str(), MacFor(7).c_str(), "10.200.0.7",
                                     "BROADCAST"),
            0);
}

// One store of many answers reads the file once: its answers land as the
// same calls one by one would leave them, an answer given twice counting
// with its last address.
TEST_F(CacheAtScale, OneStoreOfManyAnswersEqualsStoringEachInTurn) {
  std::string content = "# header\n" + Entry(MacFor(1), "10.0.0.1") +
                        "IPADDR_CACHE " + MacFor(2) + " 10.0.0.2\n" +  // short
                        Entry(MacFor(3), "10.0.0.3") + Entry(MacFor(1), "10.0.0.9");
  const std::vector<std::pair<std::string, std::string>> answers = {
      {MacFor(3), "10.1.0.3"}, {MacFor(4), "10.1.0.4"}, {MacFor(1), "10.1.0.1"},
      {MacFor(2), "10.1.0.2"}, {MacFor(4), "10.1.0.44"}, {"02:00", "10.1.0.5"}};
  Write(content);
  for (const auto& [mac, ip] : answers)
    wplx::UpdateAddressCache(path_.c_str(), mac.c_str(), ip.c_str(), "BROADCAST");
  const std::string oneByOne = Contents();

  Write(content);
  std::vector<wplx::CacheUpdate> updates;
  for (const auto& [mac, ip] : answers)
    updates.push_back(wplx::CacheUpdate{mac.c_str(), ip.c_str()});
  wplx::StoreAddressCacheEntries(path_.c_str(), updates.data(),
                                 static_cast<int32_t>(updates.size()), "BROADCAST", 0);
  EXPECT_EQ(Contents(), oneByOne);
  for (size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_EQ(updates[i].status, wplx::kCacheStored) << i;
  EXPECT_EQ(updates.back().status, wplx::kCacheRefused);
}

// Another process holds the lock for a while: the store waits for it
// within its limit, and says so when the lock outlasts the limit.
TEST_F(CacheAtScale, AStoreWaitsForALockThatIsLetGoInTime) {
  Write(Entry(MacFor(1), "10.0.0.1"));
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    int fd = ::open(path_.c_str(), O_RDWR);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    if (::write(locked[1], &ok, 1) != 1) ::_exit(2);
    char any;
    if (::read(release[0], &any, 1) < 0) ::_exit(2);
    ::_exit(0);  // the lock goes with the process
  }
  ::close(locked[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  // Held past the wait: nothing stored, and it is said why.
  wplx::CacheUpdate held{"02-00-00-00-00-07", "10.0.0.7"};
  wplx::StoreAddressCacheEntries(path_.c_str(), &held, 1, "UNICAST", 100);
  EXPECT_EQ(held.status, wplx::kCacheBusy);

  // Let go while a store waits: it goes in.
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(release[1]);
  });
  wplx::CacheUpdate waited{"02-00-00-00-00-08", "10.0.0.8"};
  wplx::StoreAddressCacheEntries(path_.c_str(), &waited, 1, "UNICAST", 20000);
  letGo.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(locked[0]);
  EXPECT_EQ(waited.status, wplx::kCacheStored);
  EXPECT_EQ(Contents(), Entry(MacFor(1), "10.0.0.1") +
                            Entry("02-00-00-00-00-08", "10.0.0.8", "UNICAST"));
}

}  // namespace
