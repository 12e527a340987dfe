/*
 * Splits a command's words into positional arguments and option values, and turns option text into
 * range-checked integers. Parse walks the words once against a table of option specs; Has and
 * Value then read what it stored under the option's long name, whichever spelling was typed. A bad
 * word ends the walk and leaves what was stored before it in place.
 */
#include "args.h"

#include <charconv>

namespace wplx::cli {

namespace {

const OptionSpec* FindLong(std::span<const OptionSpec> specs, std::string_view name) {
  for (const OptionSpec& option : specs) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

const OptionSpec* FindShort(std::span<const OptionSpec> specs, char name) {
  for (const OptionSpec& option : specs) {
    if (option.shortName != '\0' && option.shortName == name) return &option;
  }
  return nullptr;
}

}  // namespace

bool Args::Parse(std::span<char* const> args, std::span<const OptionSpec> specs,
                 std::string* error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    // Words after "--" are positional whatever they look like, as are "-" and the empty word,
    // which must be caught before word[0] is read.
    if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
      positional_.emplace_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* option = nullptr;
    std::optional<std::string> inlineValue;
    std::string shown(word);
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      // The first '=' splits the word, so "--cache=a=b" gives the value "a=b", and "--cache=" a
      // value that is present but empty.
      size_t equals = name.find('=');
      if (equals != std::string_view::npos) {
        inlineValue = std::string(name.substr(equals + 1));
        name = name.substr(0, equals);
        shown = "--" + std::string(name);
      }
      option = FindLong(specs, name);
    } else if (word.size() == 2) {
      // A short option stands alone: "-vj" is longer than two characters, so it stays unmatched
      // and is reported as unknown.
      option = FindShort(specs, word[1]);
    }
    if (option == nullptr) {
      *error = "unknown option " + shown;
      return false;
    }
    if (!option->takesValue) {
      if (inlineValue) {
        *error = "option " + shown + " takes no value";
        return false;
      }
      values_[option->name] = "";
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option " + shown + " needs a value";
        return false;
      }
      // The next word is taken even if it starts with a dash: "--timeout -5" stores "-5". The
      // increment keeps the loop from reading it again.
      inlineValue = std::string(args[++i]);
    }
    values_[option->name] = *inlineValue;
  }
  return true;
}

bool Args::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

std::optional<std::string> Args::Value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t maximum) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "30s" reads 30 and is refused because end falls
  // short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size() || value > maximum) {
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> ParseSigned(std::string_view text, int64_t minimum, int64_t maximum) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
    return std::nullopt;
  }
  return value;
}

}  // namespace wplx::cli
