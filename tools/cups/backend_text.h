// The CUPS backend's pure parts: the device URI, the device ID's make and
// model, and the text of what the backend tells CUPS. No I/O, no library
// calls, so that they are tested as tables of cases.
#ifndef WPLXNET_TOOLS_CUPS_BACKEND_TEXT_H_
#define WPLXNET_TOOLS_CUPS_BACKEND_TEXT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wplx::cups {

constexpr int kDefaultConnectTimeoutS = 300;
constexpr int kMaxConnectTimeoutS = 30 * 24 * 3600;

// wplx://MAC[/][?ip=A.B.C.D][&contimeout=SECONDS]
struct DeviceUri {
  std::string mac;          // aa-bb-cc-dd-ee-ff, lower case
  std::string lastAddress;  // dotted IPv4, or empty
  int connectTimeoutS = kDefaultConnectTimeoutS;
};

// A URI that can never work has no uri and says why in error; one that
// works may still carry warnings (unknown or repeated parameters).
struct UriCheck {
  std::optional<DeviceUri> uri;
  std::string error;
  std::vector<std::string> warnings;
};

UriCheck ParseDeviceUri(std::string_view text);

// wplx://MAC?ip=ADDRESS, as listings print it.
std::string FormatDeviceUri(std::string_view mac, std::string_view address);

// The text of a device ID record: behind its two length bytes, up to the
// first zero byte, control characters removed.
std::string DeviceIdText(std::span<const uint8_t> record);

// The value of KEY in "KEY:value;KEY:value;", key compared without case,
// blanks around the value removed; empty when absent.
std::string DeviceIdValue(std::string_view deviceId, std::string_view key);

// "Make Model" as CUPS shows it (make-and-model): MFG/MANUFACTURER and
// MDL/MODEL, the make left out when the model already starts with it, DES
// when there is no model, "Unknown" when there is nothing. At most
// kMaxMakeAndModel bytes.
constexpr size_t kMaxMakeAndModel = 127;
std::string MakeAndModel(std::string_view deviceId);

// text safe to echo on one line that CUPS parses: control characters (C0,
// DEL, C1) dropped, bytes that are not UTF-8 replaced by '?'.
std::string CleanText(std::string_view text);

// CleanText inside double quotes, quotes and backslashes escaped, as
// cups-deviced and the ATTR: parser read a quoted value.
std::string Quoted(std::string_view text);

// At most limit bytes of text, not splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view text, size_t limit);

// The copies argument: a whole number 1..kMaxCopies. A larger number gives
// kMaxCopies with clamped set; anything else 1 copy with valid cleared.
constexpr int kMaxCopies = 9999;
struct CopiesCheck {
  int copies = 1;
  bool valid = true;    // false: not a whole positive number; copies is 1
  bool clamped = false; // above kMaxCopies
};
CopiesCheck ParseCopies(std::string_view text);

// size * copies, or nullopt when it does not fit in 63 bits.
std::optional<int64_t> TotalBytes(int64_t size, int copies);

}  // namespace wplx::cups

#endif  // WPLXNET_TOOLS_CUPS_BACKEND_TEXT_H_
