/*
 * Takes a PrinterLink through creation, configuration, abort and termination with the public XPRN_
 * calls, and reads the record's fields directly to see what a call left behind. A result of 0
 * means success and 1 refusal, so the tests pair the returned code with a look at the state. The
 * serial counter and the allocation failure countdown live outside any link and outlast a single
 * test. Serials are therefore compared with a value peeked beforehand, and the countdown is set
 * back to -1 before a test ends. The last test covers the allocation helpers on their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <cstdlib>

#include "core/link.h"
#include "core/transport.h"
#include "support/link_holder.h"
#include "support/memory.h"
#include "wplxnet.h"

namespace {

using testing_support::LinkHolder;

// Just its address matters here: the callback test compares the stored pointer and never runs it.
int CancelNever() { return 0; }

// F_GETFD reads the descriptor flags without changing anything and fails on a closed number. Ask
// straight after the close, since the system hands freed numbers out again.
bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Lifecycle, InitGivesStartingValuesAndRisingSerials) {
  PrinterLink* a = nullptr;
  PrinterLink* b = nullptr;
  // Earlier tests in the same process may have used up serials, so the expectation is relative: if
  // 7 is next, a gets 7 and b gets 8.
  int32_t next = wplx::PeekNextSerial();
  ASSERT_EQ(XPRN_Init(&a), 0);
  ASSERT_EQ(XPRN_Init(&b), 0);
  EXPECT_EQ(a->serial, next);
  EXPECT_EQ(b->serial, next + 1);
  // -1 stands for no socket, because 0 would be a valid descriptor.
  EXPECT_EQ(a->datagramSocket.Get(), -1);
  EXPECT_EQ(a->streamSocket.Get(), -1);
  EXPECT_EQ(a->ioEnabled.load(), 1);
  EXPECT_EQ(a->loopsEnabled.load(), 1);
  EXPECT_EQ(a->mode, wplx::LinkMode::Unicast);
  EXPECT_EQ(a->cancelCheck, nullptr);
  EXPECT_EQ(a->cancelCheckInterval, 0u);
  EXPECT_EQ(a->lastCancelCheck, 0u);
  EXPECT_EQ(a->peer.sin_family, 0);
  EXPECT_EQ(a->peer.sin_addr.s_addr, 0u);
  EXPECT_EQ(a->apiLevel, 0);
  EXPECT_EQ(a->sequence, 0);
  EXPECT_EQ(a->sessionId, 0);
  EXPECT_EQ(a->jobId, 0u);
  EXPECT_EQ(a->hostText[0], '\0');
  // The last slot stands for the whole array: a fill that stopped short would show here.
  EXPECT_EQ(a->resumeAddress[wplx::kInterfaceSlots - 1], 0u);
  EXPECT_EQ(a->pendingData, nullptr);
  EXPECT_EQ(XPRN_Terminate(&a), 0);
  EXPECT_EQ(XPRN_Terminate(&b), 0);
  EXPECT_EQ(a, nullptr);
}

// The counter starts at 1 when the library is loaded. A fresh process
// (the threadsafe death-test style re-executes the binary) shows it.
TEST(Lifecycle, FirstLinkAfterLoadingHasSerialOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status. The && chain reads a serial only once its Init has
  // succeeded, and _Exit leaves without running exit handlers or static destructors.
  EXPECT_EXIT(
      {
        PrinterLink* a = nullptr;
        PrinterLink* b = nullptr;
        bool ok = wplx::PeekNextSerial() == 1 && XPRN_Init(&a) == 0 &&
                  a->serial == 1 && XPRN_Init(&b) == 0 && b->serial == 2;
        XPRN_Terminate(&a);
        XPRN_Terminate(&b);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, InitRefusesMissingOrFilledHandle) {
  EXPECT_EQ(XPRN_Init(nullptr), 1);
  LinkHolder h;
  PrinterLink* before = h.link;
  int32_t serial = before->serial;
  int32_t next = wplx::PeekNextSerial();
  // The holder's link is live. Overwriting the handle would lose it, so Init must leave pointer,
  // record and counter as they were.
  EXPECT_EQ(XPRN_Init(&h.link), 1);
  EXPECT_EQ(h.link, before);
  EXPECT_EQ(h.link->serial, serial);
  EXPECT_EQ(wplx::PeekNextSerial(), next);
}

TEST(Lifecycle, InitWithoutMemoryLeavesHandleEmpty) {
  PrinterLink* link = nullptr;
  int32_t next = wplx::PeekNextSerial();
  wplx::SetAllocationFailureAfter(0);
  EXPECT_EQ(XPRN_Init(&link), 1);
  // Reset before the checks, so that later allocations work again. The EXPECT above does not
  // return on failure, so this line is reached either way.
  wplx::SetAllocationFailureAfter(-1);
  EXPECT_EQ(link, nullptr);
  // A failed Init uses up no serial.
  EXPECT_EQ(wplx::PeekNextSerial(), next);
}

TEST(Lifecycle, ConfigOptionsAndLengthRules) {
  LinkHolder h;
  h.link->apiLevel = 5;
  h.link->cancelCheckInterval = 6;
  int32_t four = 4, three = 3, eight = 8;
  // Each value differs from the one stored, so a failed call that wrote
  // anything shows.
  int32_t level = 110, otherLevel = 111;
  uint32_t interval = 25, otherInterval = 26;
  // The rows run in order on one link, so expected values carry over: the fifth row stores 110,
  // and the rows after it expect 110 even where their own call fails.
  struct Case {
    int32_t option;
    void* value;
    // A pointer, so that a missing length can be told from a wrong one. Of 3, 4 and 8, options 0
    // and 2 take just 4.
    const int32_t* length;
    int32_t result;
    int32_t apiLevel;         // after the call
    uint32_t cancelInterval;  // after the call
  } cases[] = {
      {0, &otherLevel, &three, 1, 5, 6},
      {0, &otherLevel, &eight, 1, 5, 6},
      {0, &otherLevel, nullptr, 1, 5, 6},
      {0, nullptr, &four, 1, 5, 6},
      {0, &level, &four, 0, 110, 6},
      {2, &otherInterval, &three, 1, 110, 6},
      {2, &otherInterval, &eight, 1, 110, 6},
      {2, &otherInterval, nullptr, 1, 110, 6},
      {2, nullptr, &four, 1, 110, 6},
      {2, &interval, &four, 0, 110, 25},
      {3, &otherLevel, &four, 1, 110, 25},
      {-1, &otherLevel, &four, 1, 110, 25},
      {-2147483647 - 1, &otherLevel, &four, 1, 110, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << c.option << " length "
                                    << (c.length ? *c.length : -1));
    EXPECT_EQ(XPRN_Config(h.link, c.option, c.value, c.length), c.result);
    EXPECT_EQ(h.link->apiLevel, c.apiLevel);
    EXPECT_EQ(h.link->cancelCheckInterval, c.cancelInterval);
    EXPECT_EQ(h.link->cancelCheck, nullptr);
  }
  EXPECT_EQ(XPRN_Config(nullptr, 0, &level, &four), 1);
  // Option 1 accepts a null value and length on a real link, so the refusal here comes from the
  // null link alone.
  EXPECT_EQ(XPRN_Config(nullptr, 1, nullptr, nullptr), 1);
}

TEST(Lifecycle, CancelCallbackSetWhateverLengthAndCleared) {
  LinkHolder h;
  // Options 0 and 2 refuse this length; the callback option ignores it.
  int32_t three = 3;
  EXPECT_EQ(
      XPRN_Config(h.link, 1, reinterpret_cast<void*>(&CancelNever), &three), 0);
  EXPECT_EQ(h.link->cancelCheck, &CancelNever);
  EXPECT_EQ(XPRN_Config(h.link, 1, nullptr, nullptr), 0);
  EXPECT_EQ(h.link->cancelCheck, nullptr);
}

TEST(Lifecycle, AbortClearsBothFlagsForGood) {
  LinkHolder h;
  EXPECT_EQ(XPRN_Abort(h.link), 0);
  // A second abort succeeds too and changes nothing.
  EXPECT_EQ(XPRN_Abort(h.link), 0);
  EXPECT_EQ(h.link->ioEnabled.load(), 0);
  EXPECT_EQ(h.link->loopsEnabled.load(), 0);
  EXPECT_EQ(XPRN_Abort(nullptr), 1);
}

TEST(Lifecycle, TerminateHandleRules) {
  // The two kinds of null differ: no handle address gives 0, while an address holding an empty
  // handle gives 1.
  EXPECT_EQ(XPRN_Terminate(nullptr), 0);
  PrinterLink* none = nullptr;
  EXPECT_EQ(XPRN_Terminate(&none), 1);
}

TEST(Lifecycle, TerminateReleasesPendingPayload) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker covers this under AddressSanitizer";
#else
  // A payload this large is mapped on its own, so its release shows in the
  // allocator's count of mapped bytes.
  constexpr int64_t kPayload = 64 << 20;
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  // The link takes over the buffer, and Terminate has to release it along with the record.
  link->pendingData = wplx::AllocateBuffer(kPayload);
  ASSERT_NE(link->pendingData, nullptr);
  link->pendingLength = static_cast<uint32_t>(kPayload);
  // Taken after the allocation, so the 67108864 payload bytes are included and the drop can be
  // measured. The drop may be larger, as mappings are rounded up to whole pages.
  size_t held = mallinfo2().hblkhd;
  EXPECT_EQ(XPRN_Terminate(&link), 0);
  EXPECT_EQ(link, nullptr);
  EXPECT_GE(held - mallinfo2().hblkhd, static_cast<size_t>(kPayload));
#endif
}

// The record owns its descriptors: a host that terminates without closing
// does not leak them.
TEST(Lifecycle, TerminateClosesSocketsLeftOpen) {
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  ASSERT_EQ(
      wplx::OpenTransport(link, 0, "127.0.1.40", 8611, wplx::LinkMode::Unicast),
      0);
  // An unconnected socket is enough to test ownership, and no printer has to listen.
  link->streamSocket.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The numbers are copied out now because the record is gone after Terminate.
  int datagram = link->datagramSocket.Get();
  int stream = link->streamSocket.Get();
  // Without this check a socket that never opened would pass the closed test below.
  ASSERT_TRUE(IsOpenDescriptor(datagram));
  ASSERT_TRUE(IsOpenDescriptor(stream));
  EXPECT_EQ(XPRN_Terminate(&link), 0);
  EXPECT_FALSE(IsOpenDescriptor(datagram));
  EXPECT_FALSE(IsOpenDescriptor(stream));
}

TEST(Lifecycle, SearchProgressAccessor) {
  LinkHolder h;
  // Starts at a value other than 42, so the check shows that the call wrote it.
  int32_t percent = -1;
  h.link->progress = 42;
  EXPECT_EQ(XPRN_GetSearchProgress(h.link, &percent), 0);
  EXPECT_EQ(percent, 42);
  EXPECT_EQ(XPRN_GetSearchProgress(nullptr, &percent), 1);
  EXPECT_EQ(XPRN_GetSearchProgress(h.link, nullptr), 1);
}

TEST(Memory, ZeroFilledAndEmptyRequestsYieldNone) {
  auto buffer = wplx::AllocateBuffer(64);
  ASSERT_NE(buffer, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(buffer[i], 0);
  EXPECT_EQ(wplx::AllocateBuffer(0), nullptr);
  // A negative size must be caught before it turns into a huge unsigned one.
  EXPECT_EQ(wplx::AllocateBuffer(-5), nullptr);
  EXPECT_EQ(wplx::AllocateZeroed(0), nullptr);
  // The failure seam: the next n succeed, then none until reset.
  wplx::SetAllocationFailureAfter(1);
  // With the countdown at 1, this request uses up the one success and the next yields null.
  auto first = wplx::AllocateBuffer(8);
  auto second = wplx::AllocateBuffer(8);
  wplx::SetAllocationFailureAfter(-1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
}

}  // namespace
