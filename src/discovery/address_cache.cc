#include "discovery/address_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/clock.h"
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
  // Field 0 has already taken characters that the keyword does not have:
  // whatever follows, the line is no entry.
  bool CannotBeEntry() const { return current_ == 0 && !matches_[0]; }

  bool IsEntry() const { return Matches(0); }
  // An entry whose field 1 is the MAC text, byte for byte (a zero byte
  // inside a field never shortens it).
  bool IsEntryForMac() const { return Matches(0) && Matches(1); }

  // The characters a field keeps (its first kCacheFieldChars).
  std::string_view Field(int field) const {
    return std::string_view(text_[field], length_[field]);
  }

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
  ChunkReader(int fd, uint8_t* chunk, size_t size, size_t filled = 0,
              size_t next = 0)
      : fd_(fd), chunk_(chunk), size_(size), filled_(filled), next_(next) {}
  size_t filled() const { return filled_; }
  size_t next() const { return next_; }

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
  size_t filled_;
  size_t next_;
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
    if (line->ClosedFields() >= needed ||
        (needed <= 1 && line->CannotBeEntry())) {
      const void* feed = std::memchr(at, '\n', static_cast<size_t>(end - at));
      ended = feed != nullptr;
      at = ended ? static_cast<const uint8_t*>(feed) + 1 : end;
    } else {
      while (at < end) {
        if (kPlainBytes[*at]) {
          size_t run = PlainRun(at, end);
          line->TakeRun(at, run);
          at += run;
          if (needed <= 1 && line->CannotBeEntry()) break;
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
        if (needed <= 1 && line->CannotBeEntry()) break;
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

  // Opens an existing regular file (never creating one) and takes the lock,
  // waiting up to waitMs while another open of the file holds it. O_NONBLOCK
  // keeps a FIFO at the path from blocking the open; anything but a regular
  // file is then refused. busy() tells a lock not had in time from the rest.
  bool Open(const char* path, int access, uint32_t waitMs = 0) {
    busy_ = false;
    fd_.Reset(::open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd_.IsOpen()) return false;
    struct stat status;
    if (::fstat(fd_.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      fd_.Reset();
      return false;
    }
    const uint32_t start = NowMs();
    while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || NowMs() - start >= waitMs) {
        busy_ = errno == EWOULDBLOCK;
        fd_.Reset();
        return false;
      }
      SleepMs(kLockRetryMs);
    }
    // The size once locked: a writer may have grown the file meanwhile.
    if (::fstat(fd_.Get(), &status) != 0) {
      fd_.Reset();
      return false;
    }
    size_ = static_cast<int64_t>(status.st_size);
    return true;
  }
  bool busy() const { return busy_; }
  // Hands the open, locked descriptor over; its owner unlocks it.
  Descriptor TakeDescriptor() { return std::move(fd_); }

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
  static constexpr uint32_t kLockRetryMs = 2;
  Descriptor fd_;
  int64_t size_ = 0;
  bool busy_ = false;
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

// The entries one call stores, looked up by MAC text. Field 1 of a line is
// compared with each MAC text as the reading rules give it, so a MAC text
// longer than a field keeps is compared by its first kCacheFieldChars.
class UpdateSet {
 public:
  // order: room for count indices, which the set sorts by MAC text. Of
  // several updates of one MAC text the last one counts, as if each had
  // been stored in turn; the earlier ones count as stored by it.
  UpdateSet(CacheUpdate* updates, int32_t count, int32_t* order)
      : updates_(updates), total_(count), order_(order) {
    for (int32_t i = 0; i < count; ++i)
      if (updates[i].status == kCacheNotStored) order_[count_++] = i;
    std::stable_sort(order_, order_ + count_, [this](int32_t a, int32_t b) {
      return Key(a) < Key(b);
    });
    int32_t kept = 0;
    for (int32_t i = 0; i < count_; ++i) {
      if (i + 1 < count_ && Key(order_[i]) == Key(order_[i + 1])) {
        updates_[order_[i]].status = kSuperseded;
        continue;
      }
      order_[kept++] = order_[i];
    }
    count_ = kept;
  }
  UpdateSet(const UpdateSet&) = delete;
  UpdateSet& operator=(const UpdateSet&) = delete;

  // The update whose MAC text field 1 of an entry line is, or none.
  CacheUpdate* Find(const LineFields& line) const {
    if (!line.IsEntry() || line.ClosedFields() < 1) return nullptr;
    const std::string_view mac = line.Field(1);
    const int32_t* at = std::lower_bound(
        order_, order_ + count_, mac,
        [this](int32_t index, std::string_view key) { return Key(index) < key; });
    if (at == order_ + count_ || Key(*at) != mac) return nullptr;
    return &updates_[*at];
  }

  // Turns every update of one status into another.
  void Mark(int32_t from, int32_t to) const {
    for (int32_t i = 0; i < total_; ++i)
      if (updates_[i].status == from) updates_[i].status = to;
  }

  // Gives the earlier updates of a MAC text the outcome of the last one.
  void Settle() const {
    for (int32_t index = 0; index < total_; ++index) {
      if (updates_[index].status != kSuperseded) continue;
      std::string_view key = Key(index);
      const int32_t* at = std::lower_bound(
          order_, order_ + count_, key,
          [this](int32_t i, std::string_view k) { return Key(i) < k; });
      if (at != order_ + count_) updates_[index].status = updates_[*at].status;
    }
  }

 private:
  std::string_view Key(int32_t index) const {
    std::string_view key(updates_[index].macText);
    return key.size() > kCacheFieldChars ? key.substr(0, kCacheFieldChars) : key;
  }

  // Working status of an update that a later one of its MAC text replaces.
  static constexpr int32_t kSuperseded = -1;

 public:
  // Working status of an update written into a rebuilt tail not yet copied
  // back into the file.
  static constexpr int32_t kRebuilt = -2;

 private:
  CacheUpdate* updates_;
  int32_t total_;
  int32_t* order_;
  int32_t count_ = 0;
};

// A whole line of another length, or a cut last line, is not rewritten in
// place: the file from that line on is rebuilt in a scratch file, a bounded
// buffer at a time, and copied back. Memory stays flat whatever the size.
constexpr size_t kCopyChunk = 64 * 1024;

// Zeros over [offset, offset + length) of fd: a hole punched where the
// file system can, written zeros where it cannot.
bool ZeroRange(int fd, uint64_t offset, uint64_t length, uint8_t* buffer) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(offset), static_cast<off_t>(length)) == 0)
    return true;
  std::memset(buffer, 0, kCopyChunk);
  while (length > 0) {
    const uint64_t piece = length < kCopyChunk ? length : kCopyChunk;
    if (!WriteAt(fd, buffer, piece, offset)) return false;
    offset += piece;
    length -= piece;
  }
  return true;
}

