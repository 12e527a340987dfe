/*
 * Sets up simulated printers for the benchmarks: one function builds a lean configuration, the
 * other starts a printer from a given one and hands it to the caller, or returns null after
 * logging why.
 */
#include "bench/fixture.h"

#include "bench/harness.h"

namespace bench {

sim::Config LeanPrinter(const std::string& address) {
  sim::Config config;
  config.address = address;
  config.keepRequests = false;
  config.sink = sim::SinkKind::Discard;
  return config;
}

std::unique_ptr<sim::Printer> StartPrinter(const sim::Config& config) {
  auto printer = std::make_unique<sim::Printer>(config);
  std::string why;
  if (!printer->Start(&why)) {
    Progress("simulated printer on %s: %s", config.address.c_str(), why.c_str());
    return nullptr;
  }
  return printer;
}

}  // namespace bench
