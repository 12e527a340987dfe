/*
 * Turns the front of the fuzz input into a plan, runs one library command by it and traps when the
 * outcome breaks a rule that holds for whatever reply came. ReadPlan keeps the fields in range;
 * RunPlan then goes one of two ways. RunEngine calls wplx::RunCommand with a destination that
 * suits the command's reply handler, while RunExport goes through the public function for that
 * table row and falls back to the engine for rows without one. Caller buffers are allocated at
 * their exact size, so overruns show as well as wrong results. The replies must be staged on the
 * link before RunPlan.
 */
#include "fuzz/reply_fuzzing.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/command.h"
#include "core/packet.h"
#include "core/reply_handlers.h"
#include "wplxnet.h"

namespace fuzz {
namespace {

// Unlike assert, this stays in force when NDEBUG is defined.
void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// An allocation of exactly size bytes, so that the sanitizer sees every
// byte written or read beyond what the caller offered.
struct Exact {
  // malloc(0) may return null, which a callee could take for a missing argument, so size 0 still
  // gets one byte while the size member stays 0.
  explicit Exact(size_t size) : bytes(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size))), size(size) {
    // The fill is not zero, so a text the library forgot to terminate does not look ended by
    // chance.
    std::memset(bytes, 0xA5, size == 0 ? 1 : size);
  }
  ~Exact() { std::free(bytes); }
  uint8_t* bytes;
  size_t size;
};