// Copies length bytes through buffer. The holes of a sparse source are
// not copied byte by byte: they stay holes in a destination that reads as
// zeros there already (toZeroed), and are punched into any other, so that
// a file that is mostly hole costs no more than its data.
bool CopyRange(int from, uint64_t fromOffset, int to, uint64_t toOffset,
               uint64_t length, uint8_t* buffer, bool toZeroed) {
  while (length > 0) {
    // Bytes up to the next data are a hole; without an answer, data.
    uint64_t hole = 0;
    const off_t data = ::lseek(from, static_cast<off_t>(fromOffset), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      hole = length;
    } else if (data > static_cast<off_t>(fromOffset)) {
      hole = static_cast<uint64_t>(data) - fromOffset;
      if (hole > length) hole = length;
    }
    if (hole > 0) {
      if (!toZeroed && !ZeroRange(to, toOffset, hole, buffer)) return false;
      fromOffset += hole;
      toOffset += hole;
      length -= hole;
      continue;
    }
    uint64_t run = length;
    const off_t end = ::lseek(from, static_cast<off_t>(fromOffset), SEEK_HOLE);
    if (end > static_cast<off_t>(fromOffset) &&
        static_cast<uint64_t>(end) - fromOffset < run)
      run = static_cast<uint64_t>(end) - fromOffset;
    while (run > 0) {
      const uint64_t piece = run < kCopyChunk ? run : kCopyChunk;
      if (!ReadAt(from, buffer, piece, fromOffset) ||
          !WriteAt(to, buffer, piece, toOffset))
        return false;
      fromOffset += piece;
      toOffset += piece;
      length -= piece;
      run -= piece;
    }
  }
  return true;
}

