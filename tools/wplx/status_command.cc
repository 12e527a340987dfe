// wplx status: where the printer's job stands, and its raw status record.
#include <cstdio>
#include <optional>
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
    "Reads the job status of the printer at HOST: its state in words, the\n"
    "library's classification of the status record and the raw record with\n"
    "its fields.\n"
    "\n"
    "States: idle (ready for a job), idle (the last job has ended), printing,\n"
    "busy (not ready for a job). With --json the library's classification is\n"
    "given as its number too: 0 no end of job reported, 3 job ended, 4 job\n"
    "ended (DBS:SL or DBS:SD).\n"
    "\n"
    "Options:\n"
    "%s"
    "  -j, --json         print JSON instead of text\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit codes: 0 status read, 1 usage, 2 printer does not answer, 3 printer\n"
    "gave no status, 4 interrupted, 5 local failure.\n";

// The library's classification of a status record, computed from the
// whole record: the library's own poll reads at most 512 bytes and calls a
// longer record "no status".
int32_t Classify(std::string_view text) {
  // Looks up one item of a field by a zero-based index. The first field with the key decides: if
  // it has too few items the answer is nullopt, even if a later field repeats the key.
  auto item = [&text](std::string_view key, size_t index) -> std::optional<std::string> {
    for (const RecordField& field : SplitRecordFields(text)) {
      if (field.key == key) {
        if (index < field.items.size()) return field.items[index];
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  std::optional<std::string> dbs = item("DBS", 0);
  // Without a DBS item the record says nothing about an end of job, which counts as 0.
  if (!dbs) return 0;
  if (*dbs == "DS") return 3;
  if (*dbs == "SL" || *dbs == "SD") return 4;
  if (*dbs != "NO" && *dbs != "UK") return 0;
  // A missing item is nullopt and compares unequal to any text, so all three must be present and
  // match. With DBS "NO", a second PID item "00", a third DOC item "NO" and a first DSC item "NO"
  // the result is 3; with DSC absent it is 0.
  if (item("PID", 1) != "00" || item("DOC", 2) != "NO" || item("DSC", 0) != "NO") return 0;
  return 3;
}

// The state in words, as lpstat names a queue's: from the classification
// and the readiness rule of the wait before a job.
std::string StateWords(int32_t classification, std::string_view text) {
  // The classification goes first: a job reported as ended is idle whatever the other fields say.
  // Below this line it is 0.
  if (classification == 3 || classification == 4) return "idle (the last job has ended)";
  std::optional<std::string> dbs, doc, pid;
  for (const RecordField& field : SplitRecordFields(text)) {
    // Fields too short for the wanted item are skipped, which also keeps the indexing in range;
    // the variables then stay empty and match none of the comparisons below.
    if (field.key == "DBS" && !field.items.empty()) dbs = field.items[0];
    if (field.key == "DOC" && !field.items.empty()) doc = field.items[0];
    if (field.key == "PID" && field.items.size() > 1) pid = field.items[1];
  }
  bool printing = dbs == "PR" || doc == "6" || doc == "7";
  if (printing) return "printing";
  // Needs less than Classify does: DBS "NO" with a second PID item "00" but no DSC field was
  // classified as 0 and still reads as ready here. Printing is tested before this, so a DOC of "6"
  // or "7" wins over it.
  if ((dbs == "NO" || dbs == "UK") && pid == "00") return "idle (ready for a job)";
  return "busy (not ready for a job)";
}

const char* ClassificationWords(int32_t classification) {
  switch (classification) {
    case 0: return "no end of job reported";
    case 3: return "job ended";
    case 4: return "job ended (DBS:SL or DBS:SD)";
    default: return "no status";
  }
}

}  // namespace

// Reads the record into memory first and derives everything from that one copy, so state,
// classification and raw fields in the output belong to the same moment.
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

  // The raw record: its length first, then exactly that many bytes (the
  // second call takes the reply the first left on the link).
  std::vector<uint8_t> record;
  uint32_t length = 0;
  // Gives the length query a real address to pass, although its size argument of 0 leaves no room
  // for data.
  uint8_t none[1] = {};
  wplx::tools::RetryOutcome read =
      Ask("XPRN_DataRead (length)", handle, options, link.deadline(),
          [&](int32_t attempts, uint32_t ms) {
        return XPRN_DataRead(handle, none, &length, 0, attempts, ms);
      });
  bool haveRecord = false;
  // A successful read with length 0 counts as no record, the same as a failed one.
  if (read.result == 0 && length > 0) {
    record.resize(length);
    uint32_t copied = 0;
    haveRecord = XPRN_DataRead(handle, record.data(), &copied, length, 1, 1000) == 0;
    // Trims the record to the bytes really copied, or empties it on failure, so that its size can
    // be trusted as the length shown later.
    record.resize(haveRecord ? copied : 0);
  }
  // Checked before the missing record, because an interrupted read also leaves none and would
  // otherwise be blamed on the printer.
  if (Interrupted()) return Fail(kCommand, kExitInterrupted, "interrupted");
  if (!haveRecord) {
    // Silence and a reply without a record get different exit codes: 2 when nothing answered, 3
    // when the printer did answer.
    if (read.unanswered()) return Fail(kCommand, kExitUnreachable, NoAnswerText(prepared.host, options.timeoutMs));
    return Fail(kCommand, kExitRefused, "printer " + prepared.host + " gave no status record: " +
                                            wplx::tools::ReasonText(read.reason));
  }
  // A view that owns no bytes, so record must not be resized or changed while the output is being
  // built.
  std::string_view recordText = RecordText(record.data(), record.size());
  const int32_t classification = Classify(recordText);
  const std::string state = StateWords(classification, recordText);
  const char* meaning = ClassificationWords(classification);
  std::string out;
  if (prepared.args.Has("json")) {
    std::string rawHex;
    for (uint8_t byte : record) {
      char pair[4];
      // Two digits for each byte, so 0x0a gives "0a" and the hex string is exactly twice as long
      // as the record.
      std::snprintf(pair, sizeof pair, "%02x", byte);
      rawHex += pair;
    }
    out = "{\"host\":" + JsonString(prepared.host) +
          ",\"state\":" + JsonString(state) +
          ",\"jobStatus\":" + std::to_string(classification) +
          ",\"meaning\":" + JsonString(meaning) + ",\"record\":" +
          (haveRecord ? "{\"length\":" + std::to_string(record.size()) + ",\"hex\":" +
                            JsonString(rawHex) + ",\"text\":" + JsonString(recordText) +
                            ",\"fields\":" + FieldsJson(recordText) + "}"
                      : std::string("null")) +
          "}\n";
  } else {
    out = "Printer " + prepared.host + "\n";
    out += DetailLine("State", state);
    if (haveRecord) {
      std::string lengthBytes;
      // Shows the first two bytes in hex, for example "00 2c", apart from the text; a record of
      // one byte shows just that one.
      for (size_t i = 0; i < 2 && i < record.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", record[i]);
        lengthBytes += std::string(i > 0 ? " " : "") + pair;
      }
      out += DetailLine("Status record", std::to_string(record.size()) + " bytes");
      // The record comes from the printer, so its text is escaped before it reaches the terminal.
      out += DetailLine("Raw", lengthBytes + " | " + EscapeForTerminal(recordText));
      out += "Fields:\n" + FieldsText(recordText, false);
    } else {
      out += DetailLine("Status record", "(none)");
    }
  }
  // Any state that could be read is a success, busy included; only a failed write changes the exit
  // code here.
  if (!WriteOut(kCommand, out)) return kExitLocalIo;
  return kExitOk;
}

}  // namespace wplx::cli
