#include "discovery/address_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/descriptor.h"
#include "support/memory.h"

namespace wplx {
namespace {

constexpr char kEntryKeyword[] = "IPADDR_CACHE";
constexpr uint32_t kEntryKeywordLength = sizeof kEntryKeyword - 1;
constexpr int64_t kReadChunkSize = 8192;
// Field 0 the keyword, 1 the MAC text, 2 the IPv4 text, 3 the method word;
// later fields are only counted past.
constexpr int kFieldsKept = 4;

// The fields of one line as the reading rules give them, fed one byte at a
// time up to (not including) the line feed.
class LineFields {
 public:
  LineFields() { Clear(); }

  void Clear() {
    std::memset(text_, 0, sizeof text_);
    std::memset(length_, 0, sizeof length_);
    current_ = 0;
    previous_ = '\n';
  }

  void Take(uint8_t byte) {
    uint8_t previous = previous_;
    previous_ = byte;
    if (byte == '\t' || byte == '\r') return;  // dropped, yet still "read"
    if (byte == ' ') {
      // A run of spaces separates once; a space at the line's start leaves
      // field 0 empty.
      if (previous != ' ' && current_ < kFieldsKept) ++current_;
      return;
    }
    if (current_ < kFieldsKept && length_[current_] < kCacheFieldChars)
      text_[current_][length_[current_]++] = static_cast<char>(byte);
  }

  bool IsEntry() const {
    return length_[0] == kEntryKeywordLength &&
           std::memcmp(text_[0], kEntryKeyword, kEntryKeywordLength) == 0;
  }

  // Byte for byte, so a zero byte inside a field never shortens it.
  bool FieldEquals(int field, const char* text, size_t textLength) const {
    return length_[field] == textLength &&
           std::memcmp(text_[field], text, textLength) == 0;
  }

  // The field's characters followed by zeros, kCacheTextSize bytes in all.
  void CopyField(int field, char* out) const {
    std::memset(out, 0, kCacheTextSize);
    std::memcpy(out, text_[field], length_[field]);
  }

 private:
  char text_[kFieldsKept][kCacheFieldChars];
  uint32_t length_[kFieldsKept];
  int current_;
  uint8_t previous_;
};

constexpr int kEndOfFile = -1;
constexpr int kReadFailed = -2;

// Sequential reading through one chunk buffer.
class ChunkReader {
 public:
  ChunkReader(int fd, uint8_t* chunk) : fd_(fd), chunk_(chunk) {}

