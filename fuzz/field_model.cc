/*
 * Models the lookup of fields in a printer's record and two verdicts drawn from them. ModelField
 * cuts the record into text and finds one field or comma-separated item; ModelPrintStatus and
 * ModelStartReadiness call it afresh for each field they test. No state is kept between calls.
 */
#include "fuzz/field_model.h"

#include <string>
#include <vector>

namespace fuzz {

std::optional<std::string> ModelField(const uint8_t* record, uint32_t recordSize, const std::string& key,
                                      int32_t item) {
  if (record == nullptr) return std::nullopt;
  // The text: from byte 2 to the first zero or the end, at most 1023 bytes.
  std::string text;
  for (uint32_t i = 2; i < recordSize && record[i] != 0 && text.size() < 1023; ++i) {
    // A zero can stand for ';' here because a real zero has already ended the text.
    text.push_back(record[i] == ';' ? '\0' : static_cast<char>(record[i]));
  }
  const size_t n = text.size();
  if (n == 0) return std::nullopt;
  bool started = false;
  size_t start = 0;
  std::optional<std::string> value;
  for (size_t p = 0; p < n; ++p) {
    if (text.compare(p, key.size(), key) == 0 && p + key.size() <= n) {
      // The key matches anywhere, even inside a value, and a later match before the ';' moves the
      // start: "DBS:DBS:NO;" gives "NO".
      start = p + key.size();
      if (start >= n) return std::nullopt;
      started = true;
    }
    if (started && text[p] == '\0') {
      value = text.substr(start, p - start);
      break;
    }
  }
  // A field that no ';' closes counts as absent.
  if (!value) return std::nullopt;
  if (item < 0) return value;
  if (item == 0) return std::string();
  // Items are counted from 1, each ',' ends one.
  std::vector<std::string> items(1);
  for (char c : *value) {
    if (c == ',') {
      items.emplace_back();
    } else {
      items.back().push_back(c);
    }
  }
  // An item past the last is empty, not absent: "1,00" has "00" as item 2 and "" as item 3.
  if (static_cast<size_t>(item) > items.size()) return std::string();
  return items[static_cast<size_t>(item) - 1];
}

namespace {

bool Is(const std::optional<std::string>& found, const char* value) { return found && *found == value; }

}  // namespace

int32_t ModelPrintStatus(const uint8_t* record, uint32_t size) {
  auto state = ModelField(record, size, "DBS:", 1);
  if (!state) return 0;
  if (*state == "DS") return 3;
  if (*state == "SL" || *state == "SD") return 4;
  if (*state != "NO" && *state != "UK") return 0;
  if (Is(ModelField(record, size, "PID:", 2), "00") && Is(ModelField(record, size, "DOC:", 3), "NO") &&
      Is(ModelField(record, size, "DSC:", 1), "NO"))
    return 3;
  return 0;
}

// The first failing test decides, so "DBS:NO;DOC:6;" is NotReady although PID: is missing.
ModelReadiness ModelStartReadiness(const uint8_t* record, uint32_t size) {
  auto state = ModelField(record, size, "DBS:", 1);
  if (!state) return ModelReadiness::FieldMissing;
  if (*state != "NO" && *state != "UK") return ModelReadiness::NotReady;
  auto document = ModelField(record, size, "DOC:", 1);
  if (!document) return ModelReadiness::FieldMissing;
  if (*document == "6" || *document == "7") return ModelReadiness::NotReady;
  auto process = ModelField(record, size, "PID:", 2);
  if (!process) return ModelReadiness::FieldMissing;
  return *process == "00" ? ModelReadiness::Ready : ModelReadiness::NotReady;
}

}  // namespace fuzz
