// wplx search: the printers that one of the discovery methods finds.
#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "discovery.h"
#include "interrupt.h"
#include "printer_command.h"
#include "text.h"

namespace wplx::cli {

namespace {

std::string OptionalText(const std::optional<std::string>& text) {
  return text ? JsonString(*text) : "null";
}

// The reason follows from the method alone, not from the library's result: the two methods that
// work from the cache list blame the cache file, all others the network interfaces.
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
    "             (off a terminal, a progress line every 15 s)\n"
    "  combined   cache check, broadcast and unicast scan in turn\n"
    "  cache      lists the entries of the cache file, asks nobody\n"
    "  verified   the cache entries whose printer still answers there\n"
    "\n"
    "Options:\n"
    "%s"
    "  --capacity N       most printers to collect, 1 to 4096 (default 64)\n"
    "  -d, --details      also ask each printer found for its make and model\n"
    "                     (one question per printer, within 1 s each)\n"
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
    {"details", false, 'd'},
};

// A printer found, with its make and model when --details asked for them.
struct Found {
  PrinterAddress address;
  // Both stay empty when no details were asked for, when the printer gave no device ID, or when
  // the ID lacks the key.
  std::optional<std::string> make;
  std::optional<std::string> model;
};

// By IPv4 address as a number, then by MAC.
bool ComesBefore(const Found& a, const Found& b) {
  int order = std::memcmp(a.address.ipv4, b.address.ipv4, sizeof a.address.ipv4);
  if (order != 0) return order < 0;
  // Equal entries give false both ways round, as std::sort requires.
  return std::memcmp(a.address.mac, b.address.mac, sizeof a.address.mac) < 0;
}

// MFG and MDL of the printer's device ID, asked on a link of its own.
void AskMakeAndModel(Found* found) {
  PrinterLink* link = nullptr;
  // Every failure in here just leaves make and model empty: details are an extra and must not
  // spoil the list of printers.
  if (XPRN_Init(&link) != 0) return;
  // From here on this link is the watched one in place of the search's link; the caller has to put
  // its own back afterwards.
  WatchLinkForSignals(link);
  std::string ip = Ipv4Text(found->address);
  if (XPRN_Open(link, ip.c_str()) == 0) {
    std::vector<uint8_t> record(65536);
    int32_t length = 0;
    PrinterOptions options;
    options.timeoutMs = 2000;
    wplx::tools::RetryOutcome asked =
        Ask("XPRN_GetDeviceID " + ip, link, options, wplx::tools::Deadline::In(options.timeoutMs),
            [&](int32_t attempts, uint32_t ms) {
              return XPRN_GetDeviceID(link, record.data(), &length,
                                      static_cast<int32_t>(record.size()), attempts, ms);
            });
    // length and record are read only after a result of 0; before that length is still 0 and the
    // buffer holds zeros.
    if (asked.result == 0) {
      for (const RecordField& field :
           SplitRecordFields(RecordText(record.data(), static_cast<size_t>(length)))) {
        // Either spelling of the key will do, and the first one in the record wins because a value
        // already set is not replaced.
        if ((field.key == "MFG" || field.key == "MANUFACTURER") && !found->make) found->make = field.value;
        if ((field.key == "MDL" || field.key == "MODEL") && !found->model) found->model = field.value;
      }
    }
    XPRN_Close(link);
  }
  // Must come before XPRN_Terminate, so that the link is no longer watched when it is torn down.
  UnwatchLinkForSignals();
  XPRN_Terminate(&link);
}

std::string SearchTable(const std::vector<Found>& found, bool details) {
  std::string out;
  // With nothing found not even the heading is printed; the caller reports the empty result on its
  // own.
  if (found.empty()) return out;
  out += details ? "MAC                IPv4             Make and model\n" : "MAC                IPv4\n";
  for (const Found& printer : found) {
    std::string mac = MacText(printer.address);
    std::string ip = Ipv4Text(printer.address);
    // The address starts after 19 characters, under "IPv4" in the heading. The subtraction is
    // unsigned and has no guard here, so MacText has to stay within 19 characters.
    std::string line = mac + std::string(19 - mac.size(), ' ') + ip;
    if (details) {
      // One missing half shows as "?", so a make "ABC" without a model reads "ABC ?"; "(no
      // answer)" stands only where both are missing.
      std::string makeAndModel = printer.make || printer.model
                                     ? EscapeForTerminal(printer.make.value_or("?") + " " +
                                                         printer.model.value_or("?"))
                                     : "(no answer)";
      line += std::string(ip.size() < 17 ? 17 - ip.size() : 1, ' ') + makeAndModel;
    }
    out += line + "\n";
  }
  return out;
}

// Builds one object for the whole search, valid also for an empty list ("count":0 and
// "printers":[]). The count is that of the list passed in, after duplicates are gone. make and
// model appear only with details, as null where unknown.
std::string SearchJson(const std::vector<Found>& found, const DiscoveryOptions& options,
                       bool interrupted, bool timeLimitReached, int32_t covered, bool details) {
  std::string out = "{\"method\":" + JsonString(options.method->name) +
                    ",\"interrupted\":" + (interrupted ? "true" : "false") +
                    ",\"timeLimitReached\":" + (timeLimitReached ? "true" : "false") +
                    ",\"coveredPercent\":" + std::to_string(covered) +
                    ",\"count\":" + std::to_string(found.size()) + ",\"printers\":[";
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"mac\":" + JsonString(MacText(found[i].address)) +
           ",\"ipv4\":" + JsonString(Ipv4Text(found[i].address));
    if (details) {
      out += ",\"make\":" + OptionalText(found[i].make) +
             ",\"model\":" + OptionalText(found[i].model);
    }
    out += "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace

// Runs in a fixed order: read the options, search, drop duplicates and sort, ask for details if
// wanted, write the list, and only then judge the outcome. Printers already found are therefore
// listed even when the search was interrupted, failed part-way or ran out of time.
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
    // The range check makes the narrowing cast below lossless and keeps the slot array between 1
    // and 4096 entries.
    std::optional<int64_t> number = ParseSigned(*text, 1, 4096);
    if (!number) return UsageError(kCommand, "--capacity takes 1 to 4096, not '" + *text + "'");
    capacity = static_cast<int32_t>(*number);
  }

