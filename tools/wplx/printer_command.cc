/*
 * Turns a command's words into a PrinterCommand and renders KEY:value records for output.
 * PreparePrinterCommand builds the help, parses the words against the caller's specs, then takes
 * the HOST and the printer options; an exit code ends the command at any of these steps, while
 * nullopt lets the caller go on to open its link. FieldsText and FieldsJson both walk
 * SplitRecordFields, so text and JSON output show the same fields in the same order.
 */
#include "printer_command.h"

#include <cstdio>

#include "text.h"

namespace wplx::cli {

namespace {

constexpr const char* kPrinterOptionsHelp =
    "  --attempts N       times a request that gets no answer is sent, 1 to 100\n"
    "                     (default 8), each try waiting at most 1 s\n"
    "  --timeout MS       time limit of the whole command in milliseconds\n"
    "                     (default 3000)\n"
    "  --port-kind N      open the port of this kind from the printer's port table\n"
    "                     (default 0: port 8611 without asking)\n";

std::string ItemsText(const RecordField& field) {
  std::string out;
  for (size_t i = 0; i < field.items.size(); ++i) {
    if (i > 0) out += ", ";
    out += EscapeForTerminal(field.items[i]);
  }
  return out;
}

}  // namespace

// The format goes to snprintf with one argument, so it must hold exactly one "%s", and a literal
// percent sign must be doubled. Text beyond 4095 bytes is cut off.
std::string FormatPrinterHelp(const char* format) {
  char text[4096];
  std::string options = std::string(kPrinterOptionsHelp) + kCommonOptionsHelp;
  std::snprintf(text, sizeof text, format, options.c_str());
  return text;
}

std::optional<int> PreparePrinterCommand(std::string_view command, std::span<char* const> words,
                                         std::span<const OptionSpec> specs, const char* helpFormat,
                                         PrinterCommand* prepared) {
  int exitCode = kExitOk;
  std::string help = FormatPrinterHelp(helpFormat);
  if (!ParseCommandLine(command, words, specs, help.c_str(), &prepared->args, &exitCode)) {
    return exitCode;
  }
  if (prepared->args.positional().size() != 1) return UsageError(command, "give one HOST");
  prepared->host = prepared->args.positional()[0];
  if (!ReadPrinterOptions(command, prepared->args, &prepared->options, &exitCode)) {
    return exitCode;
  }
  return std::nullopt;
}

std::string DetailLine(std::string_view label, std::string_view value) {
  std::string out = "  ";
  out += label;
  out += ":";
  // Pads so that values line up after 21 characters: "State" (5) gets 13 spaces, "Status record"
  // (13) gets 5. A label of 18 or more still gets one space.
  out.append(label.size() < 18 ? 18 - label.size() : 1, ' ');
  out += value;
  out += "\n";
  return out;
}

std::string FieldsText(std::string_view recordText, bool labelled) {
  std::string out;
  for (const RecordField& field : SplitRecordFields(recordText)) {
    std::string key = EscapeForTerminal(field.key);
    std::string_view label = labelled ? DeviceIdKeyLabel(field.key) : std::string_view();
    std::string left = key + (label.empty() ? "" : "  (" + std::string(label) + ")");
    // The padding counts the escaped key together with its label, so a left side of 24 or more
    // pushes its items right by one space instead of joining them.
    out += "  " + left + std::string(left.size() < 24 ? 24 - left.size() : 1, ' ') +
           ItemsText(field) + "\n";
  }
  return out;
}

std::string FieldsJson(std::string_view recordText) {
  std::string out = "[";
  bool first = true;
  for (const RecordField& field : SplitRecordFields(recordText)) {
    if (!first) out += ",";
    first = false;
    out += "{\"key\":" + JsonString(field.key) + ",\"value\":" + JsonString(field.value) +
           ",\"items\":[";
    for (size_t i = 0; i < field.items.size(); ++i) {
      if (i > 0) out += ",";
      out += JsonString(field.items[i]);
    }
    out += "]}";
  }
  return out + "]";
}

std::string OptionalJson(const std::optional<std::string>& value) {
  return value ? JsonString(*value) : "null";
}

}  // namespace wplx::cli
