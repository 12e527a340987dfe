#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace wplx::cli {

namespace {

std::atomic<int> g_signal{0};
std::atomic<PrinterLink*> g_signalLink{nullptr};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<PrinterLink*>::is_always_lock_free);

void OnStopSignal(int signalNumber) {
  g_signal.store(signalNumber);
  PrinterLink* link = g_signalLink.load();
  if (link != nullptr) XPRN_Abort(link);
}

// The state of the one WaitWatch in force; used from the library's
// callback on the main thread only.
struct WatchState {
  PrinterLink* link = nullptr;
  std::optional<WaitWatch::Clock::time_point> deadline;
  std::function<void()> tick;
  bool deadlineReached = false;
};
std::optional<WatchState> g_watch;

// After a stop signal the answer stays 0: XPRN_Abort has stopped the
// abortable waits, and a negative answer would also stop the session end
// that must still reach the printer.
int OnCancelCheck() {
  if (!g_watch) return 0;
  WatchState* watch = &*g_watch;
  if (watch->deadline && WaitWatch::Clock::now() >= *watch->deadline) {
    if (!watch->deadlineReached) {
      watch->deadlineReached = true;
      XPRN_Abort(watch->link);
    }
    return -1;
  }
  if (watch->tick) watch->tick();
  return 0;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read of the print data returns at once.
  // SA_RESETHAND: the second Ctrl-C ends the program the usual way.
  action.sa_flags = SA_RESETHAND;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before = {};
    sigaction(signalNumber, nullptr, &before);
    // Started with Ctrl-C or hangups ignored (nohup, a background job of a
    // script): they stay ignored. SIGTERM is always served.
    if (signalNumber != SIGTERM && before.sa_handler == SIG_IGN) continue;
    sigaction(signalNumber, &action, nullptr);
  }
  // Output to a closed pipe is reported as a write error instead.
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_signal.load() != 0; }
int InterruptSignal() { return g_signal.load(); }

void WatchLinkForSignals(PrinterLink* link) {
  g_signalLink.store(link);
  if (Interrupted() && link != nullptr) XPRN_Abort(link);
}

void UnwatchLinkForSignals() {
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signalNumber);
  // No handler may be between reading the pointer and using it now.
  sigprocmask(SIG_BLOCK, &stopSignals, &previous);
  g_signalLink.store(nullptr);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

constexpr uint32_t kWatchIntervalMs = 100;

void SetCancelCheck(PrinterLink* link, CancelCheck callback) {
  int32_t four = 4;
  uint32_t intervalMs = kWatchIntervalMs;
  XPRN_Config(link, XPRN_OPTION_CANCEL_CHECK, reinterpret_cast<void*>(callback), &four);
  XPRN_Config(link, XPRN_OPTION_CANCEL_INTERVAL, &intervalMs, &four);
}

}  // namespace

WaitWatch::WaitWatch(PrinterLink* link, std::optional<Clock::time_point> deadline,
                     std::function<void()> tick)
    : link_(link) {
  g_watch.emplace(WatchState{link, deadline, std::move(tick), false});
  SetCancelCheck(link_, OnCancelCheck);
}

// Without the callback the link's waits sleep until data, their deadline or
// XPRN_Abort (the signal handler's).
WaitWatch::~WaitWatch() {
  SetCancelCheck(link_, nullptr);
  g_watch.reset();
}

bool WaitWatch::DeadlineReached() const { return g_watch && g_watch->deadlineReached; }

}  // namespace wplx::cli
