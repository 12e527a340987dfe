// The -v trace of the programs: one line per library call, what was asked
// and what came back. Off until a sink is set; the helpers of this folder
// write to it, and the programs add their own lines.
#ifndef WPLX_TOOLS_COMMON_TRACE_H_
#define WPLX_TOOLS_COMMON_TRACE_H_

#include <functional>
#include <string>
#include <string_view>

namespace wplx::tools {

using TraceSink = std::function<void(std::string_view line)>;

// An empty sink turns the trace off. Not thread-safe: set it before work.
void SetTraceSink(TraceSink sink);
bool Tracing();
// Hands line to the sink, when one is set.
void Trace(std::string_view line);

}  // namespace wplx::tools

#endif  // WPLX_TOOLS_COMMON_TRACE_H_
