// wplx info: who a printer is. wplx status: where its job stands.
// wplx reset: a soft reset.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "interrupt.h"
#include "text.h"

namespace wplx::cli {

namespace {

constexpr const char* kPrinterOptionsHelp =
    "  --attempts N       send attempts per request, 1 to 100 (default 3)\n"
    "  --timeout MS       time limit of each request in milliseconds (default 3000)\n"
    "  --port-kind N      open the port of this kind from the printer's port table\n"
    "                     (default 0: port 8611 without asking)\n";

constexpr const char* kInfoHelp =
    "Usage: wplx info [OPTIONS] HOST\n"
    "\n"
    "Asks the printer at HOST (IPv4 address or name) who it is: protocol\n"
    "version check, model name, command type, network interface (MAC and IPv4\n"
    "address) and the fields of its device ID.\n"
    "\n"
    "Options:\n"
    "%s"
    "  -j, --json         print JSON instead of text\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit codes: 0 all answered, 1 usage, 2 printer does not answer, 3 printer\n"
    "answered some questions only or lacks the port kind, 4 interrupted,\n"
    "5 local failure.\n";

constexpr const char* kStatusHelp =
    "Usage: wplx status [OPTIONS] HOST\n"
    "\n"
    "Reads the job status of the printer at HOST: the classification of one\n"
    "status poll and the raw status record with its fields.\n"
    "\n"
    "Classifications: 0 printing or no end of job reported, 1 no status,\n"
    "3 job ended, 4 job ended (DBS:SL or DBS:SD).\n"
    "\n"
    "Options:\n"
    "%s"
    "  -j, --json         print JSON instead of text\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit codes: 0 status read, 1 usage, 2 printer does not answer, 3 printer\n"
    "gave no status, 4 interrupted, 5 local failure.\n";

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

constexpr OptionSpec kInfoOptions[] = {kAttemptsOption, kTimeoutOption, kPortKindOption,
                                       kJsonOption, kHelpOption};
constexpr OptionSpec kResetOptions[] = {kAttemptsOption, kTimeoutOption, kPortKindOption,
                                        kHelpOption};

std::string FormatHelp(const char* format) {
  char text[4096];
  std::snprintf(text, sizeof text, format, kPrinterOptionsHelp);
  return text;
}

// The common start of the three commands: parse, one HOST, open.
struct Prepared {
  Args args;
  PrinterOptions options;
  std::string host;
};

std::optional<int> Prepare(std::string_view command, std::span<char* const> words,
                           std::span<const OptionSpec> specs, const char* helpFormat,
                           Prepared* prepared) {
  int exitCode = kExitOk;
  std::string help = FormatHelp(helpFormat);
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

std::string Line(std::string_view label, std::string_view value) {
  std::string out = "  ";
  out += label;
  out += ":";
  out.append(label.size() < 18 ? 18 - label.size() : 1, ' ');
  out += value;
  out += "\n";
  return out;
}

std::string ItemsText(const RecordField& field) {
  std::string out;
  for (size_t i = 0; i < field.items.size(); ++i) {
    if (i > 0) out += ", ";
    out += EscapeForTerminal(field.items[i]);
  }
  return out;
}

std::string FieldsText(std::string_view recordText, bool labelled) {
  std::string out;
  for (const RecordField& field : SplitRecordFields(recordText)) {
    std::string key = EscapeForTerminal(field.key);
    std::string_view label = labelled ? DeviceIdKeyLabel(field.key) : std::string_view();
    std::string left = key + (label.empty() ? "" : "  (" + std::string(label) + ")");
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

}  // namespace

int RunInfoCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "info";
  Prepared prepared;
  if (std::optional<int> code = Prepare(kCommand, words, kInfoOptions, kInfoHelp, &prepared)) {
    return *code;
  }
  const PrinterOptions& options = prepared.options;
  Link link;
  if (!link.ok()) return Fail(kCommand, kExitLocalIo, "cannot create a link (out of memory)");
  if (std::optional<int> code = link.Open(kCommand, prepared.host, options)) return *code;
  PrinterLink* handle = link.get();
  const uint32_t timeout = options.timeoutMs;
  const int32_t attempts = options.attempts;

  // The NIC question first: when it goes unanswered the printer is not there.
  char macText[20] = {};
  char ipText[20] = {};
  if (XPRN_GetNICInfo(handle, macText, sizeof macText, ipText, sizeof ipText, attempts,
                      timeout) != 0) {
    if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
    return Fail(kCommand, kExitUnreachable,
                "printer " + prepared.host + " does not answer (no reply within " +
                    std::to_string(timeout) + " ms)");
  }
  bool unanswered = false;
  bool versionOk = XPRN_CheckVersion(handle, attempts, timeout) == 0;
  std::optional<std::string> model;
  char name[256] = {};
  if (XPRN_GetModelName(handle, name, sizeof name, attempts, timeout) == 0) {
    model = name;
  } else {
    unanswered = true;
  }
  std::optional<int32_t> commandType;
  int32_t type = -1;
  if (XPRN_GetCommandType(handle, &type, attempts, timeout) == 0) {
    commandType = type;
  } else {
    unanswered = true;
  }
  // The largest record one datagram can carry.
  std::vector<uint8_t> deviceId(65536);
  int32_t deviceIdLength = 0;
  bool haveDeviceId = XPRN_GetDeviceID(handle, deviceId.data(), &deviceIdLength,
                                       static_cast<int32_t>(deviceId.size()), attempts,
                                       timeout) == 0;
  if (!haveDeviceId) unanswered = true;
  if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
  std::string_view recordText =
      haveDeviceId ? RecordText(deviceId.data(), static_cast<size_t>(deviceIdLength))
                   : std::string_view();

  std::string out;
  if (prepared.args.Has("json")) {
    out = "{\"host\":" + JsonString(prepared.host) +
          ",\"portKind\":" + std::to_string(options.portKind) +
          ",\"protocolVersion10\":" + (versionOk ? "true" : "false") +
          ",\"model\":" + OptionalJson(model) + ",\"commandType\":" +
          (commandType ? std::to_string(*commandType) : "null") +
          ",\"ivec\":" + (commandType ? (*commandType == 0 ? "true" : "false") : "null") +
          ",\"mac\":" + JsonString(macText) + ",\"ipv4\":" + JsonString(ipText) +
          ",\"deviceId\":" +
          (haveDeviceId ? "{\"text\":" + JsonString(recordText) +
                              ",\"fields\":" + FieldsJson(recordText) + "}"
                        : std::string("null")) +
          "}\n";
  } else {
    out = "Printer " + prepared.host + "\n";
    out += Line("Protocol version", versionOk ? "1.0 (supported)" : "not 1.0 (unsupported)");
    out += Line("Model", model ? EscapeForTerminal(*model) : "(no answer)");
    out += Line("Command type",
                !commandType        ? std::string("(no answer)")
                : *commandType == 0 ? "0 (IVEC command set)"
                                    : "1 (IVEC not listed)");
    out += Line("MAC address", macText);
    out += Line("IPv4 address", ipText);
    if (options.portKind != XPRN_PORT_DEFAULT) {
      out += Line("Port kind", std::to_string(options.portKind));
    }
    if (haveDeviceId) {
      out += "Device ID (" + std::to_string(deviceIdLength) + " bytes):\n";
      out += FieldsText(recordText, true);
    } else {
      out += "Device ID: (no answer)\n";
    }
  }
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  if (unanswered) return Fail(kCommand, kExitRefused, "the printer left questions unanswered");
  return kExitOk;
}

int RunStatusCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "status";
  Prepared prepared;
  if (std::optional<int> code = Prepare(kCommand, words, kInfoOptions, kStatusHelp, &prepared)) {
    return *code;
  }
  const PrinterOptions& options = prepared.options;
  Link link;
  if (!link.ok()) return Fail(kCommand, kExitLocalIo, "cannot create a link (out of memory)");
  if (std::optional<int> code = link.Open(kCommand, prepared.host, options)) return *code;
  PrinterLink* handle = link.get();

  int32_t classification = XPRN_CheckPrint(handle, options.attempts, options.timeoutMs);
  // The raw record: its length first, then exactly that many bytes.
  std::vector<uint8_t> record;
  uint32_t length = 0;
  uint8_t none[1] = {};
  bool haveRecord = false;
  if (XPRN_DataRead(handle, none, &length, 0, options.attempts, options.timeoutMs) == 0 &&
      length > 0) {
    record.resize(length);
    uint32_t copied = 0;
    haveRecord = XPRN_DataRead(handle, record.data(), &copied, length, options.attempts,
                               options.timeoutMs) == 0;
    record.resize(haveRecord ? copied : 0);
  }
  if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
  if (classification == 1 && !haveRecord) {
    int why = link.ExplainFailure(options);
    if (why == kExitUnreachable) {
      return Fail(kCommand, why,
                  "printer " + prepared.host + " does not answer (no reply within " +
                      std::to_string(options.timeoutMs) + " ms)");
    }
    if (why == kExitInterrupted) return Fail(kCommand, why, "interrupted");
  }
  const char* meaning = classification == 0   ? "printing, or no end of job reported"
                        : classification == 1 ? "no status"
                        : classification == 3 ? "job ended"
                        : classification == 4 ? "job ended (DBS:SL or DBS:SD)"
                                              : "unknown";
  std::string_view recordText = RecordText(record.data(), record.size());
  std::string out;
  if (prepared.args.Has("json")) {
    std::string rawHex;
    for (uint8_t byte : record) {
      char pair[4];
      std::snprintf(pair, sizeof pair, "%02x", byte);
      rawHex += pair;
    }
    out = "{\"host\":" + JsonString(prepared.host) +
          ",\"jobStatus\":" + std::to_string(classification) +
          ",\"meaning\":" + JsonString(meaning) + ",\"record\":" +
          (haveRecord ? "{\"length\":" + std::to_string(record.size()) + ",\"hex\":" +
                            JsonString(rawHex) + ",\"text\":" + JsonString(recordText) +
                            ",\"fields\":" + FieldsJson(recordText) + "}"
                      : std::string("null")) +
          "}\n";
  } else {
    out = "Printer " + prepared.host + "\n";
    out += Line("Job status", std::to_string(classification) + " (" + meaning + ")");
    if (haveRecord) {
      std::string lengthBytes;
      for (size_t i = 0; i < 2 && i < record.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", record[i]);
        lengthBytes += std::string(i > 0 ? " " : "") + pair;
      }
      out += Line("Status record", std::to_string(record.size()) + " bytes");
      out += Line("Raw", lengthBytes + " | " + EscapeForTerminal(recordText));
      out += "Fields:\n" + FieldsText(recordText, false);
    } else {
      out += Line("Status record", "(none)");
    }
  }
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  if (!haveRecord || classification == 1) {
    return Fail(kCommand, kExitRefused, "the printer gave no status record");
  }
  return kExitOk;
}

int RunResetCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "reset";
  Prepared prepared;
  if (std::optional<int> code = Prepare(kCommand, words, kResetOptions, kResetHelp, &prepared)) {
    return *code;
  }
  const PrinterOptions& options = prepared.options;
  Link link;
  if (!link.ok()) return Fail(kCommand, kExitLocalIo, "cannot create a link (out of memory)");
  if (std::optional<int> code = link.Open(kCommand, prepared.host, options)) return *code;
  if (XPRN_SoftReset(link.get(), options.attempts, options.timeoutMs) == 0) {
    return WriteOut(kCommand, "printer " + prepared.host + " confirmed the reset\n") ? kExitOk
                                                                                      : kExitLocalIo;
  }
  int why = link.ExplainFailure(options);
  if (why == kExitInterrupted) return Fail(kCommand, why, "interrupted");
  if (why == kExitRefused) return Fail(kCommand, why, "printer " + prepared.host + " refused the reset");
  return Fail(kCommand, why,
              "printer " + prepared.host + " does not answer (no reply within " +
                  std::to_string(options.timeoutMs) + " ms)");
}

}  // namespace wplx::cli
