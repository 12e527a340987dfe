// Command round trip: one identity query on loopback, call after call,
// against a plain UDP client that sends the library's own request bytes and
// blocks for the same reply.
#include <functional>
#include <string>

#include "bench/cases.h"
#include "bench/fixture.h"
#include "bench/plain.h"

namespace bench {
namespace {

constexpr char kAddress[] = "127.0.12.1";
constexpr int kTimeoutMs = 1000;

struct Query {
  const char* name;
  std::function<bool()> call;  // one library call; true on success
};

}  // namespace

bool RunRoundTrip(const Options& options, Table* table) {
  auto printer = StartPrinter(LeanPrinter(kAddress));
  if (!printer) return false;
  Link link;
  if (XPRN_Open(link.get(), kAddress) != 0) return false;
  PlainUdpClient plain(kAddress);
  if (!plain.ok()) return false;

  char mac[19];
  char ip[17];
  uint8_t deviceId[1024];
  int32_t deviceIdLength = 0;
  const Query queries[] = {
      {"XPRN_GetNICInfo",
       [&] { return XPRN_GetNICInfo(link.get(), mac, sizeof mac, ip, sizeof ip, 1, kTimeoutMs) == 0; }},
      {"XPRN_GetDeviceID",
       [&] {
         return XPRN_GetDeviceID(link.get(), deviceId, &deviceIdLength, sizeof deviceId, 1,
                                 kTimeoutMs) == 0;
       }},
  };
  const int calls = options.smoke ? 50 : 20000;
  const int warmUp = options.smoke ? 10 : 500;

  for (const Query& query : queries) {
    // The baseline sends what the printer received from the library.
    if (!query.call()) return false;
    auto recorded = printer->Requests();
    if (recorded.empty()) return false;
    const sim::Bytes request = EncodeRequest(recorded.back());

    for (int i = 0; i < warmUp; ++i) {
      if (!query.call() || plain.RoundTrip(request, kTimeoutMs) < 0) return false;
    }
    Samples library;
    Samples baseline;
    int failures = 0;
    // Calls alternate one by one, so that whatever else the machine does
    // falls on both sides alike, in the tail as much as in the middle.
    // The calling thread's CPU time shows the library's own cost apart from
    // the printer's and the scheduler's share of the wall time.
    int64_t libraryCpu = 0;
    int64_t baselineCpu = 0;
    for (int i = 0; i < calls; ++i) {
      int64_t cpu = ThreadCpuNs();
      int64_t start = WallNs();
      bool ok = query.call();
      library.Add(WallNs() - start);
      libraryCpu += ThreadCpuNs() - cpu;
      failures += ok ? 0 : 1;
      cpu = ThreadCpuNs();
      start = WallNs();
      ok = plain.RoundTrip(request, kTimeoutMs) >= 0;
      baseline.Add(WallNs() - start);
      baselineCpu += ThreadCpuNs() - cpu;
      failures += ok ? 0 : 1;
    }
    Progress("round trip %s: %zu calls each, %d failed", query.name, library.Count(), failures);
    if (failures != 0) return false;
    const double medianRatio = library.Median() / baseline.Median();
    const double tailRatio = library.Percentile(99) / baseline.Percentile(99);
    table->Add({"round trip", std::string(query.name) + " median", Duration(library.Median()),
                Duration(baseline.Median()), Ratio(medianRatio), "<= 1.3x",
                AtMost(medianRatio, 1.3)});
    table->Add({"round trip", std::string(query.name) + " p99", Duration(library.Percentile(99)),
                Duration(baseline.Percentile(99)), Ratio(tailRatio), "<= 1.3x",
                AtMost(tailRatio, 1.3)});
    const double libraryCpuPerCall = static_cast<double>(libraryCpu) / calls;
    const double baselineCpuPerCall = static_cast<double>(baselineCpu) / calls;
    table->Add({"round trip", std::string(query.name) + " CPU per call",
                Duration(libraryCpuPerCall), Duration(baselineCpuPerCall),
                Ratio(libraryCpuPerCall / baselineCpuPerCall), "", Verdict::None});
  }
  return true;
}

}  // namespace bench
