// Command-line parsing for wplx: long options with or without "=", a few
// short ones, positional arguments, strict number parsing.
#ifndef WPLX_TOOLS_ARGS_H_
#define WPLX_TOOLS_ARGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wplx::cli {

struct OptionSpec {
  const char* name;  // long name without dashes: "timeout"
  bool takesValue;
  char shortName = '\0';  // 'h' for -h, or none
};

class Args {
 public:
  // Parses args (the words after the command name). On a bad word, false
  // with a one-line reason in *error.
  bool Parse(std::span<char* const> args, std::span<const OptionSpec> specs, std::string* error);

  bool Has(std::string_view name) const;
  // The last value given for the option.
  std::optional<std::string> Value(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> positional_;
};

// Whole-text decimal numbers within [minimum, maximum]; nothing else
// (no sign for the unsigned form, no spaces, no suffix).
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t maximum);
std::optional<int64_t> ParseSigned(std::string_view text, int64_t minimum, int64_t maximum);

}  // namespace wplx::cli

#endif  // WPLX_TOOLS_ARGS_H_
