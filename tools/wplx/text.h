// Text forms used in wplx output: printer addresses, KEY:value records
// (device ID, job status), escaping for terminals and for JSON.
#ifndef WPLX_TOOLS_TEXT_H_
#define WPLX_TOOLS_TEXT_H_

#include <wplxnet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wplx::cli {

std::string MacText(const PrinterAddress& address);   // 02-00-00-00-09-01
std::string Ipv4Text(const PrinterAddress& address);  // 198.51.100.10

// Accepts six groups of two hexadecimal digits joined by '-' or ':', in
// either case; gives the lower-case form with '-' that the library takes.
std::optional<std::string> NormalizeMac(std::string_view text);

// One KEY:value field of a record, its value split at ','.
struct RecordField {
  std::string key;
  std::string value;
  std::vector<std::string> items;
};

// The text of a record behind its two length bytes, up to its first zero
// byte: the form of device ID and job status records.
std::string_view RecordText(const uint8_t* record, size_t length);
// Fields in order; a last field without its ';' is kept as well.
std::vector<RecordField> SplitRecordFields(std::string_view text);
// What a well-known device ID key means ("Manufacturer" for MFG), or empty.
std::string_view DeviceIdKeyLabel(std::string_view key);

// Printable ASCII as it is, everything else as \xNN (and \\ for \).
std::string EscapeForTerminal(std::string_view text);
// A JSON string literal, quotes included. Bytes that are not valid UTF-8
// are written as the code points U+0080..U+00FF of the same value.
std::string JsonString(std::string_view text);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_TEXT_H_
