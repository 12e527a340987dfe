// wplx search and wplx lookup: the discovery calls, with a time limit that
// the tool holds to, progress on a terminal and a clean stop on Ctrl-C.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "interrupt.h"
#include "progress.h"
#include "text.h"

namespace wplx::cli {

namespace {

struct Method {
  const char* name;
  int32_t value;
  uint32_t defaultTimeoutMs;
};

constexpr Method kMethods[] = {
    {"broadcast", XPRN_SEARCH_BROADCAST, 3000},
    {"unicast", XPRN_SEARCH_UNICAST, 60000},
    {"combined", XPRN_SEARCH_COMBINED, 20000},
    {"cache", XPRN_SEARCH_CACHE_LIST, 2000},
    {"verified", XPRN_SEARCH_CACHE_VERIFIED, 10000},
};

// The library's own timers may run a little past a limit (a per-interface
// minimum, the last probe); past this margin the tool stops the search.
constexpr auto kDeadlineMargin = std::chrono::milliseconds(1500);

const Method* FindMethod(std::string_view name) {
  for (const Method& method : kMethods) {
    if (name == method.name) return &method;
  }
  return nullptr;
}

struct DiscoveryOptions {
  const Method* method = nullptr;
  int32_t attempts = 3;
  uint32_t timeoutMs = 0;
  std::string cachePath;  // empty: none
};

bool ReadDiscoveryOptions(std::string_view command, const Args& args, const char* defaultMethod,
                          DiscoveryOptions* options, int* exitCode) {
  std::string methodName = args.Value("method").value_or(defaultMethod);
  options->method = FindMethod(methodName);
  if (options->method == nullptr) {
    *exitCode = UsageError(command, "unknown method '" + methodName +
                                        "'; methods: broadcast, unicast, combined, cache, verified");
    return false;
  }
  options->timeoutMs = options->method->defaultTimeoutMs;
  PrinterOptions printer;
  if (!ReadPrinterOptions(command, args, &printer, exitCode)) return false;
  options->attempts = printer.attempts;
  if (args.Has("timeout")) options->timeoutMs = printer.timeoutMs;
  if (args.Has("cache") && args.Has("no-cache")) {
    *exitCode = UsageError(command, "--cache and --no-cache exclude each other");
    return false;
  }
  std::optional<std::string> cache = PrepareCacheFile(command, args, exitCode);
  if (!cache) return false;
  options->cachePath = *cache;
  return true;
}

// Progress of the search on the link, shown from the library's callback.
class SearchProgress {
 public:
  SearchProgress(PrinterLink* link, const DiscoveryOptions& options, std::string_view what)
      : link_(link), line_(StderrIsTerminal()), what_(what), method_(options.method->name),
        limitSeconds_(options.timeoutMs / 1000.0), start_(std::chrono::steady_clock::now()) {}

  void Tick() {
    if (!line_.enabled()) return;
    int32_t percent = 0;
    XPRN_GetSearchProgress(link_, &percent);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    line_.Show(what_ + " (" + method_ + "): " + std::to_string(percent) + "%  " +
               FormatSeconds(elapsed) + " of " + FormatSeconds(limitSeconds_));
  }
  void Clear() { line_.Clear(); }

