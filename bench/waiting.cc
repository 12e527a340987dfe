// Waiting: the CPU time that one thread spends per second of wall time
// while the library waits, against a plain client waiting for the same
// thing in a blocking call.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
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

// Times this thread went to sleep and was woken again (voluntary context
// switches).
int64_t WakeUps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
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

  // XPRN_StartPrint on a printer that does not answer, no cancel callback:
  // every poll's read waits its 2 s for nothing. The full run only (a poll
  // and its pause take 3 s).
  if (!options.smoke) {
    printer->On(sim::Command::DataRead).Always(sim::Reply().Drop());
    const uint32_t silentLimitMs = 5000;
    int64_t wall = 0;
    const int64_t wakeUpsBefore = WakeUps();
    const double silentShare =
        CpuShare([&] { result = XPRN_StartPrint(link.get(), 0, silentLimitMs); }, &wall);
    const double wakeUpsPerSecond =
        static_cast<double>(WakeUps() - wakeUpsBefore) * 1e9 / static_cast<double>(wall);
    if (result != 1) return false;
    // The plain client blocks in recvfrom for as long: one wake-up.
    const int64_t plainWakeUpsBefore = WakeUps();
    int64_t plainWall = 0;
    const double plainShare = CpuShare(
        [&] { answered = plain.RoundTrip(readRequest, static_cast<int>(silentLimitMs)) >= 0; },
        &plainWall);
    const double plainWakeUps = static_cast<double>(WakeUps() - plainWakeUpsBefore) * 1e9 /
                                static_cast<double>(plainWall);
    table->Add({"waiting", "XPRN_StartPrint, no answer, no callback", Percent(silentShare),
                Percent(plainShare), "-", "< 0.05 % of a core", Below(silentShare, 0.0005)});
    char rate[32];
    char plainRate[32];
    std::snprintf(rate, sizeof rate, "%.0f /s", wakeUpsPerSecond);
    std::snprintf(plainRate, sizeof plainRate, "%.1f /s", plainWakeUps);
    table->Add({"waiting", "XPRN_StartPrint, no answer: wake-ups", rate, plainRate, "-",
                "< 5 /s", Below(wakeUpsPerSecond, 5)});
    printer->On(sim::Command::DataRead).Clear();
  }
  Progress("waiting: receive %.4f vs %.4f, start print %.4f vs %.4f", libraryReceive,
           plainReceive, libraryStatus, plainStatus);
  return true;
}

}  // namespace bench
