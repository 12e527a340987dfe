#include "discovery/address_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/descriptor.h"
#include "support/memory.h"

namespace wplx {
namespace {

constexpr char kEntryKeyword[] = "IPADDR_CACHE";
constexpr uint32_t kEntryKeywordLength = sizeof kEntryKeyword - 1;
// Reads take the file in chunks of up to 64 KiB: a file of many entries
// then costs few system calls, a small one no more memory than its size.
constexpr int64_t kMaxReadChunk = 64 * 1024;
constexpr int64_t kMinReadChunk = 4096;
// Field 0 the keyword, 1 the MAC text, 2 the IPv4 text, 3 the method word;
// later fields are only counted past.
constexpr int kFieldsKept = 4;

// The fields of one line as the reading rules give them, fed up to (not
// including) the line feed. Field 0 is compared with the keyword and field
// 1 with the MAC text looked for as their bytes come, from the bytes read:
// comparing the kept copies afterwards would read back what was just
// stored, in other pieces than it was stored in, which stalls the
// processor on every entry line.
class LineFields {
 public:
  // macText, the text field 1 is compared with, must outlive the fields.
  LineFields(const char* macText, size_t macLength)
      : keys_{kEntryKeyword, macText}, keyLengths_{kEntryKeywordLength, macLength} {
    Clear();
  }

  // Only the lengths say what a field holds, so the text is left as is.
  void Clear() {
    std::memset(length_, 0, sizeof length_);
    matches_[0] = matches_[1] = true;
    current_ = 0;
    previous_ = '\n';
  }

  // True when the byte closed a field.
  bool Take(uint8_t byte) {
    uint8_t previous = previous_;
    previous_ = byte;
    if (byte == '\t' || byte == '\r') return false;  // dropped, yet still "read"
    if (byte == ' ') {
      // A run of spaces separates once; a space at the line's start leaves
      // field 0 empty.
      if (previous == ' ' || current_ >= kFieldsKept) return false;
      ++current_;
      return true;
    }
    Append(&byte, 1);
    return false;
  }

  // A run of bytes that are none of space, tab, carriage return and line
  // feed: the same as taking them one by one.
  void TakeRun(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    previous_ = bytes[count - 1];
    Append(bytes, count);
  }

  // Nothing of the line has been read yet.
  bool Fresh() const {
    return current_ == 0 && length_[0] == 0 && previous_ == '\n';
  }
  // What taking the keyword and one space would do: field 0 closed and an
  // entry's.
  void TakeKeywordAndSpace() {
    length_[0] = kEntryKeywordLength;
    current_ = 1;
    previous_ = ' ';
  }

  // Fields closed so far: later bytes of the line cannot change them.
  int ClosedFields() const { return current_; }

  bool IsEntry() const { return Matches(0); }
  // An entry whose field 1 is the MAC text, byte for byte (a zero byte
  // inside a field never shortens it).
  bool IsEntryForMac() const { return Matches(0) && Matches(1); }

  // The field's characters followed by zeros, kCacheTextSize bytes in all.
  void CopyField(int field, char* out) const {
    std::memset(out, 0, kCacheTextSize);
    std::memcpy(out, text_[field], length_[field]);
  }

 private:
  // A field keeps its first kCacheFieldChars characters.
  void Append(const uint8_t* bytes, size_t count) {
    if (current_ >= kFieldsKept) return;
    const size_t length = length_[current_];
    const size_t room = kCacheFieldChars - length;
    if (count > room) count = room;
    if (count == 0) return;
    if (current_ < kComparedFields && matches_[current_]) {
      const char* key = keys_[current_];
      matches_[current_] = key != nullptr &&
                           length + count <= keyLengths_[current_] &&
                           std::memcmp(key + length, bytes, count) == 0;
    }
    // Field 0 is only ever compared; its text is never handed out.
    if (current_ != 0) std::memcpy(text_[current_] + length, bytes, count);
    length_[current_] = static_cast<uint32_t>(length + count);
  }

  bool Matches(int field) const {
    return matches_[field] && length_[field] == keyLengths_[field];
  }

