// Ctrl-C and the library's cancel callback.
//
// SIGINT, SIGTERM and SIGHUP set a flag and call XPRN_Abort on the link in
// use; XPRN_Abort is async-signal-safe and wakes a sleeping wait at once.
// The aborted call then returns on its own, and the command ends its work
// (a print still ends its session, which runs after an abort). A second
// signal of the same kind ends the program at once. No callback is needed
// for that: a link has a CancelCheck only while a WaitWatch (a deadline of
// the tool's own, or progress lines) lives, so other waits sleep.
#ifndef WPLX_TOOLS_INTERRUPT_H_
#define WPLX_TOOLS_INTERRUPT_H_

#include <wplxnet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace wplx::cli {

void InstallInterruptHandlers();

// True once a stop signal arrived.
bool Interrupted();
// The signal that arrived, or 0.
int InterruptSignal();

// Makes link the one that the signal handler aborts, until
// UnwatchLinkForSignals. A signal that came before is applied at once.
void WatchLinkForSignals(PrinterLink* link);
// Called before the link is terminated: the handler never sees a freed link.
void UnwatchLinkForSignals();

// While one exists, the link has a CancelCheck callback, asked every
// 100 ms, that aborts the link once the deadline has passed and calls tick
// (for progress lines). The callback is removed again when it ends.
class WaitWatch {
 public:
  using Clock = std::chrono::steady_clock;
  WaitWatch(PrinterLink* link, std::optional<Clock::time_point> deadline,
            std::function<void()> tick);
  ~WaitWatch();
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  // True when this watch aborted the link for its deadline.
  bool DeadlineReached() const;

 private:
  PrinterLink* link_;
};

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_INTERRUPT_H_
