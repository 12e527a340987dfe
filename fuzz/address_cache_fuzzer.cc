// The address cache file: made-up file contents are written to a file on a
// tmpfs, then looked up and updated. Lookups must find what a model of the
// line rules (written apart from the library's code) finds; an update must
// leave exactly the model's file: every entry for the MAC text rewritten as
// one 576-byte line, every other line as it was, the entry appended when
// there was none.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/address_cache.h"
#include "fuzz/loopback.h"

namespace {

using fuzz::Bytes;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Line {
  size_t begin = 0;  // offset of the line's first byte
  size_t end = 0;    // one past its line feed (or past the file's end)
  bool terminated = false;
  std::vector<std::string> fields;  // the first four, 62 characters at most
};

std::vector<Line> Lines(const Bytes& file) {
  std::vector<Line> lines;
  Line line;
  line.fields.assign(1, "");
  uint8_t previous = '\n';
  for (size_t i = 0; i < file.size(); ++i) {
    uint8_t byte = file[i];
    if (byte == '\n') {
      line.end = i + 1;
      line.terminated = true;
      lines.push_back(line);
      line = Line();
      line.begin = i + 1;
      line.fields.assign(1, "");
      previous = '\n';
      continue;
    }
    uint8_t before = previous;
    previous = byte;
    if (byte == '\t' || byte == '\r') continue;
    if (byte == ' ') {
      if (before != ' ' && line.fields.size() < 5) line.fields.emplace_back();
      continue;
    }
    if (line.fields.size() <= 4 && line.fields.back().size() < 62) line.fields.back().push_back(static_cast<char>(byte));
  }
  if (line.begin < file.size()) {
    line.end = file.size();
    lines.push_back(line);
  }
  return lines;
}

bool IsEntry(const Line& line) { return line.fields[0] == "IPADDR_CACHE"; }
std::string Field(const Line& line, size_t n) { return n < line.fields.size() && n < 4 ? line.fields[n] : ""; }

Bytes EntryLine(const std::string& mac, const std::string& ip) {
  std::string text = "IPADDR_CACHE " + mac + " " + ip + " UNICAST";
  text.resize(575, ' ');
  text.push_back('\n');
  return Bytes(text.begin(), text.end());
}

Bytes ModelUpdate(const Bytes& file, const std::string& mac, const std::string& ip) {
  Bytes out;
  bool stored = false;
  const Bytes entry = EntryLine(mac, ip);
  const std::vector<Line> lines = Lines(file);
  for (const Line& line : lines) {
    if (IsEntry(line) && Field(line, 1) == mac) {
      out.insert(out.end(), entry.begin(), entry.end());
      stored = true;
    } else {
      out.insert(out.end(), file.begin() + static_cast<long>(line.begin), file.begin() + static_cast<long>(line.end));
    }
  }
  if (!stored) {
    if (!lines.empty() && !lines.back().terminated) out.push_back('\n');
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

// The entry that a lookup finds: by MAC text or by number; only lines that
// were ended count.
const Line* ModelLookup(const std::vector<Line>& lines, const std::string& mac, int32_t index) {
  int32_t number = 0;
  for (const Line& line : lines) {
    if (!line.terminated || !IsEntry(line)) continue;
    if (Field(line, 1) == mac || number == index) return &line;
    ++number;
  }
  return nullptr;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

Bytes ReadFile(const std::string& path) {
  Bytes bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  return bytes;
}

// One file per process, written and removed again by every iteration.
const std::string& Path() {
  static const std::string path = "/dev/shm/wplx-fuzz-cache-" + std::to_string(::getpid());
  return path;
}

struct RemoveAtEnd {
  ~RemoveAtEnd() { ::unlink(Path().c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const auto index = static_cast<int32_t>(static_cast<int8_t>(input.Byte()));
  Bytes macBytes = input.Take(6);
  macBytes.resize(6, 0);
  // MAC texts of a few printers only, so that the files' entries meet them.
  for (size_t i = 0; i < 3; ++i) macBytes[i] = macBytes[i] & 0x03;
  char mac[64] = {};
  std::snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", macBytes[0], macBytes[1], macBytes[2],
                macBytes[3] & 0x01, macBytes[4] & 0x01, macBytes[5] & 0x03);
  const std::string macText = mac;
  const uint8_t ipByte = input.Byte();
  const std::string ipText = "192.0.2." + std::to_string(ipByte);
  const Bytes file = input.Rest();
  RemoveAtEnd removeAtEnd;
  if (!WriteFile(Path(), file)) return 0;
  const std::vector<Line> lines = Lines(file);

  // Lookup by MAC text (index -1) and by number (empty MAC text).
  for (int pass = 0; pass < 2; ++pass) {
    char macIo[64] = {};
    char ip[64];
    std::memset(ip, 0x5A, sizeof ip);
    if (pass == 0) std::memcpy(macIo, macText.c_str(), macText.size());
    int32_t wanted = pass == 0 ? -1 : index;
    int32_t r = wplx::ReadAddressCache(Path().c_str(), macIo, ip, wanted);
    const Line* expected = ModelLookup(lines, pass == 0 ? macText : "", wanted);
    Require(r == (expected ? 0 : 1));
    if (expected) {
      char want[64] = {};
      std::string ipField = Field(*expected, 2);
      std::string macField = Field(*expected, 1);
      std::memcpy(want, ipField.data(), ipField.size());
      Require(std::memcmp(ip, want, sizeof want) == 0);
      std::memset(want, 0, sizeof want);
      std::memcpy(want, macField.data(), macField.size());
      Require(std::memcmp(macIo, want, sizeof want) == 0);
    } else {
      for (char c : ip) Require(c == 0x5A);
    }
  }

  Require(wplx::UpdateAddressCache(Path().c_str(), macText.c_str(), ipText.c_str(), "UNICAST") == 0);
  Require(ReadFile(Path()) == ModelUpdate(file, macText, ipText));
  // The entry is found where it was written.
  char macIo[64] = {};
  char ip[64] = {};
  std::memcpy(macIo, macText.c_str(), macText.size());
  Require(wplx::ReadAddressCache(Path().c_str(), macIo, ip, -1) == 0 && ipText == ip);
  return 0;
}
