/*
 * Turns the library's blocking calls into cancellable steps of one print job. A Link registers a
 * per-thread watch, and the library's periodic callback consults it to abort a wait on a stop
 * request or a deadline. Session builds on that: Begin locates the printer, opens a link and takes
 * a session, Write feeds one lazily made writer, and Finish or End gives the session back. Begin
 * must have returned Done before data is written. Searches by MAC share one process-wide mutex.
 */
#include "printer_session.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace wplxapp {

namespace {

// Declared to the library so that its status waits take our limits.
constexpr int32_t kApiLevel = 110;
constexpr uint32_t kCancelIntervalMs = 100;

constexpr uint32_t kVerifyTimeoutMs = 2000;
constexpr uint32_t kLookupTimeoutMs = 6000;
// Longer than kLookupTimeoutMs because it bounds the whole lookup: it becomes the link's deadline,
// at which CheckCancel aborts the call.
constexpr uint64_t kLookupLimitMs = 12000;
constexpr uint32_t kSessionTimeoutMs = 5000;
constexpr uint32_t kSessionEndTimeoutMs = 3000;
// How long one session waits for a printer that is not ready before it
// leaves it to other hosts and the job tries again later.
constexpr uint32_t kReadyWaitMs = 20000;
constexpr int kReadyWaits = 3;
constexpr uint32_t kEndWaitMs = 300000;

std::mutex gSearchMutex;

}  // namespace