 private:
  PrinterLink* link_;
  ProgressLine line_;
  std::string what_;
  std::string method_;
  double limitSeconds_;
  std::chrono::steady_clock::time_point start_;
};

std::optional<WaitWatch::Clock::time_point> DeadlineFor(uint32_t timeoutMs) {
  return WaitWatch::Clock::now() + std::chrono::milliseconds(timeoutMs) + kDeadlineMargin;
}

const char* CachePathArgument(const DiscoveryOptions& options) {
  return options.cachePath.empty() ? nullptr : options.cachePath.c_str();
}

const char* WhySearchFailed(int32_t method) {
  switch (method) {
    case XPRN_SEARCH_CACHE_LIST:
    case XPRN_SEARCH_CACHE_VERIFIED:
      return "the cache file holds an entry that cannot be read";
    default:
      return "no usable IPv4 network interface (up, not loopback, with broadcast)";
  }
}

constexpr const char* kDiscoveryOptionsHelp =
    "  --method NAME      broadcast, unicast, combined, cache or verified\n"
    "  --timeout MS       time limit of the whole search in milliseconds\n"
    "                     (defaults: broadcast 3000, unicast 60000, combined 20000,\n"
    "                     cache 2000, verified 10000); the tool stops the search\n"
    "                     when it runs out\n"
    "  --attempts N       send attempts per request (default 3)\n"
    "  --cache PATH       the address cache file (default\n"
    "                     $XDG_CACHE_HOME/wplxnet/printers.cache, else\n"
    "                     ~/.cache/wplxnet/printers.cache; created when missing)\n"
    "  --no-cache         use no cache file: nothing is looked up or recorded\n";

constexpr const char* kSearchHelp =
    "Usage: wplx search [OPTIONS]\n"
    "\n"
    "Finds the printers on the local IPv4 networks and lists their MAC and\n"
    "IPv4 addresses.\n"
    "\n"
    "Methods:\n"
    "  broadcast  a broadcast on every usable interface (default)\n"
    "  unicast    asks every host address of each interface's subnet\n"
    "  combined   cache check, broadcast and unicast scan in turn\n"
    "  cache      lists the entries of the cache file, asks nobody\n"
    "  verified   the cache entries whose printer still answers there\n"
    "\n"
    "Options:\n"
    "%s"
    "  --capacity N       most printers to collect, 1 to 4096 (default 64)\n"
    "  -j, --json         print JSON instead of a table\n"
    "  -h, --help         show this help\n"
    "\n"
    "On a terminal the search shows its progress on stderr. Ctrl-C stops the\n"
    "search and lists what was found so far (exit code 4).\n"
    "\n"
    "Exit codes: 0 printers found, 1 usage, 2 no printer found or no usable\n"
    "interface, 4 interrupted, 5 cache file or output failed.\n";

constexpr const char* kLookupHelp =
    "Usage: wplx lookup [OPTIONS] MAC\n"
    "\n"
    "Prints the current IPv4 address of the printer with this MAC address\n"
    "(aa-bb-cc-dd-ee-ff or aa:bb:cc:dd:ee:ff, either case).\n"
    "\n"
    "Options:\n"
    "%s"
    "                     (method default for lookup: combined, 20000 ms)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit codes: 0 found, 1 usage, 2 not found, 4 interrupted, 5 cache file or\n"
    "output failed.\n";

std::string FormatHelp(const char* format) {
  char text[4096];
  std::snprintf(text, sizeof text, format, kDiscoveryOptionsHelp);
  return text;
}

constexpr OptionSpec kSearchOptions[] = {
    {"method", true}, kTimeoutOption, kAttemptsOption, {"cache", true}, {"no-cache", false},
    {"capacity", true}, kJsonOption, kHelpOption,
};
constexpr OptionSpec kLookupOptions[] = {
    {"method", true}, kTimeoutOption, kAttemptsOption, {"cache", true}, {"no-cache", false},
    kHelpOption,
};

std::string SearchTable(const std::vector<PrinterAddress>& found) {
  std::string out;
  if (found.empty()) return out;
  out += "MAC                IPv4\n";
  for (const PrinterAddress& address : found) {
    std::string mac = MacText(address);
    out += mac + std::string(19 - mac.size(), ' ') + Ipv4Text(address) + "\n";
  }
  return out;
}

std::string SearchJson(const std::vector<PrinterAddress>& found, const DiscoveryOptions& options,
                       bool interrupted, bool timeLimitReached) {
  std::string out = "{\"method\":" + JsonString(options.method->name) +
                    ",\"interrupted\":" + (interrupted ? "true" : "false") +
                    ",\"timeLimitReached\":" + (timeLimitReached ? "true" : "false") +
                    ",\"count\":" + std::to_string(found.size()) + ",\"printers\":[";
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"mac\":" + JsonString(MacText(found[i])) +
           ",\"ipv4\":" + JsonString(Ipv4Text(found[i])) + "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace

int RunSearchCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "search";
  Args args;
  int exitCode = kExitOk;
  std::string help = FormatHelp(kSearchHelp);
  if (!ParseCommandLine(kCommand, words, kSearchOptions, help.c_str(), &args, &exitCode)) {
    return exitCode;
  }
  if (!args.positional().empty()) {
    return UsageError(kCommand, "unexpected argument '" + args.positional()[0] + "'");
  }
  DiscoveryOptions options;
  if (!ReadDiscoveryOptions(kCommand, args, "broadcast", &options, &exitCode)) return exitCode;
  int32_t capacity = 64;
  if (std::optional<std::string> text = args.Value("capacity")) {
    std::optional<int64_t> number = ParseSigned(*text, 1, 4096);
    if (!number) return UsageError(kCommand, "--capacity takes 1 to 4096, not '" + *text + "'");
    capacity = static_cast<int32_t>(*number);
  }

  Link link;
  if (!link.ok()) return Fail(kCommand, kExitLocalIo, "cannot create a link (out of memory)");
  // The combined method reads the level once, before its first cycle.
  DeclareInterfaceLevel(link.get());
  std::vector<PrinterAddress> slots(static_cast<size_t>(capacity));
  int32_t count = 0;
  int32_t result = 1;
  bool timeLimitReached = false;
  {
    SearchProgress progress(link.get(), options, "searching");
    WaitWatch watch(link.get(), DeadlineFor(options.timeoutMs), [&progress] { progress.Tick(); });
    result = XPRN_SearchPrintersEx(link.get(), slots.data(), CachePathArgument(options), capacity,
                                   &count, options.method->value, options.attempts,
                                   options.timeoutMs);
    timeLimitReached = watch.DeadlineReached();
    progress.Clear();
  }
  bool interrupted = Interrupted();

  // A printer that answers on two interfaces is reported twice; list it once.
  std::vector<PrinterAddress> found;
  std::set<std::string> seen;
  for (int32_t i = 0; i < count && i < capacity; ++i) {
    if (seen.insert(MacText(slots[i]) + "/" + Ipv4Text(slots[i])).second) {
      found.push_back(slots[i]);
    }
  }
  if (result != 0 && found.empty() && !interrupted && !timeLimitReached) {
    return Fail(kCommand, kExitUnreachable,
                std::string("search failed: ") + WhySearchFailed(options.method->value));
  }
  if (result != 0 && !interrupted && !timeLimitReached) {
    Warn(kCommand, std::string("search ended early: ") + WhySearchFailed(options.method->value));
  }
  std::string out = args.Has("json") ? SearchJson(found, options, interrupted, timeLimitReached)
                                     : SearchTable(found);
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  if (interrupted) {
    return Fail(kCommand, kExitInterrupted,
                "interrupted; listed the " + std::to_string(found.size()) +
                    " printer(s) found so far");
  }
  if (timeLimitReached) {
    Warn(kCommand, "stopped at the time limit of " + std::to_string(options.timeoutMs) + " ms");
  }
  if (found.empty()) {
    return Fail(kCommand, kExitUnreachable,
                std::string("no printer found (") + options.method->name + ", " +
                    std::to_string(options.timeoutMs) + " ms)");
  }
  return kExitOk;
}

int RunLookupCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "lookup";
  Args args;
  int exitCode = kExitOk;
  std::string help = FormatHelp(kLookupHelp);
  if (!ParseCommandLine(kCommand, words, kLookupOptions, help.c_str(), &args, &exitCode)) {
    return exitCode;
  }
  if (args.positional().size() != 1) return UsageError(kCommand, "give one MAC address");
  std::optional<std::string> mac = NormalizeMac(args.positional()[0]);
  if (!mac) {
    return UsageError(kCommand, "'" + args.positional()[0] +
                                    "' is not a MAC address like 00-26-ab-00-09-01");
  }
  DiscoveryOptions options;
  if (!ReadDiscoveryOptions(kCommand, args, "combined", &options, &exitCode)) return exitCode;

  Link link;
  if (!link.ok()) return Fail(kCommand, kExitLocalIo, "cannot create a link (out of memory)");
  DeclareInterfaceLevel(link.get());
  char ipText[32] = {};
  int32_t result = 1;
  bool timeLimitReached = false;
  {
    SearchProgress progress(link.get(), options, "looking up " + *mac);
    WaitWatch watch(link.get(), DeadlineFor(options.timeoutMs), [&progress] { progress.Tick(); });
    result = XPRN_GetIPAddressEx(link.get(), CachePathArgument(options), mac->c_str(), ipText,
                                 sizeof ipText, options.method->value, options.attempts,
                                 options.timeoutMs);
    timeLimitReached = watch.DeadlineReached();
    progress.Clear();
  }
  if (result == 0 && ipText[0] != '\0') {
    if (!WriteOut(kCommand, std::string(ipText) + "\n")) return kExitLocalIo;
    return kExitOk;
  }
  if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
  std::string why = timeLimitReached ? "within the time limit of " +
                                           std::to_string(options.timeoutMs) + " ms"
                                     : std::string("(") + options.method->name + ")";
  return Fail(kCommand, kExitUnreachable, "no printer with MAC " + *mac + " found " + why);
}

}  // namespace wplx::cli
