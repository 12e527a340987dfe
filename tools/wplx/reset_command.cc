// wplx reset: a soft reset of the printer.
#include <string>

#include "commands.h"
#include "common.h"
#include "interrupt.h"
#include "printer_command.h"
#include "text.h"
#include "trace.h"

namespace wplx::cli {

namespace {

constexpr const char* kResetHelp =
    "Usage: wplx reset [OPTIONS] HOST\n"
    "\n"
    "Asks the printer at HOST for a soft reset.\n"
    "\n"
    "Options:\n"
    "%s"
    "  -j, --json         print the outcome as JSON\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit codes: 0 reset confirmed, 1 usage, 2 printer does not answer, 3 printer\n"
    "refused, 4 interrupted, 5 local failure.\n";

constexpr OptionSpec kResetOptions[] = {kAttemptsOption, kTimeoutOption, kPortKindOption,
                                        kJsonOption, kHelpOption};

}  // namespace

// Sends the reset over a freshly opened link, sorts the outcome into one exit code and one
// message, and uses that pair for both the text and the JSON form.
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
  // A reset is not sent again: a second one could cut short what the
  // printer does after the first.
  auto start = wplx::tools::Deadline::Clock::now();
  // What opening the link left of the command's time limit. It is kept in a variable because
  // Unanswered needs the limit that the call was given, next to the time it took.
  uint32_t limitMs = link.deadline().LeftMs();
  int32_t result = XPRN_SoftReset(link.get(), options.attempts, limitMs);
  uint64_t elapsedMs = wplx::tools::ElapsedMs(start);
  if (wplx::tools::Tracing()) {
    wplx::tools::Trace("XPRN_SoftReset (limit " + std::to_string(limitMs) + " ms) -> " +
                       std::to_string(result) + " after " + std::to_string(elapsedMs) + " ms");
  }
  bool json = prepared.args.Has("json");
  std::string message;
  int code = kExitOk;
  // The order of these cases matters: a confirmed reset stays a success even if Ctrl-C came
  // meanwhile, and an interrupt is ruled out before the result is read as the printer's silence or
  // refusal.
  if (result == 0) {
    message = "printer " + prepared.host + " confirmed the reset";
  } else if (Interrupted()) {
    code = kExitInterrupted;
    message = "interrupted";
  } else if (wplx::tools::FailureReason why = wplx::tools::LastReason(link.get());
             wplx::tools::Unanswered(result, elapsedMs, limitMs, why)) {
    code = kExitUnreachable;
    message = NoAnswerText(prepared.host, options.timeoutMs);
  } else {
    // why is declared in the condition above and is still in scope in this branch.
    code = kExitRefused;
    message = "printer " + prepared.host + " refused the reset: " + wplx::tools::ReasonText(why);
  }
  if (json) {
    std::string out = "{\"host\":" + JsonString(prepared.host) +
                      ",\"ok\":" + (code == kExitOk ? "true" : "false") +
                      ",\"exitCode\":" + std::to_string(code) + ",\"message\":" +
                      JsonString(message) + "}\n";
    // JSON goes out for failures as well, with the exit code the command is about to return. If
    // the write itself fails, that replaces the outcome and the command ends with kExitLocalIo.
    if (!WriteOut(kCommand, out)) return kExitLocalIo;
  }
  // A failure is reported through Fail even after its JSON was written; only a success in JSON
  // mode ends without a further message.
  if (code != kExitOk) return Fail(kCommand, code, message);
  if (json) return kExitOk;
  return WriteOut(kCommand, message + "\n") ? kExitOk : kExitLocalIo;
}

}  // namespace wplx::cli
