// wplx status: where the printer's job stands, and its raw status record.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "interrupt.h"
#include "printer_command.h"
#include "text.h"

namespace wplx::cli {

namespace {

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

}  // namespace

int RunStatusCommand(std::span<char* const> words) {
  constexpr std::string_view kCommand = "status";
  PrinterCommand prepared;
  if (std::optional<int> code =
          PreparePrinterCommand(kCommand, words, kQueryOptions, kStatusHelp, &prepared)) {
    return *code;
  }
  const PrinterOptions& options = prepared.options;
  Link link;
  if (!link.ok()) return NoLinkFailure(kCommand);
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
      return Fail(kCommand, why, NoAnswerText(prepared.host, options.timeoutMs));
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
    out += DetailLine("Job status", std::to_string(classification) + " (" + meaning + ")");
    if (haveRecord) {
      std::string lengthBytes;
      for (size_t i = 0; i < 2 && i < record.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", record[i]);
        lengthBytes += std::string(i > 0 ? " " : "") + pair;
      }
      out += DetailLine("Status record", std::to_string(record.size()) + " bytes");
      out += DetailLine("Raw", lengthBytes + " | " + EscapeForTerminal(recordText));
      out += "Fields:\n" + FieldsText(recordText, false);
    } else {
      out += DetailLine("Status record", "(none)");
    }
  }
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  if (!haveRecord || classification == 1) {
    return Fail(kCommand, kExitRefused, "the printer gave no status record");
  }
  return kExitOk;
}

}  // namespace wplx::cli
