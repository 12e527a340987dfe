// The simulated printer's own view of the wire: a packet builder and a
// header decoder. Written independently of the library so that a fault in
// the library's encoding shows up against it instead of being shared.
#ifndef WPLXNET_SIM_PACKET_H_
#define WPLXNET_SIM_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHeaderSize = 16;
inline constexpr uint16_t kReplyBit = 0x8000;
inline constexpr uint16_t kFirstPort = 8611;
inline constexpr uint16_t kLastPort = 8614;

// The commands a printer knows. GetNicInfo also answers a broadcast Search.
enum class Command : uint8_t {
  GetPortConfig,
  GetVersionInfo,
  GetNicInfo,
  SessionStart,
  SessionEnd,
  GetSessionInfo,
  GetTimeout,
  SetTimeout,
  DataRead,
  DataWrite,
  GetDeviceID,
  SoftReset,
  Unknown,
};
inline constexpr int kCommandCount = static_cast<int>(Command::Unknown) + 1;

// "GetNicInfo", ... ; "Unknown" for Command::Unknown.
const char* CommandName(Command command);
// The command of a name; "Search" gives GetNicInfo. Unknown for any other.
Command CommandFromName(std::string_view name);
// The command that a request code stands for, whatever its channel class
// bits (8..11). Code 0 is GetPortConfig; a code whose low byte is 0 and
// whose class bits are set is GetVersionInfo.
Command CommandFromCode(uint16_t code);
// The base code of a command (class bits 0x0100 for all but GetPortConfig).
uint16_t BaseCode(Command command);

struct Header {
  uint16_t code = 0;
  uint16_t status = 0;
  uint16_t sequence = 0;
  uint16_t session = 0;
  uint32_t length = 0;  // payload length as announced
};

// Fills header from the first 16 bytes; false when fewer than 16 bytes are
// given or they do not begin with "QZNT".
bool DecodeHeader(const uint8_t* bytes, size_t size, Header* header);

// Readable construction of a packet, request or reply:
//   sim::Packet().Code(0x0130).Sequence(3).Payload({4, 3, 2, 1}).Encode()
// The announced length is the payload's size unless AnnounceLength says
// otherwise.
class Packet {
 public:
  Packet& Code(uint16_t code) { header_.code = code; return *this; }
  Packet& Status(uint16_t status) { header_.status = status; return *this; }
  Packet& Sequence(uint16_t sequence) { header_.sequence = sequence; return *this; }
  Packet& Session(uint16_t session) { header_.session = session; return *this; }
  Packet& Payload(Bytes payload) { payload_ = std::move(payload); return *this; }
  Packet& Payload(std::string_view text) {
    payload_.assign(text.begin(), text.end());
    return *this;
  }
  Packet& AnnounceLength(uint32_t length) { announced_ = length; return *this; }
  Packet& Magic(std::string_view magic) { magic_ = std::string(magic.substr(0, 4)); return *this; }
  Bytes Encode() const;

 private:
  Header header_;
  Bytes payload_;
  std::optional<uint32_t> announced_;
  std::string magic_ = "QZNT";
};

// Big-endian helpers.
void PutU16(Bytes* out, uint16_t value);
void PutU32(Bytes* out, uint32_t value);
uint16_t GetU16(const uint8_t* bytes);
uint32_t GetU32(const uint8_t* bytes);

// Port number to four BCD digits (8611 -> 0x8611) and back.
uint16_t ToBcd(uint16_t port);
uint16_t FromBcd(uint16_t bcd);

// A record as the printer sends device IDs and status: two big-endian
// length bytes, then the text.
Bytes LengthPrefixed(std::string_view text);

// UTF-8 text as a zero-padded UTF-16BE field with the mark FE FF, as a
// host fills the SessionStart texts; empty text gives an all-zero field.
Bytes Utf16BeField(std::string_view utf8, size_t fieldSize);
// A UTF-16BE field back to UTF-8: skips a leading FE FF, stops at the first
// zero unit. Unpaired surrogates become U+FFFD.
std::string Utf16BeFieldToUtf8(const uint8_t* field, size_t size);

// "%02x-%02x-..." of six bytes.
std::string MacText(const uint8_t* mac);
// Parses "02-00-00-00-00-01" or "02:00:00:00:00:01".
bool ParseMac(std::string_view text, uint8_t mac[6]);

}  // namespace sim

#endif  // WPLXNET_SIM_PACKET_H_
