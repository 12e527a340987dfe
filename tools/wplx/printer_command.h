// What info, status and reset share: one HOST, the printer options, and
// the text and JSON forms of KEY:value records.
#ifndef WPLX_TOOLS_PRINTER_COMMAND_H_
#define WPLX_TOOLS_PRINTER_COMMAND_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "args.h"
#include "common.h"

namespace wplx::cli {

// The help of the printer options, for a help format's "%s".
std::string FormatPrinterHelp(const char* format);

inline constexpr OptionSpec kQueryOptions[] = {kAttemptsOption, kTimeoutOption, kPortKindOption,
                                               kJsonOption, kHelpOption};

struct PrinterCommand {
  Args args;
  PrinterOptions options;
  std::string host;
};
// Parses the words: options and one HOST. An exit code when the command
// ends here (help, usage error).
std::optional<int> PreparePrinterCommand(std::string_view command, std::span<char* const> words,
                                         std::span<const OptionSpec> specs, const char* helpFormat,
                                         PrinterCommand* prepared);

// "  Label:            value" lines of the text output.
std::string DetailLine(std::string_view label, std::string_view value);
// The fields of a record, one a line; with labelled, the meaning of
// well-known device ID keys beside them.
std::string FieldsText(std::string_view recordText, bool labelled);
std::string FieldsJson(std::string_view recordText);
std::string OptionalJson(const std::optional<std::string>& value);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_PRINTER_COMMAND_H_
