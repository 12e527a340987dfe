// The CUPS backend's pure parts: the text of what the backend tells CUPS,
// the copies and the job's size, beside the device URI and device ID texts
// it shares with the Printer Application (tools/common). No I/O, no library
// calls, so that they are tested as tables of cases.
#ifndef WPLXNET_TOOLS_CUPS_BACKEND_TEXT_H_
#define WPLXNET_TOOLS_CUPS_BACKEND_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clean_text.h"
#include "device_id_text.h"
#include "device_uri.h"

namespace wplx::cups {

// The device URI, the device ID and the cleaning of texts are shared with
// the Printer Application; the backend speaks of them by these names.
using wplx::tools::DeviceUri;
using wplx::tools::FormatDeviceUri;
using wplx::tools::kDefaultConnectTimeoutS;
using wplx::tools::kMaxConnectTimeoutS;
using wplx::tools::ParseDeviceUri;
using wplx::tools::UriCheck;

using wplx::tools::DeviceIdText;
using wplx::tools::DeviceIdValue;
using wplx::tools::kMaxMakeAndModel;
using wplx::tools::MakeAndModel;

using wplx::tools::CleanText;
using wplx::tools::CutUtf8;

// CleanText inside double quotes, quotes and backslashes escaped, as
// cups-deviced and the ATTR: parser read a quoted value.
std::string Quoted(std::string_view text);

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
