// Waiting: the CPU time that one thread spends per second of wall time
// while the library waits, against a plain client waiting for the same
// thing in a blocking call.
#include <time.h>

#include <string>

#include "bench/cases.h"
#include "bench/fixture.h"
#include "bench/plain.h"

namespace bench {
namespace {

constexpr char kAddress[] = "127.0.12.4";
constexpr char kNotReady[] = "DBS:NO;DOC:6;PID:1,00;";  // document 6: busy
constexpr int32_t kCallerLimitLevel = 110;
constexpr int kStatusPollTimeoutMs = 2000;
constexpr int kStatusPauseMs = 1000;

// CPU seconds per wall second of fn on this thread.
template <typename Fn>
double CpuShare(Fn fn, int64_t* wallOut = nullptr) {
  const int64_t wall = WallNs();
  const int64_t cpu = ThreadCpuNs();
  fn();
  const int64_t wallSpent = WallNs() - wall;
  if (wallOut != nullptr) *wallOut = wallSpent;
  return static_cast<double>(ThreadCpuNs() - cpu) / static_cast<double>(wallSpent);
}

void SleepMs(int milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

Verdict Below(double share, double limit) {
  return share < limit ? Verdict::Met : Verdict::Missed;
}

}  // namespace

bool RunWaiting(const Options& options, Table* table) {
  sim::Config config = LeanPrinter(kAddress);
  config.statusText = kNotReady;
  auto printer = StartPrinter(config);
  if (!printer) return false;
  Link link;
  if (XPRN_Open(link.get(), kAddress) != 0) return false;
  PlainUdpClient plain(kAddress);
  if (!plain.ok()) return false;

  // A receive that no reply ends: the printer records GetNicInfo and stays
  // silent, so the whole limit passes in the library's 1 ms slices.
  const uint32_t silentMs = options.smoke ? 300 : 5000;
  printer->On(sim::Command::GetNicInfo).Always(sim::Reply().Drop());
  char mac[19];
  char ip[17];
  bool answered = false;
  const double libraryReceive = CpuShare([&] {
    answered = XPRN_GetNICInfo(link.get(), mac, sizeof mac, ip, sizeof ip, 1, silentMs) == 0;
  });
  if (answered) return false;
  const sim::Bytes nicRequest = EncodeRequest(printer->Requests().back());
  const double plainReceive = CpuShare([&] {
    answered = plain.RoundTrip(nicRequest, static_cast<int>(silentMs)) >= 0;
  });
  if (answered) return false;
  table->Add({"waiting", "receive, no reply (" + std::to_string(silentMs) + " ms)",
              Percent(libraryReceive), Percent(plainReceive), "-", "< 2 % of a core",
              Below(libraryReceive, 0.02)});

  // XPRN_StartPrint on a printer that stays busy: a DataRead, a pause of a
  // second, until the caller's limit (interface level 110).
  const uint32_t limitMs = options.smoke ? 1 : 5000;
  const int32_t level = kCallerLimitLevel;
  const int32_t four = 4;
  if (XPRN_Config(link.get(), XPRN_OPTION_API_LEVEL, const_cast<int32_t*>(&level), &four) != 0)
    return false;
  const size_t readsBefore = printer->RequestCount(sim::Command::DataRead);
  int32_t result = 0;
  const double libraryStatus = CpuShare([&] { result = XPRN_StartPrint(link.get(), 0, limitMs); });
  const size_t polls = printer->RequestCount(sim::Command::DataRead) - readsBefore;
  if (result != 1 || polls == 0) return false;
  const sim::Bytes readRequest = EncodeRequest(printer->Requests().back());
  bool ready = false;
  const double plainStatus = CpuShare([&] {
    for (size_t i = 0; i < polls && !ready; ++i) {
      int size = plain.RoundTrip(readRequest, kStatusPollTimeoutMs);
      if (size < 0) return;
      std::string text(reinterpret_cast<const char*>(plain.reply()) + sim::kHeaderSize + 2,
                       static_cast<size_t>(size) - sim::kHeaderSize - 2);
      ready = text.find("DOC:6;") == std::string::npos;
      SleepMs(kStatusPauseMs);
    }
  });
  if (ready) return false;
  table->Add({"waiting", "XPRN_StartPrint, busy (" + std::to_string(polls) + " polls)",
              Percent(libraryStatus), Percent(plainStatus), "-", "", Verdict::None});
  Progress("waiting: receive %.4f vs %.4f, start print %.4f vs %.4f", libraryReceive,
           plainReceive, libraryStatus, plainStatus);
  return true;
}

}  // namespace bench
