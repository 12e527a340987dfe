// A one-line progress display on stderr, redrawn in place. It shows only
// when stderr is a terminal, so logs and pipes stay free of it.
#ifndef WPLX_TOOLS_PROGRESS_H_
#define WPLX_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace wplx::cli {

bool StderrIsTerminal();

class ProgressLine {
 public:
  explicit ProgressLine(bool enabled);
  ~ProgressLine();  // Clear()
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // Redraws with text; at most ten times a second unless force is set.
  void Show(const std::string& text, bool force = false);
  // Removes the line, so that the next message starts on a clean line.
  void Clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// "1.5 MiB", "812 B": binary units, one decimal above KiB.
std::string FormatBytes(uint64_t bytes);
// "3.2 s"
std::string FormatSeconds(double seconds);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_PROGRESS_H_
