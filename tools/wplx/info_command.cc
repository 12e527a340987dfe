// wplx info: who a printer is.
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "interrupt.h"
#include "printer_command.h"
#include "text.h"

namespace wplx::cli {

namespace {

// Opens one link to the given printer, puts five questions to it in turn and prints the answers as
// text or JSON. The question for the network interface comes first and alone decides whether the
// command goes on; a later one that fails only leaves a gap in the output. The questions share the
// link's one deadline. The output is built up in one string and written in one go, before the exit
// code for missing answers is chosen.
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

}  // namespace

int RunInfoCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "info";
  PrinterCommand prepared;
  // A value here is the exit code of a command that ends already, for example after a usage error,
  // so prepared counts only past this test.
  if (std::optional<int> code =
          PreparePrinterCommand(kCommand, words, kQueryOptions, kInfoHelp, &prepared)) {
    return *code;
  }
  const PrinterOptions& options = prepared.options;
  Link link;
  if (!link.ok()) return NoLinkFailure(kCommand);
  if (std::optional<int> code = link.Open(kCommand, prepared.host, options)) return *code;
  PrinterLink* handle = link.get();
  const uint32_t timeout = options.timeoutMs;

  const wplx::tools::Deadline& deadline = link.deadline();
  // The lambda refers to locals of this function and must not outlive it. Ask hands each request
  // its attempts and milliseconds, and the request passes both on to the library.
  auto ask = [&](std::string_view name, const wplx::tools::Request& request) {
    return Ask(name, handle, options, deadline, request);
  };

  // The NIC question first: when it goes unanswered the printer is not there.
  char macText[20] = {};
  char ipText[20] = {};
  wplx::tools::RetryOutcome nic = ask("XPRN_GetNICInfo", [&](int32_t attempts, uint32_t ms) {
    return XPRN_GetNICInfo(handle, macText, sizeof macText, ipText, sizeof ipText, attempts, ms);
  });
  if (nic.result != 0) {
    // An aborted call fails too, so the stop flag is looked at before the failure is taken for
    // silence or a refusal.
    if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
    if (nic.unanswered()) return Fail(kCommand, kExitUnreachable, NoAnswerText(prepared.host, timeout));
    return Fail(kCommand, kExitRefused,
                "printer " + prepared.host + " refused the question for its network interface: " +
                    wplx::tools::ReasonText(nic.reason));
  }
  bool unanswered = false;
  bool versionOk = ask("XPRN_CheckVersion", [&](int32_t attempts, uint32_t ms) {
                     return XPRN_CheckVersion(handle, attempts, ms);
                   }).result == 0;
  // Stays empty without an answer, which keeps a silent printer apart from one that reports an
  // empty name.
  std::optional<std::string> model;
  char name[256] = {};
  if (ask("XPRN_GetModelName", [&](int32_t attempts, uint32_t ms) {
        return XPRN_GetModelName(handle, name, sizeof name, attempts, ms);
      }).result == 0) {
    model = name;
  } else {
    unanswered = true;
  }
  std::optional<int32_t> commandType;
  int32_t type = -1;
  if (ask("XPRN_GetCommandType", [&](int32_t attempts, uint32_t ms) {
        return XPRN_GetCommandType(handle, &type, attempts, ms);
      }).result == 0) {
    commandType = type;
  } else {
    unanswered = true;
  }
  // The largest record one datagram can carry.
  std::vector<uint8_t> deviceId(65536);
  int32_t deviceIdLength = 0;
  bool haveDeviceId = ask("XPRN_GetDeviceID", [&](int32_t attempts, uint32_t ms) {
                        return XPRN_GetDeviceID(handle, deviceId.data(), &deviceIdLength,
                                                static_cast<int32_t>(deviceId.size()), attempts,
                                                ms);
                      }).result == 0;
  if (!haveDeviceId) unanswered = true;
  // One check covers the questions since the first: after a stop signal nothing is printed, and
  // the exit code is 4 rather than the 3 for missing answers.
  if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
  // This is a view, so deviceId has to stay unchanged until the output is built.
  std::string_view recordText =
      haveDeviceId ? RecordText(deviceId.data(), static_cast<size_t>(deviceIdLength))
                   : std::string_view();

  std::string out;
  if (prepared.args.Has("json")) {
    // The command type appears twice: type 0 gives "commandType":0 with "ivec":true, type 2 gives
    // 2 with false, and no answer gives null for both.
    out = "{\"host\":" + JsonString(prepared.host) +
          ",\"portKind\":" + std::to_string(options.portKind) +
          ",\"protocolVersion10\":" + (versionOk ? "true" : "false") +
          ",\"model\":" + OptionalJson(model) +
          ",\"commandType\":" + (commandType ? std::to_string(*commandType) : "null") +
          ",\"ivec\":" + (commandType ? (*commandType == 0 ? "true" : "false") : "null") +
          ",\"mac\":" + JsonString(macText) + ",\"ipv4\":" + JsonString(ipText) + ",\"deviceId\":" +
          (haveDeviceId ? "{\"text\":" + JsonString(recordText) +
                              ",\"fields\":" + FieldsJson(recordText) + "}"
                        : std::string("null")) +
          "}\n";
  } else {
    out = "Printer " + prepared.host + "\n";
    out += DetailLine("Protocol version", versionOk ? "1.0 (supported)" : "not 1.0 (unsupported)");
    out += DetailLine("Model", model ? EscapeForTerminal(*model) : "(no answer)");
    out += DetailLine("Command type", !commandType        ? std::string("(no answer)")
                                      : *commandType == 0 ? "IVEC command set"
                                                          : "other (no IVEC among the command sets)");
    out += DetailLine("MAC address", macText);
    out += DetailLine("IPv4 address", ipText);
    // Text output mentions the port kind only when it is not the default; JSON always has it.
    if (options.portKind != XPRN_PORT_DEFAULT) {
      out += DetailLine("Port kind", std::to_string(options.portKind));
    }
    if (haveDeviceId) {
      out += "Device ID (" + std::to_string(deviceIdLength) + " bytes):\n";
      out += FieldsText(recordText, true);
    } else {
      out += "Device ID: (no answer)\n";
    }
  }
  // The answers that did come are written even when others are missing. A failed write returns
  // first, so it hides the code for unanswered questions.
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  if (unanswered) return Fail(kCommand, kExitRefused, "the printer left questions unanswered");
  return kExitOk;
}

}  // namespace wplx::cli