uint64_t NowMs() {
  // The monotonic clock keeps deadlines right when the wall clock is changed; the values mean
  // nothing outside this running system.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

const char* StepName(Step step) {
  switch (step) {
    case Step::Done: return "done";
    case Step::NotReached: return "not reached";
    case Step::NotReady: return "not ready";
    case Step::Lost: return "connection lost";
    case Step::Cancelled: return "cancelled";
  }
  return "?";
}

// ---- Cancelling ---------------------------------------------------------------

struct Link::Watch {
  PrinterLink* link = nullptr;
  StopCheck stop;
  // In NowMs() time; 0 means no deadline.
  uint64_t deadlineMs = 0;
  bool aborted = false;
};

namespace {

thread_local std::shared_ptr<Link::Watch> tWatch;

// Aborts the watched link once; answers 0 always, so that the SessionEnd
// that follows an abort still waits for its reply.
int CheckCancel() {
  Link::Watch* watch = tWatch.get();
  if (watch == nullptr || watch->aborted || watch->link == nullptr) return 0;
  bool expired = watch->deadlineMs != 0 && NowMs() >= watch->deadlineMs;
  if (!expired && !(watch->stop && watch->stop())) return 0;
  // Set before the abort, so every later callback for this link returns at once and XPRN_Abort is
  // called a single time.
  watch->aborted = true;
  XPRN_Abort(watch->link);
  return 0;
}

}  // namespace

Link::Link(StopCheck stop, uint64_t deadlineMs) {
  if (XPRN_Init(&link_) != 0) {
    link_ = nullptr;
    return;
  }
  watch_ = std::make_shared<Watch>(Watch{link_, std::move(stop), deadlineMs, false});
  // Links can nest on one thread: the newest is watched, and its destructor puts the earlier watch
  // back.
  previous_ = tWatch;
  tWatch = watch_;
  int32_t four = 4;
  uint32_t interval = kCancelIntervalMs;
  XPRN_Config(link_, XPRN_OPTION_CANCEL_CHECK, reinterpret_cast<void*>(&CheckCancel), nullptr);
  XPRN_Config(link_, XPRN_OPTION_CANCEL_INTERVAL, &interval, &four);
  DeclareLevel();
}

Link::~Link() {
  if (link_ == nullptr) return;
  // Cleared before the handle goes away. If the link is destroyed on another thread, the creating
  // thread's tWatch still holds this Watch, and CheckCancel then sees null and does nothing.
  watch_->link = nullptr;
  if (tWatch == watch_) tWatch = previous_;
  XPRN_Close(link_);
  XPRN_Terminate(&link_);
}

bool Link::aborted() const { return watch_ != nullptr && watch_->aborted; }

void Link::DeclareLevel() {
  int32_t four = 4;
  int32_t level = kApiLevel;
  XPRN_Config(link_, XPRN_OPTION_API_LEVEL, &level, &four);
}

bool Link::Open(const std::string& address) {
  if (XPRN_Open(link_, address.c_str()) != 0) return false;
  DeclareLevel();
  return true;
}

void LockSearches() { gSearchMutex.lock(); }
void UnlockSearches() { gSearchMutex.unlock(); }

// ---- Finding the printer ------------------------------------------------------

std::string LastReason(PrinterLink* link) {
  int32_t reason = XPRN_REASON_NONE;
  if (link == nullptr || XPRN_GetLastReason(link, &reason, nullptr) != 0 ||
      reason == XPRN_REASON_NONE)
    return {};
  return XPRN_ReasonText(reason);
}

std::string FindPrinter(const DeviceUri& uri, const std::string& cachePath,
                        const StopCheck& stop, std::string* why) {
  if (!uri.lastAddress.empty()) {
    Link link(stop);
    if (link && link.Open(uri.lastAddress)) {
      char mac[32] = {};
      char address[32] = {};
      if (XPRN_GetNICInfo(link.get(), mac, sizeof(mac), address, sizeof(address), 2,
                          kVerifyTimeoutMs) == 0 &&
          Lower(mac) == uri.mac)
        return uri.lastAddress;
    }
  }
  // Checked here because waiting for the mutex below does not look at stop.
  if (stop && stop()) return {};
  std::lock_guard<std::mutex> hold(gSearchMutex);
  // The deadline is computed once the mutex is held, so time spent queueing behind another search
  // does not use up the lookup's 12 seconds.
  Link link(stop, NowMs() + kLookupLimitMs);
  if (!link) return {};
  char address[32] = {};
  if (XPRN_GetIPAddressEx(link.get(), cachePath.empty() ? nullptr : cachePath.c_str(),
                          uri.mac.c_str(), address, sizeof(address), XPRN_SEARCH_COMBINED,
                          1, kLookupTimeoutMs) != 0) {
    // Must be read while this link still exists; it is closed on return.
    if (why != nullptr) *why = LastReason(link.get());
    return {};
  }
  return address;
}

std::string AskDeviceId(const std::string& address, uint32_t timeoutMs) {
  Link link;
  if (!link || !link.Open(address)) return {};
  uint8_t record[1024];
  int32_t length = 0;
  if (XPRN_GetDeviceID(link.get(), record, &length, sizeof(record), 1, timeoutMs) != 0)
    return {};
  // The reported length is clamped to the buffer, so the span never reaches past record.
  return DeviceIdText(std::span<const uint8_t>(
      record, static_cast<size_t>(std::clamp<int32_t>(length, 0, sizeof(record)))));
}

// ---- A session ----------------------------------------------------------------

namespace {

// A text cut to at most limit bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back while the first byte to be dropped is a continuation byte. With limit 63 and a
  // two-byte character at offsets 62 and 63, end moves to 62 and the whole character is left out.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

Session::Session(DeviceUri uri, std::string cachePath, StopCheck stop)
    : uri_(std::move(uri)), cachePath_(std::move(cachePath)), stop_(std::move(stop)) {}

Session::~Session() {
  End();
  // The writer works on the link's handle, so it goes first; End() before it still needs the link.
  writer_.reset();
  delete link_;
}

Step Session::Begin(const std::string& user, const std::string& title,
                    const std::string& note) {
  End();
  writer_.reset();
  delete link_;
  link_ = nullptr;
  sent_ = 0;
  why_.clear();
  address_ = FindPrinter(uri_, cachePath_, stop_, &why_);
  // Tested before the address, since a cancelled search also comes back empty and would otherwise
  // count as NotReached.
  if (stop_ && stop_()) return Step::Cancelled;
  if (address_.empty()) return Step::NotReached;

  link_ = new Link(stop_);
  if (!*link_ || !link_->Open(address_)) return Step::NotReached;
  int32_t started = XPRN_SessionStart(link_->get(), CutUtf8(user, 63).c_str(),
                                      CutUtf8(title, 63).c_str(), CutUtf8(note, 255).c_str(),
                                      3, kSessionTimeoutMs);
  // Recorded before the abort check: if the stop arrives just as the session is granted, End()
  // still knows there is one to end.
  if (started == XPRN_SESSION_STARTED) open_ = true;
  if (link_->aborted()) return Step::Cancelled;
  if (started == XPRN_SESSION_NOT_STARTED) {
    why_ = "busy with another job";
    return Step::NotReady;
  }
  if (started != XPRN_SESSION_STARTED) {
    why_ = LastReason(link_->get());
    return Step::NotReached;
  }

  // Up to three waits of 20 seconds, so about a minute in all; a cancel during one is noticed
  // right after it returns.
  for (int wait = 0; wait < kReadyWaits; ++wait) {
    if (XPRN_StartPrint(link_->get(), 0, kReadyWaitMs) == 0) return Step::Done;
    if (link_->aborted()) return Step::Cancelled;
  }
  why_ = LastReason(link_->get());
  return Step::NotReady;
}

// The tools' shared write loop: adaptive pieces, the rest of a partly taken
// piece again, never a byte twice.
Step Session::Write(const uint8_t* data, size_t size) {
  if (!open_ || link_ == nullptr) return Step::Lost;
  // Made at the first write and kept for the later ones, so its state and its taken() count carry
  // across calls; Begin discards it along with the link.
  if (!writer_) {
    wplx::tools::WriteOptions options;
    options.stopped = [this] { return link_->aborted() || (stop_ && stop_()); };
    writer_ = std::make_unique<wplx::tools::JobWriter>(link_->get(), options);
  }
  uint64_t before = writer_->taken();
  wplx::tools::WriteStatus status = writer_->Write(std::span<const uint8_t>(data, size));
  // taken() is a running total, so only the growth is added: from 32768 to 40960 adds 8192. This
  // comes before the status check so that a failed write still counts what was accepted.
  sent_ += writer_->taken() - before;
  if (status == wplx::tools::WriteStatus::kDone) return Step::Done;
  // An abort can surface as an ordinary write error, so the link's flag is consulted before
  // reporting Lost, which would make the caller retry.
  if (status == wplx::tools::WriteStatus::kStopped || link_->aborted()) return Step::Cancelled;
  why_ = std::string(wplx::tools::WriteStatusName(status));
  std::string reason = LastReason(link_->get());
  if (!reason.empty()) why_ += ": " + reason;
  return Step::Lost;
}

Step Session::Finish() {
  if (!open_ || link_ == nullptr) return Step::Lost;
  // Everything was taken: a missing end report does not make the job fail,
  // since sending it again would print it twice.
  XPRN_EndPrint(link_->get(), 0, kEndWaitMs);
  // Read before End(), whose own wait may run the callback and set the flag; a stop that late must
  // not turn a finished job into a cancelled one.
  bool cancelled = link_->aborted();
  End();
  return cancelled ? Step::Cancelled : Step::Done;
}

// Harmless to repeat: open_ is cleared whatever the library answers, so a session is ended at most
// once.
void Session::End() {
  if (!open_ || link_ == nullptr) return;
  XPRN_SessionEnd(link_->get(), 3, kSessionEndTimeoutMs);
  open_ = false;
}

}  // namespace wplxapp
