#include <gtest/gtest.h>

#include "core/link.h"
#include "support/memory.h"
#include "wplxnet.h"

namespace {

struct LinkHolder {
  PrinterLink* link = nullptr;
  LinkHolder() { EXPECT_EQ(XPRN_Init(&link), 0); }
  ~LinkHolder() { XPRN_Terminate(&link); }
};

int CancelNever() { return 0; }

TEST(Lifecycle, InitGivesStartingValuesAndRisingSerials) {
  PrinterLink* a = nullptr;
  PrinterLink* b = nullptr;
  int32_t next = wplx::PeekNextSerial();
  ASSERT_EQ(XPRN_Init(&a), 0);
  ASSERT_EQ(XPRN_Init(&b), 0);
  EXPECT_EQ(a->serial, next);
  EXPECT_EQ(b->serial, next + 1);
  EXPECT_EQ(a->datagramSocket.Get(), -1);
  EXPECT_EQ(a->streamSocket.Get(), -1);
  EXPECT_EQ(a->ioEnabled.load(), 1);
  EXPECT_EQ(a->loopsEnabled.load(), 1);
  EXPECT_EQ(a->mode, wplx::LinkMode::Unicast);
  EXPECT_EQ(a->cancelCheck, nullptr);
  EXPECT_EQ(a->apiLevel, 0);
  EXPECT_EQ(a->sequence, 0);
  EXPECT_EQ(a->hostText[0], '\0');
  EXPECT_EQ(a->pendingData, nullptr);
  EXPECT_EQ(XPRN_Terminate(&a), 0);
  EXPECT_EQ(XPRN_Terminate(&b), 0);
  EXPECT_EQ(a, nullptr);
}

TEST(Lifecycle, InitRefusesMissingOrFilledHandle) {
  EXPECT_EQ(XPRN_Init(nullptr), 1);
  LinkHolder h;
  PrinterLink* before = h.link;
  int32_t serial = before->serial;
  EXPECT_EQ(XPRN_Init(&h.link), 1);
  EXPECT_EQ(h.link, before);
  EXPECT_EQ(h.link->serial, serial);
}

TEST(Lifecycle, InitWithoutMemoryLeavesHandleEmpty) {
  PrinterLink* link = nullptr;
  wplx::SetAllocationFailureAfter(0);
  EXPECT_EQ(XPRN_Init(&link), 1);
  wplx::SetAllocationFailureAfter(-1);
  EXPECT_EQ(link, nullptr);
}

TEST(Lifecycle, ConfigOptionsAndLengthRules) {
  LinkHolder h;
  int32_t four = 4, three = 3, eight = 8;
  int32_t level = 110;
  uint32_t interval = 25;
  struct Case {
    int32_t option;
    void* value;
    const int32_t* length;
    int32_t result;
  } cases[] = {
      {0, &level, &four, 0},    {0, &level, &three, 1},
      {0, &level, &eight, 1},   {0, &level, nullptr, 1},
      {0, nullptr, &four, 1},   {2, &interval, &four, 0},
      {2, &interval, &three, 1}, {2, &interval, &eight, 1},
      {3, &level, &four, 1},    {-1, &level, &four, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << c.option);
    EXPECT_EQ(XPRN_Config(h.link, c.option, c.value, c.length), c.result);
  }
  EXPECT_EQ(h.link->apiLevel, 110);
  EXPECT_EQ(h.link->cancelCheckInterval, 25u);
  EXPECT_EQ(XPRN_Config(nullptr, 0, &level, &four), 1);
}

TEST(Lifecycle, FailedConfigChangesNothing) {
  LinkHolder h;
  int32_t four = 4, three = 3, level = 7, other = 9;
  ASSERT_EQ(XPRN_Config(h.link, 0, &level, &four), 0);
  EXPECT_EQ(XPRN_Config(h.link, 0, &other, &three), 1);
  EXPECT_EQ(h.link->apiLevel, 7);
}

TEST(Lifecycle, CancelCallbackSetWhateverLengthAndCleared) {
  LinkHolder h;
  int32_t three = 3;
  EXPECT_EQ(XPRN_Config(h.link, 1, reinterpret_cast<void*>(&CancelNever), &three), 0);
  EXPECT_EQ(h.link->cancelCheck, &CancelNever);
  EXPECT_EQ(XPRN_Config(h.link, 1, nullptr, nullptr), 0);
  EXPECT_EQ(h.link->cancelCheck, nullptr);
}

TEST(Lifecycle, AbortClearsBothFlagsForGood) {
  LinkHolder h;
  EXPECT_EQ(XPRN_Abort(h.link), 0);
  EXPECT_EQ(XPRN_Abort(h.link), 0);
  EXPECT_EQ(h.link->ioEnabled.load(), 0);
  EXPECT_EQ(h.link->loopsEnabled.load(), 0);
  EXPECT_EQ(XPRN_Abort(nullptr), 1);
}

TEST(Lifecycle, TerminateHandleRules) {
  EXPECT_EQ(XPRN_Terminate(nullptr), 0);
  PrinterLink* none = nullptr;
  EXPECT_EQ(XPRN_Terminate(&none), 1);
  // A pending payload goes with the link (leak checking proves it).
  PrinterLink* link = nullptr;
  ASSERT_EQ(XPRN_Init(&link), 0);
  link->pendingData = wplx::AllocateBuffer(100);
  link->pendingLength = 100;
  EXPECT_EQ(XPRN_Terminate(&link), 0);
  EXPECT_EQ(link, nullptr);
}

TEST(Lifecycle, SearchProgressAccessor) {
  LinkHolder h;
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
  EXPECT_EQ(wplx::AllocateBuffer(-5), nullptr);
}

}  // namespace
