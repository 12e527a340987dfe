/*
 * Turns the words of a printer search into settled options, a time limit and a progress line.
 * ReadDiscoveryOptions picks the method first, since the default timeout and the need for a cache
 * file both follow from it, and ends by preparing that file. The resulting options feed
 * CachePathArgument and SearchProgress, while DeadlineFor takes only a time limit.
 */
#include "discovery.h"

#include <cstdio>

#include "common.h"

namespace wplx::cli {

namespace {

// The library's own timers may run a little past a limit (a per-interface
// minimum, the last probe); past this margin the tool stops the search.
constexpr auto kDeadlineMargin = std::chrono::milliseconds(1500);

// The defaults here repeat those in kMethods and ReadDiscoveryOptions, and the -v and --version
// lines repeat kCommonOptionsHelp, so a change there has to be made here too.
constexpr const char* kDiscoveryOptionsHelp =
    "  --method NAME      broadcast, unicast, combined, cache or verified\n"
    "  --timeout MS       time limit of the whole search in milliseconds\n"
    "                     (defaults: broadcast 3000, unicast 60000, combined 20000,\n"
    "                     cache 2000, verified 10000); the tool stops the search\n"
    "                     when it runs out\n"
    "  --attempts N       send attempts per request (default 3)\n"
    "  -v, --verbose      trace every library call and its result on stderr\n"
    "  --version          show the version\n"
    "  --cache PATH       the address cache file (default\n"
    "                     $XDG_CACHE_HOME/wplxnet/printers.cache, else\n"
    "                     ~/.cache/wplxnet/printers.cache; created when missing)\n"
    "  --no-cache         use no cache file: nothing is looked up or recorded\n";

}  // namespace

const Method* FindMethod(std::string_view name) {
  for (const Method& method : kMethods) {
    if (name == method.name) return &method;
  }
  return nullptr;
}

bool ReadDiscoveryOptions(std::string_view command, const Args& args, const char* defaultMethod,
                          DiscoveryOptions* options, int* exitCode) {
  std::string methodName = args.Value("method").value_or(defaultMethod);
  options->method = FindMethod(methodName);
  if (options->method == nullptr) {
    *exitCode =
        UsageError(command, "unknown method '" + methodName +
                                "'; methods: broadcast, unicast, combined, cache, verified");
    return false;
  }
  options->timeoutMs = options->method->defaultTimeoutMs;
  PrinterOptions printer;
  printer.attempts = 3;  // the library's attempts of a search, not tries
  if (!ReadPrinterOptions(command, args, &printer, exitCode)) return false;
  options->attempts = printer.attempts;
  // printer.timeoutMs is 3000 when --timeout is absent, so it is copied only if given; otherwise
  // "combined" would lose its 20000 ms.
  if (args.Has("timeout")) options->timeoutMs = printer.timeoutMs;
  if (args.Has("cache") && args.Has("no-cache")) {
    *exitCode = UsageError(command, "--cache and --no-cache exclude each other");
    return false;
  }
  // For the two cache methods an unusable file ends the command; the others get a warning and
  // search on without one.
  bool cacheNeeded = options->method->value == XPRN_SEARCH_CACHE_LIST ||
                     options->method->value == XPRN_SEARCH_CACHE_VERIFIED;
  // This comes after the option checks because it may create directories and a file, which a usage
  // error would otherwise leave behind.
  std::optional<std::string> cache = PrepareCacheFile(command, args, cacheNeeded, exitCode);
  if (!cache) return false;
  options->cachePath = *cache;
  return true;
}

std::optional<WaitWatch::Clock::time_point> DeadlineFor(uint32_t timeoutMs) {
  // The limit counts from this call: 3000 ms gives a point 4500 ms from now.
  return WaitWatch::Clock::now() + std::chrono::milliseconds(timeoutMs) + kDeadlineMargin;
}

// The pointer refers to options.cachePath, so options must outlive its use and keep that string
// unchanged.
const char* CachePathArgument(const DiscoveryOptions& options) {
  return options.cachePath.empty() ? nullptr : options.cachePath.c_str();
}

// The link is held as a bare pointer and must stay valid as long as Tick may run. Elapsed time
// counts from construction, so the object is best made right before the search starts.
SearchProgress::SearchProgress(PrinterLink* link, const DiscoveryOptions& options,
                               std::string_view what)
    : link_(link),
      line_(StderrIsTerminal(), true, what.starts_with("looking up") ? "lookup" : "search"),
      what_(what),
      method_(options.method->name),
      limitSeconds_(options.timeoutMs / 1000.0),
      start_(std::chrono::steady_clock::now()) {}

void SearchProgress::Tick() {
  if (!line_.enabled()) return;
  int32_t percent = 0;
  XPRN_GetSearchProgress(link_, &percent);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  line_.Show(what_ + " (" + method_ + "): " + std::to_string(percent) + "%  " +
             FormatSeconds(elapsed) + " of " + FormatSeconds(limitSeconds_));
}

// format needs exactly one "%s", with any other percent sign doubled. Text beyond 4095 characters
// is cut off.
std::string FormatDiscoveryHelp(const char* format) {
  char text[4096];
  std::snprintf(text, sizeof text, format, kDiscoveryOptionsHelp);
  return text;
}

}  // namespace wplx::cli