// Reads every byte of a buffer the library handed back, so that a length
// beyond the allocation shows.
uint32_t Touch(const uint8_t* bytes, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

// The statuses RunCommand may return; -2, -4 and -13, for example, are not among them and trap.
// The callers narrow the set further, since 2 is accepted from a search only.
bool IsCommandStatus(int32_t status) {
  switch (status) {
    case 0: case 2: case -1: case -3: case -5: case -6: case -7:
    case -8: case -9: case -10: case -11: case -12: case -14: case -15:
      return true;
    default:
      return false;
  }
}

bool Terminated(const char* text, int32_t size) {
  // strnlen stops at size, so an unterminated buffer is not read past its end. With size 4, "abc"
  // gives 3 and passes, while four letters give 4 and fail. A size of 0 has no room for a
  // terminator and passes.
  return size <= 0 || ::strnlen(text, static_cast<size_t>(size)) < static_cast<size_t>(size);
}

void RunEngine(const Plan& plan, PrinterLink* link, bool useStream) {
  const wplx::CommandEntry& command = wplx::kCommandTable[plan.command];
  const bool noBuffer = (plan.flags & kNoReplyBuffer) != 0;
  // A fixed-length command reads its own length from the payload given.
  Exact request(command.requestLength >= 0 ? static_cast<size_t>(command.requestLength) : plan.requestLength);
  if (command.handler == wplx::OnCopyReply) {
    // This handler hands back a buffer through the slot instead of filling one of the caller's, so
    // success must come with a buffer and a length above 0.
    wplx::Buffer slot;
    uint32_t length = plan.room;
    int32_t status = wplx::RunCommand(link, 1, useStream, command.name, request.bytes,
                                      static_cast<int32_t>(plan.requestLength), noBuffer ? nullptr : &slot,
                                      noBuffer ? nullptr : &length, plan.attempts, kCallTimeoutMs);
    Require(IsCommandStatus(status) && status != 2);
    if (status == 0) {
      Require(slot != nullptr && length > 0);
      Touch(slot.get(), length);
    }
    return;
  }
  if (command.handler == wplx::OnSearchReply) {
    Exact records(plan.room);
    // The handler moves next forward and lowers left as it stores records, so the distance moved
    // and the room left must add up to the room given.
    uint8_t* next = records.bytes;
    uint32_t left = plan.room;
    const uint8_t* target = (plan.flags & kWithTarget) ? plan.target : nullptr;
    int32_t status = wplx::RunCommand(link, 1, useStream, command.name, target, 0, noBuffer ? nullptr : &next,
                                      noBuffer ? nullptr : &left, plan.attempts, kCallTimeoutMs);
    Require(IsCommandStatus(status));
    const auto stored = static_cast<uint32_t>(next - records.bytes);
    Require(stored % wplx::kPrinterAddressSize == 0 && stored <= plan.room);
    if (!noBuffer) Require(stored + left == plan.room);
    if (status == 2) {
      // Status 2 means the search stopped at its target, so the last record stored must begin with
      // the target's 6 bytes. Without a buffer next never moves, stored is 0 and a status of 2
      // traps.
      Require(target != nullptr && stored >= wplx::kPrinterAddressSize);
      Require(std::memcmp(next - wplx::kPrinterAddressSize, target, 6) == 0);
    }
    Touch(records.bytes, stored);
    return;
  }
  Exact reply(plan.room);
  uint32_t length = plan.room;
  // A number target is one 32-bit number; the room still says how much the
  // handler may store.
  uint32_t number = 0;
  const bool takesNumber =
      command.handler == wplx::OnUInt32Reply || command.handler == wplx::OnSessionStartReply;
  wplx::ReplyTarget target = noBuffer      ? wplx::ReplyTarget()
                             : takesNumber ? wplx::ReplyTarget(&number)
                                           : wplx::ReplyTarget(reply.bytes);
  int32_t status = wplx::RunCommand(link, 1, useStream, command.name, request.bytes,
                                    static_cast<int32_t>(plan.requestLength), target,
                                    noBuffer ? nullptr : &length, plan.attempts, kCallTimeoutMs);
  Require(IsCommandStatus(status) && status != 2);
  // length went in as the room and may only come back the same or smaller.
  Require(length <= plan.room);
}

// The exports built on the command, with the results the header names for them.
void RunExport(const Plan& plan, PrinterLink* link) {
  const bool variant = (plan.flags & kVariant) != 0;
  const int32_t a = plan.attempts;
  const uint32_t t = kCallTimeoutMs;
  // From 0 to 399: a room of 1023 gives 223. The exports below that fill text or ID buffers take
  // their sizes from it, 0 included.
  const int32_t size = static_cast<int32_t>(plan.room % 400);
  // The case numbers are rows of kCommandTable, so a change in the order of the table must be
  // followed here.
  switch (plan.command) {
    case 1:  // GetVersionInfo
      Require(XPRN_CheckVersion(link, a, t) <= 1);
      return;
    case 2: {  // GetNicInfo
      // Both sizes lie between 0 and 39: a size of 223 gives 23 for the first and 22 for the
      // second.
      Exact mac(static_cast<size_t>(size % 40)), ip(static_cast<size_t>(size / 10));
      int32_t r = XPRN_GetNICInfo(link, reinterpret_cast<char*>(mac.bytes), static_cast<int32_t>(mac.size),
                                  reinterpret_cast<char*>(ip.bytes), static_cast<int32_t>(ip.size), a, t);
      Require(r == 0 || r == 1);
      if (r == 0) {
        Require(Terminated(reinterpret_cast<char*>(mac.bytes), static_cast<int32_t>(mac.size)));
        Require(Terminated(reinterpret_cast<char*>(ip.bytes), static_cast<int32_t>(ip.size)));
      }
      return;
    }
    case 3: {  // SessionStart
      int32_t r = XPRN_SessionStart(link, "fuzz", "host", "job", a, t);
      Require(r == 0 || r == 1 || r == 2);
      return;
    }
    case 4:
      Require(XPRN_SessionEnd(link, a, t) <= 1);
      return;
    case 5: {  // GetSessionInfo
      // Three sizes from one number, so that the buffers run short independently: 223 gives 13, 4
      // and 223.
      int32_t sizes[3] = {size % 70, (size / 3) % 70, size};
      Exact t1(static_cast<size_t>(sizes[0])), t2(static_cast<size_t>(sizes[1])), t3(static_cast<size_t>(sizes[2]));
      int32_t n1 = 0, n2 = 0;
      int32_t r = XPRN_GetSessionInfo(link, &n1, &n2, reinterpret_cast<char*>(t1.bytes), sizes[0],
                                      reinterpret_cast<char*>(t2.bytes), sizes[1], reinterpret_cast<char*>(t3.bytes),
                                      sizes[2], a, t);
      Require(r == 0 || r == 1);
      if (r == 0) {
        Require(Terminated(reinterpret_cast<char*>(t1.bytes), sizes[0]));
        Require(Terminated(reinterpret_cast<char*>(t2.bytes), sizes[1]));
        Require(Terminated(reinterpret_cast<char*>(t3.bytes), sizes[2]));
      }
      return;
    }
    case 6: {  // GetTimeout
      uint32_t value = 0;
      Require(XPRN_GetTimeout(link, &value, a, t) <= 1);
      return;
    }
    case 7:
      Require(XPRN_SetTimeout(link, plan.room, a, t) <= 1);
      return;
    case 8: {  // DataRead, and the status waits on it
      if (variant) {
        int32_t level = 110;
        int32_t four = 4;
        XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four);
        int32_t r = XPRN_CheckPrint(link, a, t);
        Require(r == 0 || r == 1 || r == 3 || r == 4);
        r = (plan.room & 1) ? XPRN_StartPrint(link, 0, 20000) : XPRN_EndPrint(link, 0, 20000);
        Require(r == 0 || r == 1);
        return;
      }
      Exact buffer(plan.room);
      uint32_t length = 0;
      int32_t r = XPRN_DataRead(link, buffer.bytes, &length, plan.room, a, t);
      Require(r == 0 || r == 1);
      if (r == 0) {
        // With room 0 the length is not held to the room, and nothing is read from the buffer.
        Require(plan.room == 0 || length <= plan.room);
        Touch(buffer.bytes, plan.room == 0 ? 0 : length);
      }
      // What was left waiting comes out whole to a buffer that takes it.
      if (link->pendingData != nullptr) {
        // whole.size keeps the pending length for the check below, because the read must leave the
        // link with no pending data.
        Exact whole(link->pendingLength);
        uint32_t again = 0;
        Require(XPRN_DataRead(link, whole.bytes, &again, link->pendingLength, a, t) == 0);
        Require(again == whole.size && link->pendingData == nullptr);
      }
      return;
    }
    case 9: {  // DataWrite
      Exact data(plan.requestLength);
      uint32_t accepted = 0;
      int32_t r = XPRN_DataWrite(link, data.bytes, static_cast<int32_t>(plan.requestLength), &accepted, a, t);
      Require(r == 0 || r == 1 || r == 2);
      // Result 0 stands for the whole data; a partial count has to come with another result.
      if (r == 0) Require(accepted == plan.requestLength);
      return;
    }
    case 10: {  // GetDeviceID
      if (variant) {
        if (plan.room & 1) {
          // 7 is neither of the accepted values, so a success that never wrote the number traps.
          int32_t commandType = 7;
          int32_t r = XPRN_GetCommandType(link, &commandType, a, t);
          Require(r == 0 || r == 1);
          if (r == 0) Require(commandType == 0 || commandType == 1);
        } else {
          Exact name(static_cast<size_t>(size));
          int32_t r = XPRN_GetModelName(link, reinterpret_cast<char*>(name.bytes), size, a, t);
          Require(r == 0 || r == 1);
          if (r == 0) Require(Terminated(reinterpret_cast<char*>(name.bytes), size));
        }
        return;
      }
      Exact buffer(static_cast<size_t>(size));
      // Starts at -1 so that a failure which leaves the length unwritten is told from one that
      // sets it to 0.
      int32_t length = -1;
      int32_t r = XPRN_GetDeviceID(link, buffer.bytes, &length, size, a, t);
      Require(r == 0 || r == 1);
      // The length stays strictly below size, so a success with size 0 or 1 is impossible and
      // traps.
      if (r == 0) Require(length > 0 && length < size);
      if (r == 1 && size > 0) Require(length == 0);
      return;
    }
    case 11:
      Require(XPRN_SoftReset(link, a, t) <= 1);
      return;
    default:  // GetPortConfig, Search: no export runs on a link as it is
      // The datagram socket is used here even when RunPlan was asked for the stream.
      RunEngine(plan, link, false);
      return;
  }
}

}  // namespace

// Takes 12 bytes when they are there. Reads past the end give 0, so even an empty input makes a
// valid plan: row 0, no flags, one attempt, no room.
Plan ReadPlan(Input* input) {
  Plan plan;
  plan.command = input->Byte() % wplx::kCommandCount;
  plan.flags = input->Byte();
  plan.attempts = 1 + input->Byte() % 4;
  plan.room = input->U16() % 1024;
  plan.requestLength = input->Byte();
  Bytes target = input->Take(6);
  // A cut target fills only its first bytes and the rest stay 0; an empty vector may have a null
  // data pointer, which memcpy must not get.
  if (!target.empty()) std::memcpy(plan.target, target.data(), target.size());
  return plan;
}

void RunPlan(const Plan& plan, PrinterLink* link, bool useStream) {
  // A listen-only link goes to the engine even when the plan asks for the export.
  if ((plan.flags & kThroughExport) != 0 && link->mode != wplx::LinkMode::ListenOnly) {
    RunExport(plan, link);
  } else {
    RunEngine(plan, link, useStream);
  }
}

}  // namespace fuzz
