/*
 * Repeats library calls that got no answer, within a number of calls, a deadline and a stop check.
 * The loop is in the Retry overload without a link; the overload with one wraps it, noting the
 * library's reason after a failed call and letting that reason decide on another try. StartSession
 * and EndSessionDetailed run on the link overload and turn its outcome into what the caller must
 * know about the session.
 */
#include "retry.h"

#include <cstdio>
#include <string>

#include "trace.h"

namespace wplx::tools {
namespace {

// A call that waited for an answer ends at its limit, give or take the
// clock's granularity; an answer ends it sooner.
constexpr uint64_t kLimitSlackMs = 20;

}  // namespace

bool Unanswered(int32_t result, uint64_t elapsedMs, uint32_t limitMs) {
  // With a limit of 1000 ms a failure after 985 ms counts as unanswered, one after 400 ms as
  // answered. With a limit of 20 ms or less any failure counts as unanswered.
  return result == 1 && elapsedMs + kLimitSlackMs >= limitMs;
}

bool Unanswered(int32_t result, uint64_t elapsedMs, uint32_t limitMs,
                const FailureReason& reason) {
  if (result != 1) return false;
  if (reason.reason == XPRN_REASON_NONE) return Unanswered(result, elapsedMs, limitMs);
  return reason.reason == XPRN_REASON_TIMEOUT;
}

FailureReason LastReason(const PrinterLink* link) {
  FailureReason reason;
  // If the reason cannot be read, the default XPRN_REASON_NONE makes Unanswered fall back on the
  // elapsed time.
  if (XPRN_GetLastReason(link, &reason.reason, &reason.statusWord) != 0) return FailureReason{};
  return reason;
}

std::string ReasonText(const FailureReason& reason) {
  std::string text = XPRN_ReasonText(reason.reason);
  if (reason.statusWord != 0) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%04x", static_cast<unsigned>(reason.statusWord));
    text += std::string(" (status word ") + word + ")";
  }
  return text;
}

RetryOutcome Retry(std::string_view name, const PrinterLink* link, const RetryBounds& bounds,
                   const Deadline& deadline, const Request& request, const StopCheck& stopped) {
  // Shared by the two lambdas below: the first sets it during the call, the second reads it right
  // after to decide on a retry. Both hold references, so it must outlive the inner Retry.
  FailureReason last;
  RetryOutcome outcome = Retry(
      name, bounds, deadline,
      [&](int32_t attempts, uint32_t timeoutMs) {
        int32_t result = request(attempts, timeoutMs);
        // A result other than 1 clears the reason of an earlier try, so the outcome describes the
        // last call.
        last = result == 1 ? LastReason(link) : FailureReason{};
        if (result == 1 && Tracing()) Trace("  why: " + ReasonText(last));
        return result;
      },
      stopped,
      [&last](int32_t result, uint64_t elapsedMs, uint32_t limitMs) {
        return Unanswered(result, elapsedMs, limitMs, last);
      });
  outcome.reason = last;
  return outcome;
}

RetryOutcome Retry(std::string_view name, const RetryBounds& bounds, const Deadline& deadline,
                   const Request& request, const StopCheck& stopped,
                   const RetryWhen& retryWhen) {
  RetryOutcome outcome;
  for (int call = 0; call < bounds.calls; ++call) {
    if (stopped && stopped()) {
      outcome.stopped = true;
      break;
    }
    // With 300 ms left and callMs 1000 the call gets 300 ms. At 0 no call is made, and if it would
    // have been the first, result keeps its default of 1.
    uint32_t limitMs = deadline.LeftMs(bounds.callMs);
    if (limitMs == 0) {
      outcome.deadline = true;
      break;
    }
    auto start = Deadline::Clock::now();
    outcome.result = request(bounds.attempts, limitMs);
    ++outcome.calls;
    outcome.lastCallMs = ElapsedMs(start);
    outcome.lastLimitMs = limitMs;
    if (Tracing()) {
      Trace(std::string(name) + " (try " + std::to_string(call + 1) + ", limit " +
            std::to_string(limitMs) + " ms) -> " + std::to_string(outcome.result) + " after " +
            std::to_string(outcome.lastCallMs) + " ms");
    }
    bool again = retryWhen ? retryWhen(outcome.result, outcome.lastCallMs, limitMs)
                           : Unanswered(outcome.result, outcome.lastCallMs, limitMs);
    if (!again) break;
  }
  // A stop that came during the last call is noted here, because the loop may have ended without
  // asking again. stopped can therefore be true together with result 0.
  if (outcome.calls > 0 && !outcome.stopped && stopped && stopped()) outcome.stopped = true;
  return outcome;
}

SessionStartOutcome StartSession(PrinterLink* link, const char* text1, const char* text2,
                                 const char* text3, const RetryBounds& bounds,
                                 const Deadline& deadline, const StopCheck& stopped) {
  SessionStartOutcome outcome;
  RetryOutcome tries = Retry(
      "XPRN_SessionStart", link, bounds, deadline,
      [&](int32_t attempts, uint32_t timeoutMs) {
        int32_t result = XPRN_SessionStart(link, text1, text2, text3, attempts, timeoutMs);
        // 1 also covers a start the printer took whose reply was lost, or
        // whose stream connection failed afterwards.
        if (result == 0 || result == 1) outcome.mayHaveStarted = true;
        return result;
      },
      stopped);
  outcome.result = tries.result;
  outcome.calls = tries.calls;
  outcome.stopped = tries.stopped;
  outcome.unanswered = tries.unanswered();
  outcome.reason = tries.reason;
  return outcome;
}

SessionEndOutcome EndSessionDetailed(PrinterLink* link, const RetryBounds& bounds) {
  // With no deadline and no stop check, bounds alone limits the tries: the default 5 calls of 1000
  // ms take about 5 s at most.
  RetryOutcome tries = Retry("XPRN_SessionEnd", link, bounds, Deadline::Never(),
                             [link](int32_t attempts, uint32_t timeoutMs) {
                               return XPRN_SessionEnd(link, attempts, timeoutMs);
                             });
  SessionEndOutcome outcome;
  outcome.calls = tries.calls;
  outcome.answered = tries.calls > 0 && !tries.unanswered();
  // A second call happens only after an unanswered first, so a refusal then means the lost request
  // got through. No answer on call 1 and a refusal on call 2 give ended = true; a refusal on call
  // 1 gives false.
  outcome.ended = tries.result == 0 || (outcome.answered && tries.calls > 1);
  outcome.reason = tries.reason;
  return outcome;
}

int32_t EndSession(PrinterLink* link, const RetryBounds& bounds) {
  return EndSessionDetailed(link, bounds).ended ? 0 : 1;
}

}  // namespace wplx::tools
