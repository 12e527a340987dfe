/*
 * Keeps one process-wide sink, empty until set, and passes trace lines to it or drops them.
 */
#include "trace.h"

#include <utility>

namespace wplx::tools {
namespace {

TraceSink& Sink() {
  static TraceSink sink;
  return sink;
}

}  // namespace

void SetTraceSink(TraceSink sink) { Sink() = std::move(sink); }

bool Tracing() { return static_cast<bool>(Sink()); }

void Trace(std::string_view line) {
  if (Sink()) Sink()(line);
}

}  // namespace wplx::tools