// A file without a name in the system's scratch directory; gone when closed.
Descriptor OpenScratchFile() {
  Descriptor fd(::open(P_tmpdir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd.IsOpen()) return fd;
  char name[] = P_tmpdir "/wplxnet-cache-XXXXXX";
  fd.Reset(::mkostemp(name, O_CLOEXEC));
  if (fd.IsOpen()) ::unlink(name);
  return fd;
}

// Room for the file's new end before anything is overwritten, so that a
// full disk or a size limit refuses the rewrite while the file is whole.
bool ReserveTo(int fd, uint64_t size, uint64_t newSize) {
  if (newSize <= size) return true;
  int error = ::posix_fallocate(fd, static_cast<off_t>(size),
                                static_cast<off_t>(newSize - size));
  if (error == 0) return true;
  if (error != EOPNOTSUPP && error != EINVAL) return false;
  return ::ftruncate(fd, static_cast<off_t>(newSize)) == 0;
}

// Rebuilds the file from lineStart on: every entry line for a MAC text of
// the set becomes that update's entry line, every other line stays as it
// is; *entries counts the entry lines of the new tail.
int32_t RebuildFrom(int fd, uint64_t lineStart, const UpdateSet& set,
                    uint64_t* entries);

int32_t RewriteFrom(int fd, uint64_t lineStart, const UpdateSet& set,
                    uint64_t* entries) {
  const int32_t status = RebuildFrom(fd, lineStart, set, entries);
  set.Mark(UpdateSet::kRebuilt, status == 0 ? kCacheStored : kCacheNotStored);
  return status;
}

int32_t RebuildFrom(int fd, uint64_t lineStart, const UpdateSet& set,
                    uint64_t* entries) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return 1;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size <= lineStart) return 1;
  Descriptor scratch = OpenScratchFile();
  Buffer copy = AllocateBuffer(kCopyChunk);
  Buffer chunk = AllocateBuffer(kMaxReadChunk);
  if (!scratch.IsOpen() || !copy || !chunk) return 1;
  if (::lseek(fd, static_cast<off_t>(lineStart), SEEK_SET) < 0) return 1;

  ChunkReader reader(fd, chunk.get(), kMaxReadChunk);
  LineFields line(nullptr, 0);
  uint64_t position = lineStart;
  uint64_t start = lineStart;
  uint64_t runStart = lineStart;  // unchanged bytes not yet copied
  uint64_t written = 0;
  auto flushRun = [&](uint64_t end) {
    bool ok = CopyRange(fd, runStart, scratch.Get(), written, end - runStart,
                        copy.get(), true);
    written += end - runStart;
    return ok;
  };
  for (;;) {
    const LineEnd end = ReadLine(&reader, &line, EntryAndMacFields, &position);
    if (end == LineEnd::ReadFailed) return 1;
    if (end == LineEnd::EndOfFile && position == start) break;
    if (line.IsEntry()) ++*entries;
    if (CacheUpdate* update = set.Find(line)) {
      if (!flushRun(start) ||
          !WriteAt(scratch.Get(), update->line, kCacheLineSize, written))
        return 1;
      written += kCacheLineSize;
      runStart = position;
      update->status = UpdateSet::kRebuilt;
    }
    if (end == LineEnd::EndOfFile) break;
    line.Clear();
    start = position;
  }
  if (!flushRun(position)) return 1;

  // Only now is the file itself touched; a failure puts its size back.
  const uint64_t newSize = lineStart + written;
  if (!ReserveTo(fd, size, newSize)) {
    CutTo(fd, size);
    return 1;
  }
  if (!CopyRange(scratch.Get(), 0, fd, lineStart, written, copy.get(), false)) return 1;
  if (newSize < size && ::ftruncate(fd, static_cast<off_t>(newSize)) != 0) return 1;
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

