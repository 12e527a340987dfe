#include "services/session.h"

#include <cstring>

#include "core/command.h"
#include "support/bytes.h"
#include "support/utf.h"

namespace wplx {
namespace {

// One text field of the SessionStart request and the GetSessionInfo reply:
// UTF-16BE with the mark FE FF, zero-padded. The caller's texts go in the
// order text2, text1, text3.
struct TextField {
  uint32_t requestOffset;
  uint32_t replyOffset;
  uint32_t size;
};
constexpr TextField kFieldOfText1{72, 68, 64};
constexpr TextField kFieldOfText2{8, 4, 64};
constexpr TextField kFieldOfText3{136, 132, 256};

constexpr uint32_t kStartCountOffset = 0;
constexpr uint32_t kJobIdOffset = 4;
constexpr uint32_t kMarkSize = 2;
constexpr uint32_t kTimeoutPayloadSize = 4;
constexpr uint32_t kTimeoutLimit = 0x10000;

// One reply buffer per thread: a single-threaded host sees exactly one
// buffer that every call clears and fills, while links driven from
// separate threads cannot overwrite each other's replies.
thread_local uint8_t sessionInfoReply[kSessionInfoReplySize];

// A text fits when its terminating zero lies within the field.
bool FitsField(const char* text, uint32_t fieldSize) {
  return ::strnlen(text, fieldSize) < fieldSize;
}

// Capacity one below the field leaves at least one zero unit behind the
// text. A text that cannot be converted (empty, or an undecodable byte)
// leaves the whole field zero, without the mark.
void PutTextField(uint8_t* payload, const TextField& field, const char* text) {
  uint8_t* out = payload + field.requestOffset;
  if (Utf8ToUtf16Be(out, field.size - 1, reinterpret_cast<const uint8_t*>(text),
                    static_cast<uint32_t>(std::strlen(text))) < 0)
    ByteFill(out, 0, field.size);
}

// A field without the mark (an empty field, a short reply) gives an empty
// text. A buffer of size 1 has room for the terminating zero only; it is
// never handed to the converter, whose capacity 0 would mean no bound.
void TakeTextField(const TextField& field, char* text, int32_t size) {
  if (size <= 1) return;
  const uint8_t* in = sessionInfoReply + field.replyOffset;
  if (Utf16BeToUtf8(reinterpret_cast<uint8_t*>(text),
                    static_cast<uint32_t>(size - 1), in,
                    field.size - kMarkSize) < 0)
    ByteFill(text, 0, size);
}

}  // namespace

int32_t SessionStart(PrinterLink* link, const char* text1, const char* text2,
                     const char* text3, int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return 1;
  if (text1 == nullptr || text2 == nullptr || text3 == nullptr) return 1;
  uint8_t payload[kSessionStartPayloadSize] = {};
  if (!FitsField(text1, kFieldOfText1.size) ||
      !FitsField(text2, kFieldOfText2.size) ||
      !FitsField(text3, kFieldOfText3.size))
    return 1;
  PutTextField(payload, kFieldOfText1, text1);
  PutTextField(payload, kFieldOfText2, text2);
  PutTextField(payload, kFieldOfText3, text3);
  // The request counts even when it then fails. The count wraps like the
  // 32-bit field it is sent in, instead of overflowing.
  StoreBe32(payload + kStartCountOffset,
            static_cast<uint32_t>(link->startCount));
  link->startCount =
      static_cast<int32_t>(static_cast<uint32_t>(link->startCount) + 1u);
  StoreBe32(payload + kJobIdOffset, link->jobId);

  uint32_t replyLength = sizeof(link->jobId);
  int32_t status = RunCommand(link, kAbortable, kOverDatagram, "SessionStart",
                              payload, kSessionStartPayloadSize, &link->jobId,
                              &replyLength, attempts, timeoutMs);
  switch (status) {
    case kCommandOk:            // started; the stream socket is open
    case kCommandAlready8501:   // printer says so; nothing changed
      return 0;
    case kCommandNumberOnly8502:  // job number kept, no session opened
      return 2;
    default:
      return 1;
  }
}

int32_t SessionEnd(PrinterLink* link, int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return 1;
  link->jobId = 0;
  link->startCount = 0;
  // Not abortable: the printer is told even after an abort.
  int32_t status =
      RunCommand(link, kNotAbortable, kOverDatagram, "SessionEnd", nullptr, 0,
                 nullptr, nullptr, attempts, timeoutMs);
  return status == kCommandOk ? 0 : 1;
}

int32_t GetSessionInfo(PrinterLink* link, int32_t* number1, int32_t* number2,
                       char* text1, int32_t size1, char* text2, int32_t size2,
                       char* text3, int32_t size3, int32_t attempts,
                       uint32_t timeoutMs) {
  if (link == nullptr || number1 == nullptr || number2 == nullptr ||
      text1 == nullptr || text2 == nullptr || text3 == nullptr)
    return 1;
  if (size1 <= 0 || size2 <= 0 || size3 <= 0) return 1;
  ByteFill(text1, 0, size1);
  ByteFill(text2, 0, size2);
  ByteFill(text3, 0, size3);

  ByteFill(sessionInfoReply, 0, kSessionInfoReplySize);
  uint32_t replyLength = kSessionInfoReplySize;
  if (RunCommand(link, kAbortable, kOverDatagram, "GetSessionInfo", nullptr, 0,
                 sessionInfoReply, &replyLength, attempts,
                 timeoutMs) != kCommandOk)
    return 1;
  // The reply handler has put both numbers into host order.
  uint16_t first = 0;
  uint16_t second = 0;
  std::memcpy(&first, sessionInfoReply, sizeof first);
  std::memcpy(&second, sessionInfoReply + sizeof first, sizeof second);
  *number1 = first;
  *number2 = second;
  TakeTextField(kFieldOfText1, text1, size1);
  TakeTextField(kFieldOfText2, text2, size2);
  TakeTextField(kFieldOfText3, text3, size3);
  return 0;
}

int32_t SetTimeout(PrinterLink* link, uint32_t value, int32_t attempts,
                   uint32_t timeoutMs) {
  if (link == nullptr || value >= kTimeoutLimit) return 1;
  uint8_t payload[kTimeoutPayloadSize];
  StoreBe32(payload, value);
  int32_t status =
      RunCommand(link, kAbortable, kOverStream, "SetTimeout", payload,
                 kTimeoutPayloadSize, nullptr, nullptr, attempts, timeoutMs);
  return status == kCommandOk ? 0 : 1;
}

int32_t GetTimeout(PrinterLink* link, uint32_t* valueOut, int32_t attempts,
                   uint32_t timeoutMs) {
  if (link == nullptr || valueOut == nullptr) return 1;
  *valueOut = 0;
  // Received into a local: a refused reply (status 0x8502) also carries a
  // number, and the caller's value must stay 0 then.
  uint32_t value = 0;
  uint32_t replyLength = sizeof value;
  if (RunCommand(link, kAbortable, kOverStream, "GetTimeout", nullptr, 0,
                 &value, &replyLength, attempts, timeoutMs) != kCommandOk)
    return 1;
  *valueOut = value;
  return 0;
}

int32_t SoftReset(PrinterLink* link, int32_t attempts, uint32_t timeoutMs) {
  if (link == nullptr) return 1;
  link->jobId = 0;
  // Not abortable, like SessionEnd; the session itself is left as it is.
  int32_t status =
      RunCommand(link, kNotAbortable, kOverDatagram, "SoftReset", nullptr, 0,
                 nullptr, nullptr, attempts, timeoutMs);
  return status == kCommandOk ? 0 : 1;
}

}  // namespace wplx
