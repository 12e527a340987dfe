/*
 * Stateless helpers that quote text, check a copy count and compute a job's size, reporting bad
 * input through their results.
 */
#include "backend_text.h"

#include <charconv>

namespace wplx::cups {

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : CleanText(text)) {
    // a"b becomes "a\"b", so a quote in the text cannot end the value early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

CopiesCheck ParseCopies(std::string_view text) {
  CopiesCheck check;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses "5x"; an overflowing number still consumes all its digits, so it passes
  // on to be clamped.
  if (text.empty() || end != text.data() + text.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range) ||
      (error == std::errc() && value == 0)) {
    check.valid = false;
    return check;
  }
  // On overflow value stays 0, so the error must be tested too.
  if (error == std::errc::result_out_of_range || value > static_cast<uint64_t>(kMaxCopies)) {
    check.copies = kMaxCopies;
    check.clamped = true;
    return check;
  }
  check.copies = static_cast<int>(value);
  return check;
}

std::optional<int64_t> TotalBytes(int64_t size, int copies) {
  int64_t total = 0;
  if (size < 0 || copies < 0 || __builtin_mul_overflow(size, static_cast<int64_t>(copies), &total))
    return std::nullopt;
  return total;
}

}  // namespace wplx::cups