// One scan of the file for every update of the set: entry lines of the
// right length are rewritten in place as they are met; an entry line of
// another length, or a cut one at the end, has the file rebuilt from
// there; updates with no entry are appended while the file holds fewer
// than kMaxCacheEntries entries. Returns 1 when the file could not be
// read or written (the updates not yet stored then stay unstored).
int32_t StoreEntries(const LockedFile& file, const UpdateSet& set,
                     CacheUpdate* updates, int32_t count) {
  const int64_t chunkSize = ChunkSizeFor(file.SizeWhenOpened());
  Buffer chunk = AllocateBuffer(chunkSize);
  if (!chunk) return 1;
  const int fd = file.Get();
  ChunkReader reader(fd, chunk.get(), static_cast<size_t>(chunkSize));
  LineFields line(nullptr, 0);
  uint64_t position = 0;  // bytes read so far
  uint64_t lineStart = 0;
  uint64_t entries = 0;
  bool rebuilt = false;
  for (;;) {
    LineEnd end = ReadLine(&reader, &line, EntryAndMacFields, &position);
    if (end == LineEnd::ReadFailed) return 1;
    if (end == LineEnd::EndOfFile) break;
    CacheUpdate* update = set.Find(line);
    if (update != nullptr && position - lineStart != kCacheLineSize) {
      if (RewriteFrom(fd, lineStart, set, &entries) != 0) return 1;
      rebuilt = true;
      break;
    }
    if (line.IsEntry()) ++entries;
    if (update != nullptr) {
      // Reading goes on behind the line, so the chunk already read stays
      // valid.
      if (!WriteAt(fd, update->line, kCacheLineSize, lineStart)) return 1;
      update->status = kCacheStored;
    }
    line.Clear();
    lineStart = position;
  }
  bool unterminated = false;
  if (!rebuilt) {
    unterminated = position > lineStart;
    // A cut entry for a MAC text of the set at the very end would turn into
    // a stale entry ahead of the appended one once its line is ended: it
    // is replaced instead.
    if (unterminated && set.Find(line) != nullptr) {
      if (RewriteFrom(fd, lineStart, set, &entries) != 0) return 1;
      unterminated = false;
    }
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) return 1;
  uint64_t end = static_cast<uint64_t>(status.st_size);
  for (int32_t i = 0; i < count; ++i) {
    CacheUpdate& update = updates[i];
    if (update.status != kCacheNotStored) continue;
    if (entries >= kMaxCacheEntries) {
      update.status = kCacheFull;
      continue;
    }
    if (AppendEntry(fd, end, unterminated, update.line) != 0) return 1;
    end += kCacheLineSize + (unterminated ? 1 : 0);
    unterminated = false;
    ++entries;
    update.status = kCacheStored;
  }
  return 0;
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

namespace {

// Only the form of the texts is checked; they are written as given.
bool PrepareUpdate(CacheUpdate* update, const char* methodWord) {
  unsigned int mac[6];
  int ip[4];
  if (update->macText == nullptr || update->ipText == nullptr ||
      methodWord == nullptr ||
      std::sscanf(update->macText, "%02x-%02x-%02x-%02x-%02x-%02x", &mac[0],
                  &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) != 6 ||
      std::sscanf(update->ipText, "%d.%d.%d.%d", &ip[0], &ip[1], &ip[2],
                  &ip[3]) != 4 ||
      !BuildEntryLine(update->line, update->macText, update->ipText, methodWord))
    return false;
  return true;
}

}  // namespace

void StoreAddressCacheEntries(const char* path, CacheUpdate* updates,
                              int32_t count, const char* methodWord,
                              uint32_t lockWaitMs) {
  if (updates == nullptr || count <= 0) return;
  int32_t wanted = 0;
  for (int32_t i = 0; i < count; ++i) {
    updates[i].status =
        PrepareUpdate(&updates[i], methodWord) ? kCacheNotStored : kCacheRefused;
    if (updates[i].status == kCacheNotStored) ++wanted;
  }
  auto markUnstored = [&](int32_t status) {
    for (int32_t i = 0; i < count; ++i)
      if (updates[i].status == kCacheNotStored) updates[i].status = status;
  };
  if (wanted == 0) return;
  if (path == nullptr) return markUnstored(kCacheNoFile);
  LockedFile file;
  if (!file.Open(path, O_RDWR, lockWaitMs)) {
    if (file.busy()) return markUnstored(kCacheBusy);
    return markUnstored(errno == ENOENT ? kCacheNoFile : kCacheRefused);
  }
  Buffer order = AllocateBuffer(static_cast<int64_t>(count) * sizeof(int32_t));
  if (!order) return markUnstored(kCacheRefused);
  const UpdateSet set(updates, count, reinterpret_cast<int32_t*>(order.get()));
  const bool failed = StoreEntries(file, set, updates, count) != 0;
  set.Settle();
  const bool closed = file.Close();
  // A write the close reports as failed may have lost any of them.
  if (!closed) {
    for (int32_t i = 0; i < count; ++i)
      if (updates[i].status == kCacheStored) updates[i].status = kCacheRefused;
  }
  if (failed) markUnstored(kCacheRefused);
}

int32_t UpdateAddressCache(const char* path, const char* macText,
                           const char* ipText, const char* methodWord) {
  if (path == nullptr || macText == nullptr || ipText == nullptr ||
      methodWord == nullptr)
    return 1;
  CacheUpdate update{macText, ipText};
  StoreAddressCacheEntries(path, &update, 1, methodWord, 0);
  return update.status == kCacheStored ? 0 : 1;
}

AddressCacheWalk::AddressCacheWalk(const char* path, uint32_t lockWaitMs)
    : path_(path), lockWaitMs_(lockWaitMs) {}

void AddressCacheWalk::Pause() {
  if (!fd_.IsOpen()) return;
  ::flock(fd_.Get(), LOCK_UN);
  fd_.Reset();
}

int32_t AddressCacheWalk::Next(char* macText, char* ipText) {
  if (macText == nullptr || ipText == nullptr || ended_) return 1;
  if (repeat_) {
    std::memcpy(macText, repeatMac_, kCacheTextSize);
    std::memcpy(ipText, repeatIp_, kCacheTextSize);
    return 0;
  }
  if (!fd_.IsOpen()) {
    LockedFile file;
    if (path_ == nullptr || !file.Open(path_, O_RDONLY, lockWaitMs_)) {
      ended_ = true;
      return 1;
    }
    if (!chunk_) chunk_ = AllocateBuffer(kMaxReadChunk);
    if (!chunk_ ||
        ::lseek(file.Get(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
      ended_ = true;
      return 1;
    }
    fd_ = file.TakeDescriptor();
    filled_ = next_ = 0;
  }
  ChunkReader reader(fd_.Get(), chunk_.get(), kMaxReadChunk, filled_, next_);
  LineFields line(nullptr, 0);
  auto wanted = [](const LineFields& fields) {
    return fields.ClosedFields() >= 1 && fields.IsEntry() ? 3 : 1;
  };
  for (;;) {
    const LineEnd end = ReadLine(&reader, &line, wanted, &offset_);
    if (end != LineEnd::LineFeed) {
      // A cut last line is never an entry.
      ended_ = true;
      Pause();
      return 1;
    }
    if (line.IsEntry()) break;
    line.Clear();
  }
  filled_ = reader.filled();
  next_ = reader.next();
  line.CopyField(2, ipText);
  line.CopyField(1, macText);
  if (line.Field(1).empty()) {
    repeat_ = true;
    std::memcpy(repeatMac_, macText, kCacheTextSize);
    std::memcpy(repeatIp_, ipText, kCacheTextSize);
    Pause();
  }
  return 0;
}

}  // namespace wplx
