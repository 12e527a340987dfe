// A link from XPRN_Init, closed and terminated when the holder goes.
#ifndef WPLXNET_TESTS_SUPPORT_LINK_HOLDER_H_
#define WPLXNET_TESTS_SUPPORT_LINK_HOLDER_H_

#include <gtest/gtest.h>

#include "core/link.h"
#include "wplxnet.h"

namespace testing_support {

struct LinkHolder {
  PrinterLink* link = nullptr;
  LinkHolder() { EXPECT_EQ(XPRN_Init(&link), 0); }
  // XPRN_Terminate leaves the sockets to XPRN_Close.
  ~LinkHolder() {
    if (link != nullptr) XPRN_Close(link);
    XPRN_Terminate(&link);
  }
  LinkHolder(const LinkHolder&) = delete;
  LinkHolder& operator=(const LinkHolder&) = delete;
  PrinterLink* operator->() const { return link; }
};

}  // namespace testing_support

#endif  // WPLXNET_TESTS_SUPPORT_LINK_HOLDER_H_
