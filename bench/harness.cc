/*
 * Provides the clocks, sample statistics and text output that the benchmarks share. Callers take
 * differences of clock readings, collect them in samples and reduce those to a median, percentile
 * or mean. The formatted figures become table rows, whose column widths are worked out only at
 * printing. Progress messages go to stderr, apart from the table's chosen stream.
 */
#include "bench/harness.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <fstream>
#include <numeric>

namespace bench {
namespace {

int64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The format must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::Met: return "met";
    case Verdict::Missed: return "MISSED";
    case Verdict::None: return "";
  }
  return "";
}

}  // namespace

int64_t WallNs() { return ClockNs(CLOCK_MONOTONIC); }
int64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }

// Sums the CPU time of this process's live threads whose name matches exactly. Linux keeps at most
// 15 characters of a thread name, so a longer one finds nothing. Threads that have ended are no
// longer listed and drop out of the sum.
int64_t NamedThreadsCpuNs(const std::string& name) {
  int64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread may end between the listing and this read; it is then skipped.
    if (!std::getline(comm, line) || line != name) continue;
    // The thread's own CPU clock, by its id (what pthread_getcpuclockid
    // makes of a thread): Linux encodes it as ~tid << 3 | per-thread | sched.
    auto tid = static_cast<clockid_t>(std::atoi(entry->d_name));
    // For thread 1000, ~tid is -1001, shifted it is -8008, and with the low bits 6 (per-thread 4,
    // sched 2) the clock id is -8002.
    clockid_t clock = static_cast<clockid_t>((~tid) << 3) | 6;
    timespec used{};
    if (clock_gettime(clock, &used) == 0) total += int64_t{used.tv_sec} * 1000000000 + used.tv_nsec;
  }
  closedir(tasks);
  return total;
}

// Takes the nearest rank, without interpolating: of 10 samples, p = 50 picks the 5th smallest and
// p = 95 the 10th. It sorts a copy, so the samples keep their order, and gives 0 when there are
// none.
double Samples::Percentile(double p) const {
  if (values_.empty()) return 0;
  std::vector<int64_t> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]);
}

double Samples::Mean() const {
  if (values_.empty()) return 0;
  // The int64_t start value sets the type of the sum; a plain 0 would add up in int and overflow
  // within seconds' worth of nanoseconds.
  return static_cast<double>(std::accumulate(values_.begin(), values_.end(), int64_t{0})) /
         static_cast<double>(values_.size());
}

void Table::Print(std::FILE* out) const {
  const char* headings[] = {"case", "measure", "library", "baseline", "ratio", "target", ""};
  constexpr int kColumns = 7;
  size_t width[kColumns];
  for (int i = 0; i < kColumns; ++i) width[i] = std::string(headings[i]).size();
  auto cells = [](const Row& row) {
    return std::vector<std::string>{row.group,    row.name,   row.library,
                                    row.baseline, row.ratio,  row.target,
                                    VerdictText(row.verdict)};
  };
  for (const Row& row : rows_) {
    std::vector<std::string> text = cells(row);
    for (int i = 0; i < kColumns; ++i) width[i] = std::max(width[i], text[i].size());
  }
  auto line = [&](const std::vector<std::string>& text) {
    std::string out_line = "|";
    for (int i = 0; i < kColumns; ++i) {
      std::string cell = text[i];
      // Only ever pads, since the width is already the largest of the column.
      cell.resize(width[i], ' ');
      out_line += " " + cell + " |";
    }
    std::fprintf(out, "%s\n", out_line.c_str());
  };
  line(std::vector<std::string>(headings, headings + kColumns));
  std::vector<std::string> rule;
  for (int i = 0; i < kColumns; ++i) rule.push_back(std::string(width[i], '-'));
  line(rule);
  for (const Row& row : rows_) line(cells(row));
  // The leading newline sets a blank line between the table and the first note, and ends the
  // previous note after that.
  for (const std::string& note : notes_) std::fprintf(out, "\n%s", note.c_str());
  if (!notes_.empty()) std::fprintf(out, "\n");
}

int Table::Missed() const {
  return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const Row& row) {
    return row.verdict == Verdict::Missed;
  }));
}

// The unit is chosen before rounding, so 1500 ns prints as 1.5 us, but 999960 ns as 1000.0 us.
std::string Duration(double ns) {
  if (ns < 1e3) return Format("%.0f ns", ns);
  if (ns < 1e6) return Format("%.1f us", ns / 1e3);
  if (ns < 1e9) return Format("%.2f ms", ns / 1e6);
  return Format("%.2f s", ns / 1e9);
}

std::string Rate(double bytesPerSecond) {
  if (bytesPerSecond < 1e9) return Format("%.0f MB/s", bytesPerSecond / 1e6);
  return Format("%.2f GB/s", bytesPerSecond / 1e9);
}

std::string Percent(double fraction) { return Format("%.3f %%", fraction * 100); }

std::string Ratio(double value) { return Format("%.2fx", value); }

void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

}  // namespace bench
