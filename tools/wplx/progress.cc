/*
 * Writes progress to stderr in one of two modes, fixed at construction, and formats sizes and
 * times. Show either redraws the terminal line or, once nextLog_ has passed, prints a log line;
 * Clear acts only on a drawn terminal line, and the destructor calls it.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace wplx::cli {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

constexpr std::chrono::seconds kFirstLogLine{5};
constexpr std::chrono::seconds kLogInterval{15};

}  // namespace

// A terminal switches log lines off, so the two modes exclude each other; with neither, Show and
// Clear write nothing.
ProgressLine::ProgressLine(bool terminal, bool logLines, std::string prefix)
    : enabled_(terminal),
      logLines_(!terminal && logLines),
      prefix_(std::move(prefix)),
      nextLog_(std::chrono::steady_clock::now() + kFirstLogLine) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::NewStep() { nextLog_ = std::chrono::steady_clock::now() + kFirstLogLine; }

void ProgressLine::Show(const std::string& text, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (logLines_) {
    if (now < nextLog_) return;
    // Counted from now, not from the missed due time, so a late call brings no burst of lines.
    // force has no effect here.
    nextLog_ = now + kLogInterval;
    std::fprintf(stderr, "wplx: %s: %s\n", prefix_.c_str(), text.c_str());
    std::fflush(stderr);
    return;
  }
  if (!enabled_) return;
  // A text that comes too soon is dropped, not kept for later.
  if (!force && shown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  shown_ = true;
  // Carriage return, the text, then erase to the end of the line.
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
}

void ProgressLine::Clear() {
  if (!enabled_ || !shown_) return;
  shown_ = false;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 1572864 bytes start as 1536.0 KiB and become "1.5 MiB". TiB is the last unit, however large
  // the value.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace wplx::cli
