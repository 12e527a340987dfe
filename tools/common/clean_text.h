// Text from a printer or a user made safe for a line that another program
// parses: the CUPS backend echoes it to CUPS, the Printer Application shows
// it in its web pages and names.
#ifndef WPLXNET_TOOLS_COMMON_CLEAN_TEXT_H_
#define WPLXNET_TOOLS_COMMON_CLEAN_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace wplx::tools {

// Control characters (C0, DEL, C1) dropped, bytes that are not UTF-8
// replaced by '?'.
std::string CleanText(std::string_view text);

// At most limit bytes of text, not splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view text, size_t limit);

}  // namespace wplx::tools

#endif  // WPLXNET_TOOLS_COMMON_CLEAN_TEXT_H_
