/*
 * Gives discovery tests their surroundings: simulated printers on a test network, cache files
 * under /tmp, and readers for what a search leaves behind. A cache file is written either raw or
 * from padded lines, and its contents are parsed back into entries for comparison. Progress
 * sampling goes through two globals, so a test has to set the link and empty the list before it
 * starts a search.
 */
#include "support/discovery_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace wplx::test {
namespace {

std::atomic<int> cacheFilesMade{0};
constexpr char kCacheFilePrefix[] = "wplx-discovery-";

// Cache files that killed runs left in /tmp: named with a process id that
// no longer exists.
void RemoveLeftoverCacheFiles() {
  DIR* dir = ::opendir("/tmp");
  if (dir == nullptr) return;
  const std::string prefix = kCacheFilePrefix;
  // Paths are gathered first and unlinked after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    pid_t pid = 0;
    size_t i = prefix.size();
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
      pid = pid * 10 + (name[i] - '0');
    }
    // At least one digit and then a dash must follow the prefix: "wplx-discovery-123-0.cache"
    // gives pid 123, while "wplx-discovery-x" is left alone.
    if (i == prefix.size() || i >= name.size() || name[i] != '-') continue;
    if (pid == ::getpid()) continue;
    // Signal 0 only probes for the process. EPERM means it exists under another user, so only
    // ESRCH marks the file as stale.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back("/tmp/" + name);
  }
  ::closedir(dir);
  for (const std::string& path : stale) ::unlink(path.c_str());
}

}  // namespace

// First byte 0x02 marks a locally administered unicast address, which keeps clear of
// vendor-assigned ones.
Mac TestMac(uint8_t subnet, uint8_t n) { return {0x02, 0, 0, 0, subnet, n}; }

std::string MacText(const Mac& mac) {
  char text[32];
  std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0],
                mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string Ipv4Text(const PrinterAddress& record) {
  char text[32];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", record.ipv4[0],
                record.ipv4[1], record.ipv4[2], record.ipv4[3]);
  return text;
}

std::string MacOf(const PrinterAddress& record) {
  Mac mac;
  std::memcpy(mac.data(), record.mac, 6);
  return MacText(mac);
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

PrinterLink* sampledLink = nullptr;
std::vector<int32_t> seenProgress;

// Stores a value only when it differs from the last one: samples 0, 0, 40, 40 leave 0, 40.
int SampleProgress() {
  int32_t percent = -1;
  XPRN_GetSearchProgress(sampledLink, &percent);
  if (seenProgress.empty() || seenProgress.back() != percent) {
    seenProgress.push_back(percent);
  }
  return 0;
}

sim::Printer* PrinterNetwork::AddPrinter(
    int subnet, const std::string& cidr, const Mac& mac,
    const std::function<void(sim::Config&)>& tweak) {
  const std::string path = net_.AddPrinterHost(subnet, cidr);
  if (path.empty()) return nullptr;
  sim::Config config;
  config.address = cidr.substr(0, cidr.find('/'));
  config.netnsPath = path;
  config.mac = mac;
  // Runs last, so a test can override any setting made above.
  if (tweak) tweak(config);
  auto printer = std::make_unique<sim::Printer>(config);
  std::string why;
  if (!printer->Start(&why)) {
    error_ = "printer at " + cidr + " did not start: " + why;
    return nullptr;
  }
  printers_.push_back(std::move(printer));
  // The printer stays owned by printers_; callers must not delete it.
  return printers_.back().get();
}

CacheFile::CacheFile() {
  // The atomic counter gives each object in the process its own file name, and only the first one
  // triggers the cleanup.
  const int made = cacheFilesMade.fetch_add(1);
  if (made == 0) RemoveLeftoverCacheFiles();
  path_ = "/tmp/" + std::string(kCacheFilePrefix) +
          std::to_string(::getpid()) + "-" + std::to_string(made) + ".cache";
  Write("");
}

CacheFile::~CacheFile() { ::unlink(path_.c_str()); }

std::string CacheFile::Contents() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void CacheFile::Write(const std::string& contents) const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string CacheLine(const std::string& mac, const std::string& ip,
                      const std::string& method) {
  std::string line = "IPADDR_CACHE " + mac + " " + ip + " " + method;
  // Pads with spaces, or cuts, to 575 characters, so that each line is 576 bytes with its newline.
  line.resize(575, ' ');
  line += '\n';
  return line;
}

std::vector<CacheEntry> CacheEntries(const std::string& contents) {
  std::vector<CacheEntry> entries;
  std::istringstream lines(contents);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    CacheEntry entry;
    // Blank lines fail the extraction and are skipped like foreign ones.
    if (!(fields >> word) || word != "IPADDR_CACHE") continue;
    fields >> entry.mac >> entry.ip >> entry.method;
    entries.push_back(entry);
  }
  return entries;
}

LinkHandle::LinkHandle() { XPRN_Init(&link); }
LinkHandle::~LinkHandle() {
  if (link != nullptr) {
    XPRN_Close(link);
    XPRN_Terminate(&link);
  }
}

}  // namespace wplx::test
