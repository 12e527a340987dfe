// Inside the simulated printer: the model state that the public Printer
// reads and scripts, and the reply decision that the serving threads ask of
// it. Not for users of sim/printer.h.
#ifndef WPLXNET_SIM_STATE_H_
#define WPLXNET_SIM_STATE_H_

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/printer.h"

namespace sim {

using Clock = std::chrono::steady_clock;

inline constexpr uint16_t kUnknownCommandStatus = 0x80FF;
inline constexpr uint16_t kSessionMismatchStatus = 0x8200;
// "A job number without a session start": the answer of a printer that is
// busy with another host's job.
inline constexpr uint16_t kBusyStatus = 0x8502;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Printer::State {
  explicit State(Config c);

  // Fixed at construction; read by the serving threads without the lock.
  const Config config;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  // Guarded by mutex.
  std::array<std::deque<Action>, kCommandCount> queued;
  std::array<std::optional<Action>, kCommandCount> always;

  std::string deviceId = config.deviceId;
  std::array<uint8_t, 4> version = config.version;
  std::array<uint8_t, 6> mac = config.mac;
  std::string reportedAddress = config.reportedAddress;
  uint16_t sessionValue = config.sessionValue;
  uint32_t timeoutValue = config.timeoutValue;

  StatusMode statusMode = config.statusMode;
  std::string statusText = config.statusText;
  std::vector<StatusStep> statusScript = config.statusScript;
  Clock::time_point scriptStart = Clock::now();
  RealisticStatus realistic = config.realistic;
  bool hasPrinted = false;
  Clock::time_point printEnd{};

  bool sessionActive = false;
  uint16_t currentSession = 0;
  // Counts the sessions started; a stream opened during a session carries
  // its serial, so that what comes on it after the session is refused.
  uint64_t sessionSerial = 0;
  std::string sessionHost;  // the address that started the session
  Clock::time_point sessionSeen{};  // the session host's latest request
  uint32_t nextJobId = config.firstJobId;
  uint32_t lastJobId = 0;
  int sessionsStarted = 0;
  int sessionsEnded = 0;
  int softResets = 0;
  int busyAnswers = 0;
  int refusedWrites = 0;
  std::optional<SessionTexts> lastStart;
  // The reported address as GetNicInfo sends it, parsed once per text.
  std::string nicAddressText;
  std::array<uint8_t, 4> nicAddress{};

  std::vector<Request> requests;  // every one, or the latest (keepRequests)
  size_t requestCount = 0;
  std::array<size_t, kCommandCount> commandCounts{};
  size_t malformed = 0;
  Bytes printData;
  uint64_t printed = 0;
  Fd sinkFile;
  int accepted = 0;
  int openConnections = 0;

  // Lifecycle, used by the owning thread only (Start/Stop).
  std::thread thread;
  Fd wake;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  Clock::time_point started = Clock::now();

  void Serve(std::promise<std::string> ready);

  // Under mutex.
  std::string StatusNow(Clock::time_point now) const;
  void Sink(const uint8_t* data, size_t size, Clock::time_point now);
  // Into *action; left as it is (the default) when nothing is scripted.
  void TakeAction(Command command, Action* action);
  // Another host's session is open (and not idle past the printer's
  // timeout): host gets "busy".
  bool BusyFor(const std::string& host, Clock::time_point now) const;
};

// The answer to one request: the script's action and the reply packet
// (none when no reply is due).
struct Decision {
  // The request's addressing; its payload stays in the record.
  Transport transport = Transport::Udp;
  bool broadcast = false;
  Clock::time_point now;  // when it was decided
  Action action;
  bool reply = false;
  Bytes packet;
  // The payload of the record this request replaced (keepRequests off),
  // for the caller to read the next payload into: print data then needs
  // no fresh allocation (and no fresh pages) per packet.
  Bytes recycled;
};

// Buffers a serving thread lends every decision it asks for and takes
// back, so that the common request costs no allocation.
struct ReplyBuffers {
  Bytes payload;  // the reply's payload while it is built
  Bytes packet;   // the encoded reply
};

// Records request, takes its script's action and builds the reply, under
// the state's lock. streamSession: the serial of the session during which
// the request's stream was opened (0: a datagram, or a stream opened
// outside any session). The reply is built in buffers; the decision's
// packet holds buffers->packet until the caller gives it back.
Decision Decide(Printer::State& state, Request&& request, uint64_t streamSession,
                ReplyBuffers* buffers);

}  // namespace sim

#endif  // WPLXNET_SIM_STATE_H_