  static constexpr int kComparedFields = 2;
  const char* keys_[kComparedFields];
  size_t keyLengths_[kComparedFields];
  bool matches_[kComparedFields];
  char text_[kFieldsKept][kCacheFieldChars] = {};
  uint32_t length_[kFieldsKept];
  int current_;
  uint8_t previous_;
};

constexpr int kEndOfFile = -1;
constexpr int kReadFailed = -2;

// Sequential reading through one chunk buffer.
class ChunkReader {
 public:
  ChunkReader(int fd, uint8_t* chunk, size_t size)
      : fd_(fd), chunk_(chunk), size_(size) {}

  bool Empty() const { return next_ == filled_; }
  // Reads the next chunk once the last is used up: 0, kEndOfFile or
  // kReadFailed.
  int Fill() {
    ssize_t got;
    do {
      got = ::read(fd_, chunk_, size_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return kReadFailed;
    if (got == 0) return kEndOfFile;
    filled_ = static_cast<size_t>(got);
    next_ = 0;
    return 0;
  }
  const uint8_t* Cursor() const { return chunk_ + next_; }
  const uint8_t* End() const { return chunk_ + filled_; }
  void Advance(size_t count) { next_ += count; }

 private:
  int fd_;
  uint8_t* chunk_;
  size_t size_;
  size_t filled_ = 0;
  size_t next_ = 0;
};

enum class LineEnd { LineFeed, EndOfFile, ReadFailed };

// Bytes with no rule of their own: they only ever add to a field.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  plain.fill(true);
  plain[' '] = plain['\t'] = plain['\r'] = plain['\n'] = false;
  return plain;
}();

// How many plain bytes start at `at`. Eight at a time while no byte of a
// word is below 0x21 (every byte with a rule of its own is): a field is
// then read without a test and a branch for each of its bytes. In the word
// that holds one, the lowest such byte is found exactly (a borrow can only
// mark bytes above it) and looked at on its own.
size_t PlainRun(const uint8_t* at, const uint8_t* end) {
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const uint8_t* p = at;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      uint64_t low = (word - kLowBits * 0x21) & ~word & kHighBits;
      if (low == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(low) >> 3;
      if (!kPlainBytes[*p]) return static_cast<size_t>(p - at);
      ++p;  // a control byte without a rule: part of the field
    }
  }
  while (p < end && kPlainBytes[*p]) ++p;
  return static_cast<size_t>(p - at);
}

// Reads one line into `line`, up to and including its line feed; *consumed
// grows by every byte taken. wanted(line) says how many leading fields
// matter to the caller, given those closed so far; once that many are
// closed, the rest of the line cannot change the outcome and is only
// searched for its line feed. Entry lines are mostly padding, so this
// leaves a small part of each line to the byte-by-byte reading rules.
template <typename Wanted>
LineEnd ReadLine(ChunkReader* reader, LineFields* line, const Wanted& wanted,
                 uint64_t* consumed) {
  int needed = wanted(*line);
  for (;;) {
    if (reader->Empty()) {
      int status = reader->Fill();
      if (status == kEndOfFile) return LineEnd::EndOfFile;
      if (status != 0) return LineEnd::ReadFailed;
    }
    const uint8_t* begin = reader->Cursor();
    const uint8_t* end = reader->End();
    const uint8_t* at = begin;
    bool ended = false;
    // Nearly every line that this system wrote begins so: the same as
    // reading the thirteen bytes one by one, in one comparison.
    static constexpr char kEntryStart[] = "IPADDR_CACHE ";
    constexpr size_t kEntryStartLength = sizeof kEntryStart - 1;
    if (line->Fresh() && static_cast<size_t>(end - at) >= kEntryStartLength &&
        std::memcmp(at, kEntryStart, kEntryStartLength) == 0) {
      line->TakeKeywordAndSpace();
      at += kEntryStartLength;
      needed = wanted(*line);
    }
    if (line->ClosedFields() >= needed) {
      const void* feed = std::memchr(at, '\n', static_cast<size_t>(end - at));
      ended = feed != nullptr;
      at = ended ? static_cast<const uint8_t*>(feed) + 1 : end;
    } else {
      while (at < end) {
        if (kPlainBytes[*at]) {
          size_t run = PlainRun(at, end);
          line->TakeRun(at, run);
          at += run;
          continue;
        }
        uint8_t byte = *at++;
        if (byte == '\n') {
          ended = true;
          break;
        }
        if (line->Take(byte)) {
          needed = wanted(*line);
          if (line->ClosedFields() >= needed) break;
        }
      }
    }
    *consumed += static_cast<uint64_t>(at - begin);
    reader->Advance(static_cast<size_t>(at - begin));
    if (ended) return LineEnd::LineFeed;
  }
}

// Fields 0 and 1 decide whether a line is the entry of a MAC text.
int EntryAndMacFields(const LineFields& line) {
  return line.ClosedFields() >= 1 && line.IsEntry() ? 2 : 1;
}

// The chunk for one pass over a file of this size.
int64_t ChunkSizeFor(int64_t fileSize) {
  if (fileSize < kMinReadChunk) return kMinReadChunk;
  return fileSize < kMaxReadChunk ? fileSize : kMaxReadChunk;
}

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
    size_ = static_cast<int64_t>(status.st_size);
    return true;
  }

