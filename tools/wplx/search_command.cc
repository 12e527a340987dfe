// wplx search: the printers that one of the discovery methods finds.
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "discovery.h"
#include "interrupt.h"
#include "text.h"

namespace wplx::cli {

namespace {

const char* WhySearchFailed(int32_t method) {
  switch (method) {
    case XPRN_SEARCH_CACHE_LIST:
    case XPRN_SEARCH_CACHE_VERIFIED:
      return "the cache file holds an entry that cannot be read";
    default:
      return "no usable IPv4 network interface (up, not loopback, with broadcast)";
  }
}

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

constexpr OptionSpec kSearchOptions[] = {
    {"method", true},    kTimeoutOption,     kAttemptsOption, {"cache", true},
    {"no-cache", false}, {"capacity", true}, kJsonOption,     kHelpOption,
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
                       bool interrupted, bool timeLimitReached, int32_t covered) {
  std::string out = "{\"method\":" + JsonString(options.method->name) +
                    ",\"interrupted\":" + (interrupted ? "true" : "false") +
                    ",\"timeLimitReached\":" + (timeLimitReached ? "true" : "false") +
                    ",\"coveredPercent\":" + std::to_string(covered) +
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
  std::string help = FormatDiscoveryHelp(kSearchHelp);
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
  if (!link.ok()) return NoLinkFailure(kCommand);
  // The combined method reads the level once, before its first cycle.
  DeclareInterfaceLevel(link.get());
  std::vector<PrinterAddress> slots(static_cast<size_t>(capacity));
  int32_t count = 0;
  int32_t result = 1;
  bool timeLimitReached = false;
  // How far the search got, as last seen while it ran: a search stopped at
  // the time limit ends with its progress at 100 all the same.
  int32_t covered = 0;
  {
    SearchProgress progress(link.get(), options, "searching");
    PrinterLink* searching = link.get();
    WaitWatch watch(link.get(), DeadlineFor(options.timeoutMs), [&progress, &covered, searching] {
      progress.Tick();
      XPRN_GetSearchProgress(searching, &covered);
    });
    result =
        XPRN_SearchPrintersEx(link.get(), slots.data(), CachePathArgument(options), capacity,
                              &count, options.method->value, options.attempts, options.timeoutMs);
    timeLimitReached = watch.DeadlineReached();
    progress.Clear();
  }
  if (!timeLimitReached) covered = 100;
  bool interrupted = Interrupted();

  // A printer that answers on two interfaces is reported twice; list it once.
  std::vector<PrinterAddress> found;
  std::set<std::string> seen;
  for (int32_t i = 0; i < count && i < capacity; ++i) {
    if (seen.insert(MacText(slots[i]) + "/" + Ipv4Text(slots[i])).second) {
      found.push_back(slots[i]);
    }
  }
  std::string out = args.Has("json") ? SearchJson(found, options, interrupted, timeLimitReached,
                                                  covered)
                                     : SearchTable(found);
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  if (interrupted) {
    return Fail(
        kCommand, kExitInterrupted,
        "interrupted; listed the " + std::to_string(found.size()) + " printer(s) found so far");
  }
  if (result != 0 && !timeLimitReached) {
    std::string why = WhySearchFailed(options.method->value);
    if (found.empty()) return Fail(kCommand, kExitUnreachable, "search failed: " + why);
    Warn(kCommand, "search ended early: " + why);
  }
  if (timeLimitReached) {
    // A unicast scan of a large subnet needs far more than the default
    // limit: say how much of it was covered, not only that it stopped.
    Warn(kCommand, "stopped at the time limit of " + std::to_string(options.timeoutMs) +
                       " ms, about " + std::to_string(covered) +
                       "% of the search done; a longer --timeout covers more");
  }
  if (found.empty()) {
    return Fail(kCommand, kExitUnreachable,
                std::string("no printer found (") + options.method->name + ", " +
                    std::to_string(options.timeoutMs) + " ms)");
  }
  return kExitOk;
}

}  // namespace wplx::cli