  Link link;
  if (!link.ok()) return NoLinkFailure(kCommand);
  // The combined method reads the level once, before its first cycle.
  DeclareInterfaceLevel(link.get());
  // Has to hold as many entries as the capacity passed to the search, since the library writes the
  // printers straight into it.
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
    // The callback refers to progress and covered. watch is declared after progress and so is
    // destroyed before it; keep that order, or the callback could outlive what it uses.
    WaitWatch watch(link.get(), DeadlineFor(options.timeoutMs), [&progress, &covered, searching] {
      progress.Tick();
      XPRN_GetSearchProgress(searching, &covered);
    });
    result =
        XPRN_SearchPrintersEx(link.get(), slots.data(), CachePathArgument(options), capacity,
                              &count, options.method->value, options.attempts, options.timeoutMs);
    // Has to be read inside the block, while watch still exists; the code below tells a time limit
    // from a failure by it.
    timeLimitReached = watch.DeadlineReached();
    progress.Clear();
  }
  // The last tick may be older than the end of the search, so its value counts only for a search
  // that the time limit stopped.
  if (!timeLimitReached) covered = 100;
  bool interrupted = Interrupted();

  // A printer that answers on two interfaces is reported twice; list it once.
  std::vector<Found> found;
  std::set<std::string> seen;
  // Bounded by capacity as well as by count, so that a count larger than the array never leads
  // past its end.
  for (int32_t i = 0; i < count && i < capacity; ++i) {
    // The key joins MAC and IPv4 address, so only an exact repeat is dropped: one MAC with two
    // addresses stays as two entries. second is true for the first sighting.
    if (seen.insert(MacText(slots[i]) + "/" + Ipv4Text(slots[i])).second) {
      found.push_back(Found{slots[i], std::nullopt, std::nullopt});
    }
  }
  std::sort(found.begin(), found.end(), ComesBefore);
  bool details = args.Has("details");
  if (details) {
    for (Found& printer : found) {
      // Printers not yet asked stay in the list without make and model.
      if (Interrupted()) break;
      AskMakeAndModel(&printer);
    }
    // AskMakeAndModel ends with no link watched, so the search's link is put back.
    WatchLinkForSignals(link.get());
    // Read again because Ctrl-C may have come during the questions, after the search itself had
    // ended normally.
    interrupted = Interrupted();
  }
  std::string out = args.Has("json")
                        ? SearchJson(found, options, interrupted, timeLimitReached, covered, details)
                        : SearchTable(found, details);
  // A failed write outranks all the outcomes below, an interrupt included.
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  if (interrupted) {
    return Fail(
        kCommand, kExitInterrupted,
        "interrupted; listed the " + std::to_string(found.size()) + " printer(s) found so far");
  }
  // A nonzero result at the time limit does not count as a failure. Otherwise it ends the command
  // only if nothing was found; with printers in the list it becomes a warning and the exit code
  // stays 0.
  if (result != 0 && !timeLimitReached) {
    std::string why = WhySearchFailed(options.method->value);
    if (found.empty()) return Fail(kCommand, kExitUnreachable, "search failed: " + why);
    Warn(kCommand, "search ended early: " + why);
  }
  // A search that runs to its time limit after covering everything (the
  // combined method cycles until then) is a normal run; only one cut off
  // part-way is worth a warning. A unicast scan of a large subnet needs far
  // more than the default limit: say how much of it was covered.
  if (timeLimitReached && covered < 100) {
    Warn(kCommand, "stopped at the time limit of " + std::to_string(options.timeoutMs) +
                       " ms, about " + std::to_string(covered) +
                       "% of the search done; a longer --timeout covers more");
  }
  // Reached by a search that ended normally or at its time limit; an empty list is then a failure,
  // with the exit code of an unreachable printer.
  if (found.empty()) {
    return Fail(kCommand, kExitUnreachable,
                std::string("no printer found (") + options.method->name + ", " +
                    std::to_string(options.timeoutMs) + " ms)");
  }
  return kExitOk;
}

}  // namespace wplx::cli