  int Get() const { return fd_.Get(); }
  // The size when opened; reading goes on to the end whatever it is now.
  int64_t SizeWhenOpened() const { return size_; }

  // Unlocks and closes; false when the close reports an error (a network
  // file system may report a failed write only there).
  bool Close() {
    int fd = fd_.Release();
    ::flock(fd, LOCK_UN);
    return ::close(fd) == 0;
  }

 private:
  Descriptor fd_;
  int64_t size_ = 0;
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
  LineFields line(macText, macLength);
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
    if (line.IsEntryForMac())
      emit(entryLine, kCacheLineSize);
    else
      emit(in + lineStart, i + 1 - lineStart);
    line.Clear();
    lineStart = i + 1;
  }
  // An unterminated last line that reads as an entry for macText is
  // replaced too; any other stays as it is.
  if (lineStart < length) {
    if (line.IsEntryForMac())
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
int32_t StoreEntry(const LockedFile& file, const char* macText,
                   const uint8_t* entryLine) {
  const int64_t chunkSize = ChunkSizeFor(file.SizeWhenOpened());
  Buffer chunk = AllocateBuffer(chunkSize);
  if (!chunk) return 1;
  const int fd = file.Get();
  ChunkReader reader(fd, chunk.get(), static_cast<size_t>(chunkSize));
  size_t macLength = std::strlen(macText);
  LineFields line(macText, macLength);
  uint64_t position = 0;  // bytes read so far
  uint64_t lineStart = 0;
  bool stored = false;
  for (;;) {
    LineEnd end = ReadLine(&reader, &line, EntryAndMacFields, &position);
    if (end == LineEnd::ReadFailed) return 1;
    if (end == LineEnd::EndOfFile) break;
    if (line.IsEntryForMac()) {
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
  if (unterminated && line.IsEntryForMac())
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
  const int64_t chunkSize = ChunkSizeFor(file.SizeWhenOpened());
  Buffer chunk = AllocateBuffer(chunkSize);
  if (!chunk) return 1;
  ChunkReader reader(file.Get(), chunk.get(), static_cast<size_t>(chunkSize));
  size_t macLength = std::strlen(macText);
  LineFields line(macText, macLength);
  int64_t number = 0;
  uint64_t position = 0;
  // Field 2 is copied out of the entry looked for only.
  auto wanted = [&](const LineFields& fields) {
    int needed = EntryAndMacFields(fields);
    if (needed == 2 && fields.ClosedFields() >= 2 &&
        (fields.IsEntryForMac() || number == index))
      needed = 3;
    return needed;
  };
  for (;;) {
    // The end, or a read error, finds nothing.
    if (ReadLine(&reader, &line, wanted, &position) != LineEnd::LineFeed)
      return 1;
    if (line.IsEntry()) {
      if (line.IsEntryForMac() || number == index) {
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
  int32_t result = StoreEntry(file, macText, entryLine);
  if (!file.Close()) result = 1;
  return result;
}

}  // namespace wplx
