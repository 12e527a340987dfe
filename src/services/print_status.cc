#include "services/print_status.h"

#include "core/failure_reason.h"
#include "services/data_channel.h"
#include "services/identity.h"
#include "support/bytes.h"
#include "support/wait_clock.h"

namespace wplx {
namespace {

// One read of the waits; CheckPrint uses the caller's values instead.
constexpr int32_t kPollAttempts = 1;

// The status record: two length bytes, then KEY:value; fields.
struct StatusRecord {
  uint8_t bytes[kStatusRecordSize] = {};
  uint32_t length = 0;
};

int32_t ReadRecord(PrinterLink* link, StatusRecord* record, int32_t attempts,
                   uint32_t timeoutMs) {
  return DataRead(link, record->bytes, &record->length, kStatusRecordSize,
                  attempts, timeoutMs);
}

// Each answer lives in the shared field buffer until the next lookup, so it
// is compared at once.
const char* Field(const StatusRecord& record, const char* key, int32_t item) {
  return FindDeviceIdField(record.bytes, kStatusRecordSize, key, item);
}
bool Is(const char* found, const char* value) {
  return TextCompare(found, value) == 0;
}

uint32_t WaitLimit(const PrinterLink* link, uint32_t timeoutMs) {
  return link->apiLevel >= kCallerLimitApiLevel ? timeoutMs
                                                : kDefaultWaitLimitMs;
}

// The readiness rule of StartPrint, for one record that was read.
enum class Readiness { Ready, NotReady, FieldMissing };

Readiness JudgeReadiness(const StatusRecord& record) {
  const char* state = Field(record, "DBS:", 1);
  if (state == nullptr) return Readiness::FieldMissing;
  if (!Is(state, "NO") && !Is(state, "UK")) return Readiness::NotReady;
  const char* document = Field(record, "DOC:", 1);
  if (document == nullptr) return Readiness::FieldMissing;
  if (Is(document, "6") || Is(document, "7")) return Readiness::NotReady;
  const char* process = Field(record, "PID:", 2);
  if (process == nullptr) return Readiness::FieldMissing;
  return Is(process, "00") ? Readiness::Ready : Readiness::NotReady;
}

// The pause between polls; false when the link was aborted meanwhile.
bool PauseBetweenPolls(PrinterLink* link) {
  WaitSleepMs(kPollPauseMs);
  if (link->loopsEnabled.load() != 0) return true;
  NoteFailure(link, XPRN_REASON_ABORTED);
  return false;
}

// Refusals shared by the status operations.
bool Refused(PrinterLink* link) {
  if (link == nullptr) return true;
  if (link->ivecSupported != 1) return false;
  NoteFailure(link, XPRN_REASON_UNSUPPORTED);
  return true;
}

bool Aborted(PrinterLink* link) {
  if (link->loopsEnabled.load() != 0) return false;
  NoteFailure(link, XPRN_REASON_ABORTED);
  return true;
}

int32_t WaitLimitReached(PrinterLink* link) {
  NoteFailure(link, XPRN_REASON_NOT_READY);
  return 1;
}

}  // namespace

int32_t ReadPrintStatus(PrinterLink* link, int32_t attempts,
                        uint32_t timeoutMs) {
  if (Refused(link)) return kNoStatus;
  StatusRecord record;
  if (ReadRecord(link, &record, attempts, timeoutMs) != 0) return kNoStatus;

  const char* state = Field(record, "DBS:", 1);
  if (state == nullptr) return kJobRunning;
  if (Is(state, "DS")) return kJobEnded;
  if (Is(state, "SL") || Is(state, "SD")) return kJobEndedSl;
  if (!Is(state, "NO") && !Is(state, "UK")) return kJobRunning;
  // An idle or unknown state ends the job only when process, document and
  // device all report nothing left.
  if (!Is(Field(record, "PID:", 2), "00")) return kJobRunning;
  if (!Is(Field(record, "DOC:", 3), "NO")) return kJobRunning;
  if (!Is(Field(record, "DSC:", 1), "NO")) return kJobRunning;
  return kJobEnded;
}

int32_t StartPrint(PrinterLink* link, int32_t /*unused*/, uint32_t timeoutMs) {
  if (Refused(link)) return 1;
  const uint32_t limit = WaitLimit(link, timeoutMs);
  const uint32_t t0 = WaitNowMs();
  if (Aborted(link)) return 1;

  // Never reset: records without the needed fields add up too, but only a
  // failed read compares the count with the limit.
  int32_t failures = 0;
  for (;;) {
    if (WaitNowMs() - t0 >= limit) return WaitLimitReached(link);
    StatusRecord record;
    if (ReadRecord(link, &record, kPollAttempts, kPollTimeoutMs) != 0) {
      if (++failures > kFailureLimit) return 1;
    } else {
      switch (JudgeReadiness(record)) {
        case Readiness::Ready:
          return 0;
        case Readiness::FieldMissing:
          ++failures;
          break;
        case Readiness::NotReady:
          break;
      }
    }
    if (!PauseBetweenPolls(link)) return 1;
  }
}

int32_t EndPrint(PrinterLink* link, int32_t /*unused*/, uint32_t timeoutMs) {
  if (Refused(link)) return 1;
  const uint32_t limit = WaitLimit(link, timeoutMs);
  const uint32_t t0 = WaitNowMs();
  if (Aborted(link)) return 1;

  // Counts failed polls in a row: any status read starts it again.
  int32_t failures = 0;
  for (;;) {
    if (WaitNowMs() - t0 >= limit) return WaitLimitReached(link);
    int32_t state = ReadPrintStatus(link, kPollAttempts, kPollTimeoutMs);
    if (state == kJobEnded || state == kJobEndedSl) return 0;
    if (state == kJobRunning) {
      failures = 0;
    } else if (++failures > kFailureLimit) {
      return 1;
    }
    if (!PauseBetweenPolls(link)) return 1;
  }
}

int32_t CheckPrint(PrinterLink* link, int32_t attempts, uint32_t timeoutMs) {
  if (Refused(link)) return 1;
  return ReadPrintStatus(link, attempts, timeoutMs);
}

}  // namespace wplx
