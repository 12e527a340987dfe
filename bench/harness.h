// What every benchmark case shares: clocks, sample statistics, the run
// options and the result table.
#ifndef WPLXNET_BENCH_HARNESS_H_
#define WPLXNET_BENCH_HARNESS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Monotonic wall time and the calling thread's CPU time, in nanoseconds.
int64_t WallNs();
int64_t ThreadCpuNs();
// The CPU time of this process's threads named name (e.g. the simulated
// printers' "wplx-sim", the plain printer's "wplx-plain").
int64_t NamedThreadsCpuNs(const std::string& name);

// Durations in nanoseconds; the statistics sort a copy.
class Samples {
 public:
  void Add(int64_t ns) { values_.push_back(ns); }
  size_t Count() const { return values_.size(); }
  // p in [0, 100]; nearest rank.
  double Percentile(double p) const;
  double Median() const { return Percentile(50); }
  double Mean() const;

 private:
  std::vector<int64_t> values_;
};

struct Options {
  bool smoke = false;   // one short iteration of each case
  std::string only;     // run the groups whose name contains this
  std::string tempDir;  // scratch files (address cache)
};

// How a figure compares with its target.
enum class Verdict { None, Met, Missed };

struct Row {
  std::string group;     // "round trip", "data write", ...
  std::string name;      // what was measured
  std::string library;   // the library's figure
  std::string baseline;  // the plain-socket figure
  std::string ratio;     // library / baseline, or "-"
  std::string target;    // "<= 1.3x", or empty
  Verdict verdict = Verdict::None;
};

class Table {
 public:
  void Add(Row row) { rows_.push_back(std::move(row)); }
  // A note printed under the table (skipped cases, machine facts).
  void Note(std::string text) { notes_.push_back(std::move(text)); }
  void Print(std::FILE* out) const;
  // Rows whose figure missed its target.
  int Missed() const;

 private:
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
};

inline Verdict AtMost(double value, double limit) {
  return value <= limit ? Verdict::Met : Verdict::Missed;
}
inline Verdict AtLeast(double value, double limit) {
  return value >= limit ? Verdict::Met : Verdict::Missed;
}

// Figures as text: "23.4 us", "1.92 GB/s", "0.41 %", "1.17x".
std::string Duration(double ns);
std::string Rate(double bytesPerSecond);
std::string Percent(double fraction);
std::string Ratio(double value);

// Progress on stderr, so that the table on stdout stays clean.
void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench

#endif  // WPLXNET_BENCH_HARNESS_H_
