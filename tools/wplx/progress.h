// Progress on stderr. On a terminal: one line redrawn in place. Off a
// terminal (a log, a pipe), when asked for: a plain line once a step has
// run for 5 s, then every 15 s, so that a long wait or transfer says what
// it is doing without filling the log; short steps write nothing.
#ifndef WPLX_TOOLS_PROGRESS_H_
#define WPLX_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace wplx::cli {

bool StderrIsTerminal();

class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : ProgressLine(enabled, false, {}) {}
  // terminal: redraw in place; logLines (off a terminal): plain lines
  // "wplx: PREFIX: text" at the intervals above.
  ProgressLine(bool terminal, bool logLines, std::string prefix);
  ~ProgressLine();  // Clear()
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_ || logLines_; }
  // Redraws with text; at most ten times a second unless force is set.
  void Show(const std::string& text, bool force = false);
  // Removes the line, so that the next message starts on a clean line.
  void Clear();
  // A new step begins: its first log line comes after 5 s.
  void NewStep();

 private:
  bool enabled_;
  bool logLines_;
  std::string prefix_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::steady_clock::time_point nextLog_{};
};

// "1.5 MiB", "812 B": binary units, one decimal above KiB.
std::string FormatBytes(uint64_t bytes);
// "3.2 s"
std::string FormatSeconds(double seconds);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_PROGRESS_H_
