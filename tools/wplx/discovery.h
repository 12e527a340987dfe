// What search and lookup share: the methods by name, their options and
// defaults, the progress line and the time limit that the tool holds to.
#ifndef WPLX_TOOLS_DISCOVERY_H_
#define WPLX_TOOLS_DISCOVERY_H_

#include <wplxnet.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "interrupt.h"
#include "progress.h"

namespace wplx::cli {

struct Method {
  const char* name;
  int32_t value;
  uint32_t defaultTimeoutMs;
};

inline constexpr Method kMethods[] = {
    {"broadcast", XPRN_SEARCH_BROADCAST, 3000},      {"unicast", XPRN_SEARCH_UNICAST, 60000},
    {"combined", XPRN_SEARCH_COMBINED, 20000},       {"cache", XPRN_SEARCH_CACHE_LIST, 2000},
    {"verified", XPRN_SEARCH_CACHE_VERIFIED, 10000},
};

const Method* FindMethod(std::string_view name);

struct DiscoveryOptions {
  const Method* method = nullptr;
  int32_t attempts = 3;
  uint32_t timeoutMs = 0;
  std::string cachePath;  // empty: none
};

// Reads --method (defaultMethod when absent), --timeout (the method's
// default), --attempts, --cache / --no-cache; creates the cache file.
bool ReadDiscoveryOptions(std::string_view command, const Args& args, const char* defaultMethod,
                          DiscoveryOptions* options, int* exitCode);

// The cache path as the library takes it: none for --no-cache.
const char* CachePathArgument(const DiscoveryOptions& options);

// When the tool stops a search that runs past its limit.
std::optional<WaitWatch::Clock::time_point> DeadlineFor(uint32_t timeoutMs);

// Progress of the search on the link, shown from the library's callback.
class SearchProgress {
 public:
  SearchProgress(PrinterLink* link, const DiscoveryOptions& options, std::string_view what);
  void Tick();
  void Clear() { line_.Clear(); }

 private:
  PrinterLink* link_;
  ProgressLine line_;
  std::string what_;
  std::string method_;
  double limitSeconds_;
  std::chrono::steady_clock::time_point start_;
};

// The help of the discovery options, for a help format's "%s".
std::string FormatDiscoveryHelp(const char* format);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_DISCOVERY_H_
