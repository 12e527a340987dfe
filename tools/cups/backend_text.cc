#include "backend_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace wplx::cups {
namespace {

constexpr std::string_view kScheme = "wplx://";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsMacText(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool separator = i % 3 == 2;
    if (separator ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Why a well-formed MAC text can still name no printer, or empty.
std::string MacProblem(std::string_view mac) {
  int first = HexDigit(mac[0]) * 16 + HexDigit(mac[1]);
  if (first & 1) return "a group (multicast) MAC address, which no printer has";
  if (mac.find_first_not_of("0-") == std::string_view::npos)
    return "the all-zero MAC address, which no printer has";
  return {};
}

// Why a dotted IPv4 text can never be a printer's address, or empty.
std::string AddressProblem(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return "not a dotted IPv4 address";
  uint32_t host = ntohl(address.s_addr);
  uint32_t top = host >> 24;
  if (top == 0) return "an address of network 0, which no printer has";
  if (top >= 224) return "a multicast or reserved address, which no printer has";
  return {};
}

// Distance of two short names, to suggest a known one for a misspelt one.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

constexpr std::string_view kParameters[] = {"ip", "contimeout"};

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

UriCheck ParseDeviceUri(std::string_view text) {
  UriCheck check;
  auto fail = [&](std::string why) {
    check.uri.reset();
    check.error = std::move(why);
    return check;
  };
  if (HasControl(text)) return fail("it contains control characters or a line break");
  if (text.size() < kScheme.size() || Lower(text.substr(0, kScheme.size())) != kScheme)
    return fail("it does not start with wplx://");
  std::string_view rest = text.substr(kScheme.size());
  size_t hostEnd = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, hostEnd);
  std::string_view query;
  if (hostEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(hostEnd);
    if (tail.front() == '/') tail.remove_prefix(1);
    if (!tail.empty() && tail.front() != '?')
      return fail("only parameters (?name=value) may follow the MAC address");
    if (!tail.empty()) query = tail.substr(1);
  }
  if (!IsMacText(host))
    return fail("the host part must be the printer's MAC address, as aa-bb-cc-dd-ee-ff");
  DeviceUri uri;
  uri.mac = Lower(host);
  if (std::string why = MacProblem(uri.mac); !why.empty()) return fail("it names " + why);

  std::vector<std::string> seen;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view item = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (item.empty()) continue;
    size_t equals = item.find('=');
    std::string name = Lower(item.substr(0, equals));
    bool hasValue = equals != std::string_view::npos;
    std::string value(hasValue ? item.substr(equals + 1) : std::string_view());
    bool known = std::find(std::begin(kParameters), std::end(kParameters), name) !=
                 std::end(kParameters);
    if (!known) {
      std::string warning = "unknown parameter \"" + std::string(item.substr(0, equals)) +
                            "\" in the device URI is ignored";
      for (std::string_view candidate : kParameters) {
        if (EditDistance(name, candidate) <= 2) {
          warning += " (did you mean " + std::string(candidate) + "?)";
          break;
        }
      }
      check.warnings.push_back(warning);
      continue;
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      check.warnings.push_back("parameter " + name + " is given twice; the last one counts");
    seen.push_back(name);
    if (!hasValue || value.empty()) return fail("parameter " + name + " has no value");
    if (name == "ip") {
      if (std::string why = AddressProblem(value); !why.empty())
        return fail("ip=" + value + " is " + why);
      uri.lastAddress = value;
    } else {
      int seconds = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || seconds < 1 ||
          seconds > kMaxConnectTimeoutS)
        return fail("contimeout=" + value + " is not a number of seconds from 1 to " +
                    std::to_string(kMaxConnectTimeoutS));
      uri.connectTimeoutS = seconds;
    }
  }
  check.uri = std::move(uri);
  return check;
}

std::string FormatDeviceUri(std::string_view mac, std::string_view address) {
  return std::string(kScheme) + std::string(mac) + "?ip=" + std::string(address);
}

std::string DeviceIdText(std::span<const uint8_t> record) {
  if (record.size() <= 2) return {};
  std::string_view text(reinterpret_cast<const char*>(record.data() + 2), record.size() - 2);
  text = text.substr(0, text.find('\0'));
  return CleanText(text);
}

std::string DeviceIdValue(std::string_view deviceId, std::string_view key) {
  std::string wanted = Lower(key);
  while (!deviceId.empty()) {
    size_t end = deviceId.find(';');
    std::string_view field = deviceId.substr(0, end);
    deviceId = end == std::string_view::npos ? std::string_view() : deviceId.substr(end + 1);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (Lower(name) != wanted) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

std::string MakeAndModel(std::string_view deviceId) {
  std::string make = DeviceIdValue(deviceId, "MFG");
  if (make.empty()) make = DeviceIdValue(deviceId, "MANUFACTURER");
  std::string model = DeviceIdValue(deviceId, "MDL");
  if (model.empty()) model = DeviceIdValue(deviceId, "MODEL");
  std::string out;
  if (model.empty()) {
    out = DeviceIdValue(deviceId, "DES");
    if (out.empty()) out = make.empty() ? "Unknown" : make;
  } else if (make.empty() || Lower(model).rfind(Lower(make), 0) == 0) {
    out = model;
  } else {
    out = make + " " + model;
  }
  return CutUtf8(CleanText(out), kMaxMakeAndModel);
}

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead >= 0x20 && lead != 0x7f) out += static_cast<char>(lead);
      ++i;
      continue;
    }
    size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    bool whole = length != 0 && i + length <= text.size();
    uint32_t point = whole ? lead & (0x7f >> length) : 0;
    for (size_t k = 1; whole && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) whole = false;
      point = (point << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if (whole && ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
                  (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff))
      whole = false;
    if (!whole) {
      out += '?';
      ++i;
      continue;
    }
    if (point >= 0x80 && point <= 0x9f) {  // C1 controls
      i += length;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : CleanText(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

CopiesCheck ParseCopies(std::string_view text) {
  CopiesCheck check;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range) ||
      (error == std::errc() && value == 0)) {
    check.valid = false;
    return check;
  }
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