  // The next byte, kEndOfFile, or kReadFailed.
  int Next() {
    if (next_ == filled_) {
      ssize_t got;
      do {
        got = ::read(fd_, chunk_, kReadChunkSize);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return kReadFailed;
      if (got == 0) return kEndOfFile;
      filled_ = static_cast<size_t>(got);
      next_ = 0;
    }
    return chunk_[next_++];
  }

 private:
  int fd_;
  uint8_t* chunk_;
  size_t filled_ = 0;
  size_t next_ = 0;
};

bool WriteAt(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t put = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    length -= static_cast<uint64_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

// Best effort: used only to undo a failed write.
void CutTo(int fd, uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
}

bool ReadAt(int fd, uint8_t* data, uint64_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t got = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    length -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// The file, open and locked for the length of one call.
//
// The lock is flock(LOCK_EX | LOCK_NB) rather than an fcntl record lock:
// - lookups open the file read-only, and an exclusive fcntl lock needs a
//   descriptor open for writing;
// - flock belongs to the open file description, so a second open of the
//   file, in this process or another, is refused too; fcntl locks never
//   exclude the process that holds them;
// - fcntl locks are dropped when the process closes ANY descriptor of the
//   file, so the host's own use of the file could silently end our lock
//   and our close could end one of the host's.
// On Linux NFS, flock is carried as a whole-file lock to the server.
class LockedFile {
 public:
  ~LockedFile() {
    if (fd_.IsOpen()) ::flock(fd_.Get(), LOCK_UN);
  }

  // Opens an existing regular file (never creating one) and takes the lock
  // without waiting. O_NONBLOCK keeps a FIFO at the path from blocking the
  // open; anything but a regular file is then refused.
  bool Open(const char* path, int access) {
    fd_.Reset(::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd_.IsOpen()) return false;
    struct stat status;
    if (::fstat(fd_.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      fd_.Reset();
      return false;
    }
    return true;
  }

  int Get() const { return fd_.Get(); }

  // Unlocks and closes; false when the close reports an error (a network
  // file system may report a failed write only there).
  bool Close() {
    int fd = fd_.Release();
    ::flock(fd, LOCK_UN);
    return ::close(fd) == 0;
  }

 private:
  Descriptor fd_;
};

// The 576-byte entry line: the formatted text, spaces, a line feed. False
// when the text does not fit before the line feed or would itself break the
// line apart.
bool BuildEntryLine(uint8_t* line, const char* macText, const char* ipText,
                    const char* methodWord) {
  char* text = reinterpret_cast<char*>(line);
  int n = std::snprintf(text, kCacheLineSize, "IPADDR_CACHE %s %s %s", macText,
                        ipText, methodWord);
  if (n < 0 || n > static_cast<int>(kCacheLineSize) - 1) return false;
  if (std::memchr(text, '\n', static_cast<size_t>(n)) != nullptr) return false;
  std::memset(line + n, ' ', kCacheLineSize - 1 - static_cast<size_t>(n));
  line[kCacheLineSize - 1] = '\n';
  return true;
}

// The bytes from `in` again with every entry line for macText replaced by
// the entry line; into `out` when given. Returns the new length.
uint64_t RebuildLines(const uint8_t* in, uint64_t length, const char* macText,
                      const uint8_t* entryLine, uint8_t* out) {
  size_t macLength = std::strlen(macText);
  LineFields line;
  uint64_t lineStart = 0;
  uint64_t written = 0;
  auto emit = [&](const uint8_t* bytes, uint64_t count) {
    if (out != nullptr) std::memcpy(out + written, bytes, count);
    written += count;
  };
  for (uint64_t i = 0; i < length; ++i) {
    if (in[i] != '\n') {
      line.Take(in[i]);
      continue;
    }
    if (line.IsEntry() && line.FieldEquals(1, macText, macLength))
      emit(entryLine, kCacheLineSize);
    else
      emit(in + lineStart, i + 1 - lineStart);
    line.Clear();
    lineStart = i + 1;
  }
  // An unterminated last line that reads as an entry for macText is
  // replaced too; any other stays as it is.
  if (lineStart < length) {
    if (line.IsEntry() && line.FieldEquals(1, macText, macLength))
      emit(entryLine, kCacheLineSize);
    else
      emit(in + lineStart, length - lineStart);
  }
  return written;
}

// A matching entry at lineStart is not 576 bytes long, or is the file's
// unterminated last line (another program wrote it). Writing 576 bytes
// there would overrun the lines after it or leave part of it behind as a
// line of its own. Instead the file is rewritten in place from that line
// on, through a copy of its tail, under the lock we hold; the lines before
// it are not touched. In place rather than through a new file and a
// rename: that keeps the file's owner and permissions, and others who lock
// this file would otherwise lock the old one. Only bytes past the new tail
// are cut off, and after a failed write the original tail is put back.
int32_t RewriteFrom(int fd, uint64_t lineStart, const char* macText,
                    const uint8_t* entryLine) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return 1;
  uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size <= lineStart) return 1;
  uint64_t tailLength = size - lineStart;
  Buffer original = AllocateBuffer(static_cast<int64_t>(tailLength));
  if (!original || !ReadAt(fd, original.get(), tailLength, lineStart)) return 1;

  uint64_t newLength =
      RebuildLines(original.get(), tailLength, macText, entryLine, nullptr);
  Buffer rebuilt = AllocateBuffer(static_cast<int64_t>(newLength));
  if (!rebuilt) return 1;
  RebuildLines(original.get(), tailLength, macText, entryLine, rebuilt.get());

  bool written = WriteAt(fd, rebuilt.get(), newLength, lineStart);
  if (written && newLength < tailLength)
    written = ::ftruncate(fd, static_cast<off_t>(lineStart + newLength)) == 0;
  if (!written) {
    WriteAt(fd, original.get(), tailLength, lineStart);
    CutTo(fd, size);
    return 1;
  }
  return 0;
}

// Appends the entry line at `end`, ending an unterminated last line first
// so that the entry stands on a line of its own. A failed append is cut off
// again, leaving the file as it was.
int32_t AppendEntry(int fd, uint64_t end, bool endLastLine,
                    const uint8_t* entryLine) {
  uint8_t bytes[kCacheLineSize + 1];
  uint64_t length = 0;
  if (endLastLine) bytes[length++] = '\n';
  std::memcpy(bytes + length, entryLine, kCacheLineSize);
  length += kCacheLineSize;
  if (!WriteAt(fd, bytes, length, end)) {
    CutTo(fd, end);
    return 1;
  }
  return 0;
}

// One scan of the file: entries for macText of the right length are
// rewritten in place as they are met; without any, the entry is appended.
int32_t StoreEntry(int fd, const char* macText, const uint8_t* entryLine) {
  Buffer chunk = AllocateBuffer(kReadChunkSize);
  if (!chunk) return 1;
  ChunkReader reader(fd, chunk.get());
  size_t macLength = std::strlen(macText);
  LineFields line;
  uint64_t position = 0;  // bytes read so far
  uint64_t lineStart = 0;
  bool stored = false;
  for (;;) {
    int byte = reader.Next();
    if (byte == kReadFailed) return 1;
    if (byte == kEndOfFile) break;
    ++position;
    if (byte != '\n') {
      line.Take(static_cast<uint8_t>(byte));
      continue;
    }
    if (line.IsEntry() && line.FieldEquals(1, macText, macLength)) {
      if (position - lineStart != kCacheLineSize)
        return RewriteFrom(fd, lineStart, macText, entryLine);
      // Reading goes on behind the line, so the chunk already read stays
      // valid.
      if (!WriteAt(fd, entryLine, kCacheLineSize, lineStart)) return 1;
      stored = true;
    }
    line.Clear();
    lineStart = position;
  }
  bool unterminated = position > lineStart;
  // A cut entry for the same MAC text at the very end would turn into a
  // stale entry ahead of the appended one once its line is ended: it is
  // replaced instead.
  if (unterminated && line.IsEntry() && line.FieldEquals(1, macText, macLength))
    return RewriteFrom(fd, lineStart, macText, entryLine);
  if (stored) return 0;
  return AppendEntry(fd, position, unterminated, entryLine);
}

}  // namespace

int32_t ReadAddressCache(const char* path, char* macText, char* ipText,
                         int32_t index) {
  if (path == nullptr || macText == nullptr || ipText == nullptr) return 1;
  LockedFile file;
  if (!file.Open(path, O_RDONLY)) return 1;
  Buffer chunk = AllocateBuffer(kReadChunkSize);
  if (!chunk) return 1;
  ChunkReader reader(file.Get(), chunk.get());
  size_t macLength = std::strlen(macText);
  LineFields line;
  int64_t number = 0;
  for (;;) {
    int byte = reader.Next();
    if (byte < 0) return 1;  // the end, or a read error, finds nothing
    if (byte != '\n') {
      line.Take(static_cast<uint8_t>(byte));
      continue;
    }
    if (line.IsEntry()) {
      if (line.FieldEquals(1, macText, macLength) || number == index) {
        line.CopyField(2, ipText);
        line.CopyField(1, macText);
        return 0;
      }
      ++number;
    }
    line.Clear();
  }
}

int32_t UpdateAddressCache(const char* path, const char* macText,
                           const char* ipText, const char* methodWord) {
  if (path == nullptr || macText == nullptr || ipText == nullptr ||
      methodWord == nullptr)
    return 1;
  // Only the form is checked; the texts are written as given.
  unsigned int mac[6];
  int ip[4];
  if (std::sscanf(macText, "%02x-%02x-%02x-%02x-%02x-%02x", &mac[0], &mac[1],
                  &mac[2], &mac[3], &mac[4], &mac[5]) != 6 ||
      std::sscanf(ipText, "%d.%d.%d.%d", &ip[0], &ip[1], &ip[2], &ip[3]) != 4)
    return 1;
  uint8_t entryLine[kCacheLineSize];
  if (!BuildEntryLine(entryLine, macText, ipText, methodWord)) return 1;

  LockedFile file;
  if (!file.Open(path, O_RDWR)) return 1;
  int32_t result = StoreEntry(file.Get(), macText, entryLine);
  if (!file.Close()) result = 1;
  return result;
}

}  // namespace wplx
