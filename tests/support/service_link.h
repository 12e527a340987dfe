// A simulated printer and a link opened on it, for the service tests.
#ifndef WPLXNET_TESTS_SUPPORT_SERVICE_LINK_H_
#define WPLXNET_TESTS_SUPPORT_SERVICE_LINK_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "sim/printer.h"
#include "support/timing.h"
#include "wplxnet.h"

namespace service_test {

// Attempts and time limit of an ordinary command in these tests.
constexpr int32_t kAttempts = 3;
constexpr uint32_t kTimeoutMs = 3000;

inline sim::Config PrinterAt(const char* address) {
  sim::Config config;
  config.address = address;
  return config;
}

class PrinterAndLink {
 public:
  explicit PrinterAndLink(sim::Config config)
      : printer(std::move(config)) {}
  ~PrinterAndLink() {
    if (link != nullptr) {
      XPRN_Close(link);
      XPRN_Terminate(&link);
    }
  }
  PrinterAndLink(const PrinterAndLink&) = delete;
  PrinterAndLink& operator=(const PrinterAndLink&) = delete;

  // Starts the printer and opens the link on it: XPRN_Open for port kind 0,
  // XPRN_OpenEx otherwise.
  testing::AssertionResult Start(int32_t portKind = 0) {
    std::string why;
    if (!printer.Start(&why))
      return testing::AssertionFailure() << "printer: " << why;
    if (XPRN_Init(&link) != 0) return testing::AssertionFailure() << "init";
    int32_t opened =
        portKind == 0
            ? XPRN_Open(link, printer.Address().c_str())
            : XPRN_OpenEx(link, printer.Address().c_str(), portKind, kAttempts,
                          kTimeoutMs);
    if (opened != 0) return testing::AssertionFailure() << "open";
    return testing::AssertionSuccess();
  }

  // XPRN_Config option 0; at 110 and above the status waits take the
  // caller's limit.
  void DeclareLevel(int32_t level) {
    int32_t four = 4;
    ASSERT_EQ(XPRN_Config(link, 0, &level, &four), 0);
  }

  sim::Printer printer;
  PrinterLink* link = nullptr;
};

using testing_support::Stopwatch;

}  // namespace service_test

#endif  // WPLXNET_TESTS_SUPPORT_SERVICE_LINK_H_
