// wplx reset: a soft reset of the printer.
#include <string>

#include "commands.h"
#include "common.h"
#include "printer_command.h"

namespace wplx::cli {

namespace {

constexpr const char* kResetHelp =
    "Usage: wplx reset [OPTIONS] HOST\n"
    "\n"
    "Asks the printer at HOST for a soft reset.\n"
    "\n"
    "Options:\n"
    "%s"
    "  -h, --help         show this help\n"
    "\n"
    "Exit codes: 0 reset confirmed, 1 usage, 2 printer does not answer, 3 printer\n"
    "refused, 4 interrupted, 5 local failure.\n";

constexpr OptionSpec kResetOptions[] = {kAttemptsOption, kTimeoutOption, kPortKindOption,
                                        kHelpOption};

}  // namespace

int RunResetCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "reset";
  PrinterCommand prepared;
  if (std::optional<int> code =
          PreparePrinterCommand(kCommand, words, kResetOptions, kResetHelp, &prepared)) {
    return *code;
  }
  const PrinterOptions& options = prepared.options;
  Link link;
  if (!link.ok()) return NoLinkFailure(kCommand);
  if (std::optional<int> code = link.Open(kCommand, prepared.host, options)) return *code;
  if (XPRN_SoftReset(link.get(), options.attempts, options.timeoutMs) == 0) {
    return WriteOut(kCommand, "printer " + prepared.host + " confirmed the reset\n") ? kExitOk
                                                                                     : kExitLocalIo;
  }
  int why = link.ExplainFailure(options);
  if (why == kExitInterrupted) return Fail(kCommand, why, "interrupted");
  if (why == kExitRefused) {
    return Fail(kCommand, why, "printer " + prepared.host + " refused the reset");
  }
  return Fail(kCommand, why, NoAnswerText(prepared.host, options.timeoutMs));
}

}  // namespace wplx::cli
