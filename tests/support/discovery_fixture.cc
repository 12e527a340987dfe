#include "support/discovery_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace wplx::test {
namespace {
std::atomic<int> cacheFilesMade{0};
}  // namespace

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

sim::Printer* PrinterNetwork::AddPrinter(
    int subnet, const std::string& cidr, const Mac& mac,
    const std::function<void(sim::Config&)>& tweak) {
  const std::string path = net_.AddPrinterHost(subnet, cidr);
  if (path.empty()) return nullptr;
  sim::Config config;
  config.address = cidr.substr(0, cidr.find('/'));
  config.netnsPath = path;
  config.mac = mac;
  if (tweak) tweak(config);
  auto printer = std::make_unique<sim::Printer>(config);
  std::string why;
  if (!printer->Start(&why)) {
    error_ = "printer at " + cidr + " did not start: " + why;
    return nullptr;
  }
  printers_.push_back(std::move(printer));
  return printers_.back().get();
}

CacheFile::CacheFile() {
  path_ = "/tmp/wplx-discovery-" + std::to_string(::getpid()) + "-" +
          std::to_string(cacheFilesMade.fetch_add(1)) + ".cache";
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
