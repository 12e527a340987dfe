// What the discovery tests share: simulated printers placed on a namespace
// network, a scratch address cache file, and a link that cleans up.
#ifndef WPLXNET_TESTS_SUPPORT_DISCOVERY_FIXTURE_H_
#define WPLXNET_TESTS_SUPPORT_DISCOVERY_FIXTURE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/printer.h"
#include "support/test_network.h"
#include "wplxnet.h"

namespace wplx::test {

using Mac = std::array<uint8_t, 6>;

// 02-00-00-00-<subnet>-<n>: locally administered, one per test printer.
Mac TestMac(uint8_t subnet, uint8_t n);
std::string MacText(const Mac& mac);
// "%d.%d.%d.%d" of a record's address, and its MAC text.
std::string Ipv4Text(const PrinterAddress& record);
std::string MacOf(const PrinterAddress& record);

using Clock = std::chrono::steady_clock;
int64_t MsSince(Clock::time_point start);

// A CancelCheck that records each new value of sampledLink's search
// progress in seenProgress, as a host's progress bar would read it.
extern PrinterLink* sampledLink;
extern std::vector<int32_t> seenProgress;
int SampleProgress();

// A TestNetwork with simulated printers on it. The printers stop before the
// namespaces go.
class PrinterNetwork {
 public:
  bool ok() const { return net_.ok() && error_.empty(); }
  std::string error() const { return net_.ok() ? error_ : net_.error(); }
  TestNetwork& net() { return net_; }
  std::string HostNamespace() const { return net_.HostNamespace(); }

  int AddSubnet(const std::string& hostCidr) { return net_.AddSubnet(hostCidr); }

  // A printer host on subnet at cidr ("198.51.100.2/29"), answering with mac.
  // tweak may change the printer's configuration before it starts.
  sim::Printer* AddPrinter(int subnet, const std::string& cidr, const Mac& mac,
                           const std::function<void(sim::Config&)>& tweak = {});

 private:
  TestNetwork net_;
  std::vector<std::unique_ptr<sim::Printer>> printers_;
  std::string error_;
};

// An address cache file of its own in /tmp, removed when dropped. The first
// one a process makes also removes those that killed runs left behind.
class CacheFile {
 public:
  CacheFile();
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;
  const char* path() const { return path_.c_str(); }
  std::string Contents() const;
  void Write(const std::string& contents) const;

 private:
  std::string path_;
};

// One entry line as this system writes it: 576 bytes.
std::string CacheLine(const std::string& mac, const std::string& ip,
                      const std::string& method);

struct CacheEntry {
  std::string mac;
  std::string ip;
  std::string method;
};
// The entry lines of a file's contents, in file order.
std::vector<CacheEntry> CacheEntries(const std::string& contents);

// A link made with XPRN_Init and terminated when dropped.
struct LinkHandle {
  PrinterLink* link = nullptr;
  LinkHandle();
  ~LinkHandle();
  LinkHandle(const LinkHandle&) = delete;
  LinkHandle& operator=(const LinkHandle&) = delete;
};

}  // namespace wplx::test

#endif  // WPLXNET_TESTS_SUPPORT_DISCOVERY_FIXTURE_H_
