// The address cache file: lookups by MAC text and by entry number and an
// update, each of the file's last entry (so that the whole file is read),
// against one plain read of the file from start to end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "discovery/address_cache.h"
#include "wplxnet.h"

namespace bench {
namespace {

constexpr size_t kPlainReadChunk = 64 * 1024;

// Spreads the entry number over the last four bytes, high byte first, so each entry gets its own
// MAC: entry 99999 is 0x1869f and gives 02-00-00-01-86-9f.
std::string MacOf(int entry) {
  char text[32];
  std::snprintf(text, sizeof text, "02-00-%02x-%02x-%02x-%02x", (entry >> 24) & 0xff,
                (entry >> 16) & 0xff, (entry >> 8) & 0xff, entry & 0xff);
  return text;
}

// Uses only the low 24 bits, so addresses stay distinct below 16777216 entries. Entry 99999 gives
// 10.1.134.159.
std::string IpOf(int entry) {
  char text[32];
  std::snprintf(text, sizeof text, "10.%d.%d.%d", (entry >> 16) & 0xff, (entry >> 8) & 0xff,
                entry & 0xff);
  return text;
}

// A file of entries lines as the library writes them.
bool WriteCacheFile(const std::string& path, int entries) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::vector<char> line(wplx::kCacheLineSize);
  bool ok = true;
  for (int i = 0; i < entries && ok; ++i) {
    std::memset(line.data(), ' ', line.size());
    int n = std::snprintf(line.data(), line.size(), "IPADDR_CACHE %s %s UNICAST",
                          MacOf(i).c_str(), IpOf(i).c_str());
    // snprintf ended the text with a zero byte; a space in its place leaves unbroken padding up to
    // the newline. This relies on the text being shorter than the line.
    line[static_cast<size_t>(n)] = ' ';
    line.back() = '\n';
    ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  }
  // fclose comes first in the expression so that the file is closed even after a failed write, and
  // so that an error while flushing buffered lines also counts as failure.
  return std::fclose(file) == 0 && ok;
}

// The bytes are thrown away, as only the time to fetch them matters. The caller owns the buffer,
// so its allocation stays out of the timing. An interrupted read is retried, and only reaching the
// end of the file counts as success.
bool PlainRead(const std::string& path, std::vector<uint8_t>* chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  do {
    got = ::read(fd, chunk->data(), chunk->size());
  } while (got > 0 || (got < 0 && errno == EINTR));
  ::close(fd);
  return got == 0;
}

// Alternating blocks of the library's and the baseline's calls until both
// have had their share of the time (at least 3 calls each).
bool Measure(const std::function<bool()>& library, const std::function<bool()>& baseline,
             int64_t budgetNs, Samples* librarySamples, Samples* baselineSamples) {
  const int64_t start = WallNs();
  // The clock is checked between blocks, not within them, so even a tiny budget yields one full
  // block of 8 samples for each side.
  while (librarySamples->Count() < 3 || WallNs() - start < budgetNs) {
    for (int i = 0; i < 8; ++i) {
      int64_t t = WallNs();
      if (!library()) return false;
      librarySamples->Add(WallNs() - t);
      t = WallNs();
      if (!baseline()) return false;
      baselineSamples->Add(WallNs() - t);
    }
  }
  return true;
}

}  // namespace

bool RunAddressCache(const Options& options, Table* table) {
  const int sizes[] = {10, 1000, 100000};
  // Each operation gets a third of this, shared with its baseline: 500 ms in a full run.
  const int64_t budgetNs = options.smoke ? 20000000 : 1500000000;
  std::vector<uint8_t> chunk(kPlainReadChunk);
  for (int entries : sizes) {
    const std::string path = options.tempDir + "/cache-" + std::to_string(entries);
    if (!WriteCacheFile(path, entries)) {
      Progress("address cache: cannot write %s", path.c_str());
      return false;
    }
    const std::string lastMac = MacOf(entries - 1);
    const std::string lastIp = IpOf(entries - 1);
    char mac[wplx::kCacheTextSize];
    char ip[wplx::kCacheTextSize];

    auto byMac = [&] {
      // The copy below brings no terminator; the zeroes set here supply it.
      std::memset(mac, 0, sizeof mac);
      std::memcpy(mac, lastMac.c_str(), lastMac.size());
      return wplx::ReadAddressCache(path.c_str(), mac, ip, -1) == 0 && lastIp == ip;
    };
    auto byNumber = [&] {
      // Clearing the buffer keeps a MAC left by an earlier call from passing the comparison. Entry
      // numbers start at 0, so the last is entries - 1.
      std::memset(mac, 0, sizeof mac);
      return wplx::ReadAddressCache(path.c_str(), mac, ip, entries - 1) == 0 && lastMac == mac;
    };
    // Captured by reference, so the copy of update held in operations and the direct call at the
    // end share one state.
    bool flip = false;
    auto update = [&] {
      // Alternating the address makes every update change the entry. The lookup by MAC expects
      // lastIp, so it must run while the number of updates made is even.
      flip = !flip;
      return wplx::UpdateAddressCache(path.c_str(), lastMac.c_str(),
                                      flip ? "10.255.255.1" : lastIp.c_str(), "UNICAST") == 0;
    };
    auto plain = [&] { return PlainRead(path, &chunk); };
    // The whole file listed by number, as XPRN_SEARCH_CACHE_LIST does.
    std::vector<PrinterAddress> listed(static_cast<size_t>(entries));
    // Each call makes and releases its own link, so that cost is part of the measured time; the
    // result array is allocated once, outside it.
    auto listing = [&] {
      PrinterLink* link = nullptr;
      if (XPRN_Init(&link) != 0) return false;
      int32_t count = 0;
      const bool ok = XPRN_SearchPrintersEx(link, listed.data(), path.c_str(), entries, &count,
                                            XPRN_SEARCH_CACHE_LIST, 1, 600000) == 0 &&
                      count == entries;
      XPRN_Terminate(&link);
      return ok;
    };

    struct Operation {
      const char* name;
      std::function<bool()> call;
      // Whether the row is judged against the 2x limit or only reported.
      bool targeted;
    };
    const Operation operations[] = {
        {"lookup by MAC", byMac, true},
        {"lookup by number", byNumber, true},
        {"update", update, false},
        {"listing", listing, true},
    };
    for (const Operation& operation : operations) {
      Samples library;
      Samples baseline;
      if (!Measure(operation.call, plain, budgetNs / 3, &library, &baseline)) {
        Progress("address cache: %s failed on %d entries", operation.name, entries);
        return false;
      }
      // Times are compared, so lower is better: 3 ms against a plain read of 2 ms gives 1.5,
      // within the limit of 2.
      const double ratio = library.Median() / baseline.Median();
      table->Add({"address cache",
                  std::string(operation.name) + ", " + std::to_string(entries) + " entries",
                  Duration(library.Median()), Duration(baseline.Median()), Ratio(ratio),
                  operation.targeted ? "<= 2x" : "",
                  operation.targeted ? AtMost(ratio, 2.0) : Verdict::None});
    }
    // The file ends as it began: the last update wrote the entry back.
    if (flip) update();
    Progress("address cache: %d entries done", entries);
    ::unlink(path.c_str());
  }
  return true;
}

}  // namespace bench
