/*
 * Parses and prints the URI that identifies a printer by MAC address. ParseDeviceUri checks the
 * text from left to right: control characters, scheme, host, then the parameters one at a time.
 * The first fatal problem ends the parse with an error, while unknown and repeated parameters just
 * add warnings. The result is built in a local DeviceUri and handed over at the end, so a failed
 * parse never exposes a half-filled one.
 */
#include "device_uri.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace wplx::tools {
namespace {

constexpr std::string_view kScheme = "wplx://";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts six pairs of hex digits joined by '-', in either case. 17 characters are 6 * 2 digits
// and 5 separators, which sit at indexes 2, 5, 8, 11 and 14, where i % 3 is 2.
bool IsMacText(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool separator = i % 3 == 2;
    if (separator ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

// The caller must pass a hex digit; other characters give a meaningless number. 'F' becomes 'f' -
// 'a' + 10 = 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Why a well-formed MAC text can still name no printer, or empty.
std::string MacProblem(std::string_view mac) {
  // Reads the first two characters without a length check, so IsMacText must have accepted the
  // text before. The lowest bit of the first octet marks a group address: "01" is refused, "02" is
  // not, and the broadcast address (ff, odd) is caught here too.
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
  // In host order the first octet of the dotted text is the top byte, so the range tests below
  // work on any machine.
  uint32_t host = ntohl(address.s_addr);
  uint32_t top = host >> 24;
  if (top == 0) return "an address of network 0, which no printer has";
  if (top >= 224) return "a multicast or reserved address, which no printer has";
  return {};
}

// Distance of two short names, to suggest a known one for a misspelt one.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Levenshtein distance with a single row: row[j] is the distance between the part of a read so
  // far and the first j characters of b. It starts as 0, 1, 2, ... because an empty text needs j
  // insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Save the old row[j] before it is overwritten; the next column needs it as its diagonal.
      size_t above = row[j];
      // The cheapest of a deletion, an insertion and a replacement, which is free when the
      // characters match. "contimout" and "contimeout" come out at 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

constexpr std::string_view kParameters[] = {"ip", "contimeout"};

// The cast matters: where char is signed, bytes from 0x80 up would be negative and count as
// control characters.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

UriCheck ParseDeviceUri(std::string_view text) {
  UriCheck check;
  // Returns a copy of check, which keeps the warnings collected before the failure.
  auto fail = [&](std::string why) {
    check.uri.reset();
    check.error = std::move(why);
    return check;
  };
  // Tested first, since later errors and warnings quote parts of the URI and must stay on one
  // line.
  if (HasControl(text)) return fail("it contains control characters or a line break");
  if (text.size() < kScheme.size() || Lower(text.substr(0, kScheme.size())) != kScheme)
    return fail("it does not start with wplx://");
  std::string_view rest = text.substr(kScheme.size());
  size_t hostEnd = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, hostEnd);
  std::string_view query;
  if (hostEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(hostEnd);
    // One slash after the host is allowed, so "/" and "/?ip=..." pass, but "/queue" fails the next
    // test.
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
    // Empty items come from "&&" or a trailing '&' and are skipped without a warning.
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
        // Two edits are the most that still earn a suggestion: "contimout" gets one, "timeout",
        // three edits from "contimeout", does not. The first candidate close enough is taken.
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
    // A repeat is still checked in full and overwrites the earlier value:
    // contimeout=5&contimeout=9 gives 9. A bad value fails the URI even if a good one follows.
    seen.push_back(name);
    if (!hasValue || value.empty()) return fail("parameter " + name + " has no value");
    if (name == "ip") {
      if (std::string why = AddressProblem(value); !why.empty())
        return fail("ip=" + value + " is " + why);
      uri.lastAddress = value;
    } else {
      int seconds = 0;
      // from_chars stops at the first character that is not part of the number, so the end must be
      // compared too: "30s" parses as 30 but leaves the 's' and is refused. A number too large for
      // int sets error.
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

// Joins the parts unchecked. An empty address gives "?ip=", which ParseDeviceUri refuses as a
// parameter without a value.
std::string FormatDeviceUri(std::string_view mac, std::string_view address) {
  return std::string(kScheme) + std::string(mac) + "?ip=" + std::string(address);
}

}  // namespace wplx::tools
