// Command round trip: one identity query on loopback, call after call,
// against a plain UDP client that sends the library's own request bytes and
// blocks for the same reply, on the simulated printer and on the plain C
// printer.
#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "bench/cases.h"
#include "bench/fixture.h"
#include "bench/plain.h"

namespace bench {
namespace {

constexpr char kAddress[] = "127.0.12.1";
constexpr char kPlainAddress[] = "127.0.12.20";
constexpr int kTimeoutMs = 1000;


// One series of calls: its wall times and the calling thread's CPU time.
struct Series {
  Samples wall;
  int64_t cpuNs = 0;
  int failures = 0;
  void Time(const std::function<bool()>& call) {
    int64_t cpu = ThreadCpuNs();
    int64_t start = WallNs();
    bool ok = call();
    wall.Add(WallNs() - start);
    cpuNs += ThreadCpuNs() - cpu;
    failures += ok ? 0 : 1;
  }
  double CpuPerCall() const {
    return wall.Count() == 0 ? 0 : static_cast<double>(cpuNs) / static_cast<double>(wall.Count());
  }
};

// The rows of one library figure against the plain client on one peer.
void AddRows(Table* table, const std::string& what, const Series& library, const Series& plain,
             bool targeted, double medianLimit, double tailLimit, double cpuLimit) {
  const double medianRatio = library.wall.Median() / plain.wall.Median();
  const double tailRatio = library.wall.Percentile(99) / plain.wall.Percentile(99);
  const double cpuRatio = library.CpuPerCall() / plain.CpuPerCall();
  auto target = [&](double limit) { return targeted && limit > 0 ? "<= " + Ratio(limit) : ""; };
  auto verdict = [&](double value, double limit) {
    return targeted && limit > 0 ? AtMost(value, limit) : Verdict::None;
  };
  table->Add({"round trip", what + " median", Duration(library.wall.Median()),
              Duration(plain.wall.Median()), Ratio(medianRatio), target(medianLimit),
              verdict(medianRatio, medianLimit)});
  table->Add({"round trip", what + " p99", Duration(library.wall.Percentile(99)),
              Duration(plain.wall.Percentile(99)), Ratio(tailRatio), target(tailLimit),
              verdict(tailRatio, tailLimit)});
  table->Add({"round trip", what + " CPU per call", Duration(library.CpuPerCall()),
              Duration(plain.CpuPerCall()), Ratio(cpuRatio), target(cpuLimit),
              verdict(cpuRatio, cpuLimit)});
}

}  // namespace

// Every query is timed four ways, call by call in turn so that whatever
// else the machine does falls on all of them alike: the library and the
// plain client, each against the simulated printer and against the plain
// C printer (bench/plain_peer.h). The plain printer is the limit; the
// simulator's rows show what figures through it are worth.
bool RunRoundTrip(const Options& options, Table* table) {
  auto printer = StartPrinter(LeanPrinter(kAddress));
  PlainPeer peer(kPlainAddress);
  if (!printer || !peer.ok()) {
    if (!peer.ok()) Progress("round trip: no plain printer on %s", kPlainAddress);
    return false;
  }
  Link link;
  Link plainLink;
  if (XPRN_Open(link.get(), kAddress) != 0 || XPRN_Open(plainLink.get(), kPlainAddress) != 0) {
    return false;
  }
  PlainUdpClient plain(kAddress);
  PlainUdpClient plainOnPeer(kPlainAddress);
  if (!plain.ok() || !plainOnPeer.ok()) return false;

  char mac[19];
  char ip[17];
  uint8_t deviceId[1024];
  int32_t deviceIdLength = 0;
  struct Query {
    const char* name;
    std::function<bool(PrinterLink*)> call;  // one library call; true on success
    bool targeted;
  };
  const Query queries[] = {
      {"XPRN_GetNICInfo",
       [&](PrinterLink* on) {
         return XPRN_GetNICInfo(on, mac, sizeof mac, ip, sizeof ip, 1, kTimeoutMs) == 0;
       },
       true},
      {"XPRN_GetDeviceID",
       [&](PrinterLink* on) {
         return XPRN_GetDeviceID(on, deviceId, &deviceIdLength, sizeof deviceId, 1,
                                 kTimeoutMs) == 0;
       },
       false},
  };
  const int calls = options.smoke ? 50 : 20000;
  const int warmUp = options.smoke ? 10 : 500;

  for (const Query& query : queries) {
    // The plain client sends what the printer received from the library.
    if (!query.call(link.get())) return false;
    auto recorded = printer->Requests();
    if (recorded.empty()) return false;
    const sim::Bytes request = EncodeRequest(recorded.back());

    auto libraryOnSim = [&] { return query.call(link.get()); };
    auto plainOnSim = [&] { return plain.RoundTrip(request, kTimeoutMs) >= 0; };
    auto libraryOnPeer = [&] { return query.call(plainLink.get()); };
    auto plainPeer = [&] { return plainOnPeer.RoundTrip(request, kTimeoutMs) >= 0; };
    for (int i = 0; i < warmUp; ++i) {
      if (!libraryOnSim() || !plainOnSim() || !libraryOnPeer() || !plainPeer()) return false;
    }
    Series series[4];
    const std::function<bool()> libraryOnSimCall = libraryOnSim, plainOnSimCall = plainOnSim,
                                libraryOnPeerCall = libraryOnPeer, plainPeerCall = plainPeer;
    const int64_t simCpuBefore = NamedThreadsCpuNs("wplx-sim");
    const int64_t peerCpuBefore = NamedThreadsCpuNs("wplx-plain");
    // A fresh order every round: a call right after one to the simulator
    // pays for what the simulator's thread still does after its reply, so
    // a fixed order would put that cost on one series only.
    const std::function<bool()>* calls4[4] = {&libraryOnSimCall, &plainOnSimCall,
                                              &libraryOnPeerCall, &plainPeerCall};
    int order[4] = {0, 1, 2, 3};
    std::mt19937 shuffle(1);
    for (int i = 0; i < calls; ++i) {
      std::shuffle(std::begin(order), std::end(order), shuffle);
      for (int which : order) series[which].Time(*calls4[which]);
    }
    // Each responder answered 2 * calls requests (library and plain client).
    const double simCpu =
        static_cast<double>(NamedThreadsCpuNs("wplx-sim") - simCpuBefore) / (2.0 * calls);
    const double peerCpu =
        static_cast<double>(NamedThreadsCpuNs("wplx-plain") - peerCpuBefore) / (2.0 * calls);
    int failures = 0;
    for (const Series& s : series) failures += s.failures;
    Progress("round trip %s: %d calls each way, %d failed", query.name, calls, failures);
    if (failures != 0) return false;
    const std::string name = query.name;
    AddRows(table, name + " on the plain peer", series[2], series[3], query.targeted, 1.15, 1.25,
            1.5);
    AddRows(table, name + " on the simulator", series[0], series[1], query.targeted, 1.3, 1.3, 0);
    // The simulator against the plain printer, both asked by the plain
    // client: the simulator's own cost per request.
    const double medianRatio = series[1].wall.Median() / series[3].wall.Median();
    const double tailRatio = series[1].wall.Percentile(99) / series[3].wall.Percentile(99);
    table->Add({"round trip", name + ": simulator vs plain peer, median",
                Duration(series[1].wall.Median()), Duration(series[3].wall.Median()),
                Ratio(medianRatio), query.targeted ? "<= 1.1x" : "",
                query.targeted ? AtMost(medianRatio, 1.1) : Verdict::None});
    table->Add({"round trip", name + ": simulator vs plain peer, p99",
                Duration(series[1].wall.Percentile(99)), Duration(series[3].wall.Percentile(99)),
                Ratio(tailRatio), "", Verdict::None});
    // The responders' own CPU per request: the figure least moved by where
    // the scheduler puts the threads.
    table->Add({"round trip", name + ": simulator vs plain peer, responder CPU per request",
                Duration(simCpu), Duration(peerCpu), Ratio(simCpu / peerCpu),
                query.targeted ? "<= 1.1x" : "",
                query.targeted ? AtMost(simCpu / peerCpu, 1.1) : Verdict::None});
  }
  return true;
}

}  // namespace bench
