// wplx lookup: the current IPv4 address of a printer given by its MAC.
#include <string>

#include "commands.h"
#include "common.h"
#include "discovery.h"
#include "interrupt.h"
#include "text.h"

namespace wplx::cli {

namespace {

// Finds the IPv4 address that belongs to a MAC address with one library search, and prints it as a
// plain line or as JSON. The search runs under a WaitWatch, which draws the progress and aborts
// the link at the time limit. The link is not opened to a printer here, since its address is what
// the command looks for.
constexpr const char* kLookupHelp =
    "Usage: wplx lookup [OPTIONS] MAC\n"
    "\n"
    "Prints the current IPv4 address of the printer with this MAC address\n"
    "(aa-bb-cc-dd-ee-ff or aa:bb:cc:dd:ee:ff, either case).\n"
    "\n"
    "Options:\n"
    "%s"
    "                     (method default for lookup: combined, 20000 ms)\n"
    "  -j, --json         print JSON: {\"mac\", \"ipv4\" (null when not found)}\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit codes: 0 found, 1 usage, 2 not found, 4 interrupted, 5 cache file or\n"
    "output failed.\n";

constexpr OptionSpec kLookupOptions[] = {
    {"method", true}, kTimeoutOption,      kAttemptsOption,
    {"cache", true},  {"no-cache", false}, kJsonOption, kHelpOption,
};

}  // namespace

int RunLookupCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "lookup";
  Args args;
  int exitCode = kExitOk;
  std::string help = FormatDiscoveryHelp(kLookupHelp);
  if (!ParseCommandLine(kCommand, words, kLookupOptions, help.c_str(), &args, &exitCode)) {
    return exitCode;
  }
  if (args.positional().size() != 1) return UsageError(kCommand, "give one MAC address");
  // The search, the messages and the JSON use this normalized form, not the text the user typed.
  std::optional<std::string> mac = NormalizeMac(args.positional()[0]);
  if (!mac) {
    return UsageError(kCommand,
                      "'" + args.positional()[0] + "' is not a MAC address like 02-00-00-00-09-01");
  }
  DiscoveryOptions options;
  if (!ReadDiscoveryOptions(kCommand, args, "combined", &options, &exitCode)) return exitCode;

  Link link;
  if (!link.ok()) return NoLinkFailure(kCommand);
  DeclareInterfaceLevel(link.get());
  char ipText[32] = {};
  int32_t result = 1;
  bool timeLimitReached = false;
  {
    // The tick refers to progress, so progress is declared first: the watch is destroyed before
    // it, and no tick can reach a dead object.
    SearchProgress progress(link.get(), options, "looking up " + *mac);
    WaitWatch watch(link.get(), DeadlineFor(options.timeoutMs), [&progress] { progress.Tick(); });
    result = XPRN_GetIPAddressEx(link.get(), CachePathArgument(options), mac->c_str(), ipText,
                                 sizeof ipText, options.method->value, options.attempts,
                                 options.timeoutMs);
    // Has to be read inside the block, because the destructor of the watch discards the state
    // behind it.
    timeLimitReached = watch.DeadlineReached();
    progress.Clear();
  }
  // A result of 0 with an empty address still counts as not found.
  bool found = result == 0 && ipText[0] != '\0';
  if (args.Has("json")) {
    std::string out = "{\"mac\":" + JsonString(*mac) + ",\"method\":" +
                      JsonString(options.method->name) + ",\"ipv4\":" +
                      (found ? JsonString(ipText) : std::string("null")) + "}\n";
    if (!WriteOut(kCommand, out)) return kExitLocalIo;
  } else if (found) {
    if (!WriteOut(kCommand, std::string(ipText) + "\n")) return kExitLocalIo;
  }
  // Success comes before the stop flag, so an address found just before Ctrl-C still gives exit
  // code 0. When nothing was found, JSON has already been written with null, while text mode
  // leaves stdout empty.
  if (found) return kExitOk;
  if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
  // Ends the message with the time limit if the watch aborted the search, else with the method,
  // such as "(combined)".
  std::string why = timeLimitReached
                        ? "within the time limit of " + std::to_string(options.timeoutMs) + " ms"
                        : std::string("(") + options.method->name + ")";
  return Fail(kCommand, kExitUnreachable, "no printer with MAC " + *mac + " found " + why);
}

}  // namespace wplx::cli
