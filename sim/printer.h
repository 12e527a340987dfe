// A simulated network printer for tests, the demo, the tools and the
// benchmarks. It owns real UDP and TCP sockets on one IPv4 address (or on
// the any-address inside a network namespace), answers every command on
// threads of its own (one per socket, sim/server.cc), and records every
// request it receives. Tests script
// its answers per command:
//
//   sim::Config config;
//   config.address = "127.0.9.5";
//   sim::Printer printer(config);
//   ASSERT_TRUE(printer.Start());
//   printer.On(sim::Command::GetDeviceID).Once(sim::Reply().Status(0x8400));
//   printer.On("DataWrite").Always(sim::Reply().AcceptOnly(600));
//   ... run the library against 127.0.9.5 ...
//   ASSERT_TRUE(printer.WaitForRequests(sim::Command::DataWrite, 1, 2000));
//   EXPECT_EQ(printer.Requests(sim::Command::DataWrite)[0].payload.size(), 1000u);
#ifndef WPLXNET_SIM_PRINTER_H_
#define WPLXNET_SIM_PRINTER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/packet.h"

namespace sim {

enum class Transport : uint8_t { Udp, Tcp };
const char* TransportName(Transport transport);  // "udp", "tcp"

// One row of the printer's port configuration.
struct PortEntry {
  uint16_t port = kFirstPort;
  std::array<uint8_t, 6> kinds{};
};

// One step of a status script: the record text shown for durationMs
// milliseconds (0: for good).
struct StatusStep {
  std::string text;
  uint32_t durationMs = 0;
};

inline constexpr const char* kReadyStatus = "DBS:NO;DOC:5;PID:1,00;";
inline constexpr const char* kPrintingStatus = "DBS:PR;DOC:6;PID:1,01;";
inline constexpr const char* kDoneStatus = "DBS:DS;DOC:5;PID:1,00;";
// What a printer busy with another host's job reports to the others: not
// ready.
inline constexpr const char* kBusyStatusText = "DBS:BY;DOC:7;PID:1,01;";
inline constexpr const char* kDefaultDeviceId =
    "MFG:ACME;MDL:PX 100;CMD:ACMEPL,IVEC2;DES:ACME PX 100;";

enum class StatusMode : uint8_t {
  Fixed,      // statusText, always
  Script,     // statusScript, from Start() or from SetStatusScript()
  Realistic,  // ready, printing while the data "prints", done, ready again
};

// Ready until print data arrives; then printing for received bytes /
// bytesPerSecond (a job prints at least minPrintMs), further data extending it; then
// done for doneHoldMs; then ready again.
struct RealisticStatus {
  std::string ready = kReadyStatus;
  std::string printing = kPrintingStatus;
  std::string done = kDoneStatus;
  uint32_t bytesPerSecond = 1000000;
  uint32_t minPrintMs = 0;
  uint32_t doneHoldMs = 3000;
};

enum class SinkKind : uint8_t { Memory, File, Discard };

struct Config {
  // The address served, e.g. "127.0.9.5". Also the address that GetNicInfo
  // reports unless reportedAddress is set. Required, also with bindAny.
  std::string address;
  // Path of a network namespace (e.g. "/var/run/netns/p1") that the
  // printer's thread enters before it creates any socket. Implies bindAny
  // unless broadcastAddress is set.
  std::string netnsPath;
  // Bind the any-address instead of address: hears broadcasts on 8611.
  // One such printer per namespace (the stream port is exclusive).
  bool bindAny = false;
  // Also hear datagrams sent to this broadcast address on 8611 (e.g.
  // "198.51.100.255") while serving on address itself: lets several
  // printers share one namespace and still answer a broadcast Search.
  std::string broadcastAddress;

  // Up to four entries. UDP and TCP are served on 8611 and on every other
  // port of 8612..8614 that an entry names.
  std::vector<PortEntry> ports = {PortEntry{kFirstPort, {1, 0, 0, 0, 0, 0}}};
  std::array<uint8_t, 4> version = {1, 0, 0, 0};
  std::array<uint8_t, 6> mac = {0x02, 0x00, 0x00, 0x00, 0x09, 0x01};
  std::string reportedAddress;  // empty: address
  uint16_t nicField0 = 0x0001;  // NIC bytes 0-1 and 2-3, not read by hosts
  uint16_t nicField1 = 0x0800;
  std::string deviceId = kDefaultDeviceId;  // text behind the length bytes
  // The printer languages of the device ID's CMD field, e.g. "PDF,ACMEPX";
  // empty: as deviceId has it. Replaces (or adds) that field of deviceId.
  std::string commandSet;

  // SessionStart hands out firstJobId, then +jobIdStep each time, and from
  // its reply on puts sessionValue into reply headers until SessionEnd.
  uint32_t firstJobId = 1;
  uint32_t jobIdStep = 1;
  uint16_t sessionValue = 0x1001;
  // Reply 0x8200 to a request whose session is neither 0 nor the current.
  bool rejectForeignSession = false;
  // While one host's session is open, another host's SessionStart is
  // answered "busy" (0x8502, job number 0, no session) and its DataRead
  // gets busyStatus. A session whose host has sent nothing for the
  // printer's timeout (GetTimeout's value, in seconds) no longer counts.
  bool busyForOtherHosts = true;
  std::string busyStatus = kBusyStatusText;
  // A DataWrite on a stream opened during a session that has since ended
  // (or been replaced by a newer one) is refused with 0x8200, its bytes
  // kept out of the sink: they belong to no job the printer runs now.
  // Streams opened outside any session are not affected.
  bool refuseStaleStreams = true;
  uint32_t timeoutValue = 60;  // GetTimeout, until a SetTimeout

  StatusMode statusMode = StatusMode::Fixed;
  std::string statusText = kReadyStatus;
  std::vector<StatusStep> statusScript;  // last step holds once reached
  RealisticStatus realistic;

  SinkKind sink = SinkKind::Memory;
  std::string sinkPath;  // SinkKind::File: appended to

  // false: only the latest request is kept (Requests() holds at most that
  // one) while the counts stay exact. For long runs such as benchmarks and
  // the standalone program, which would otherwise keep every request and
  // its payload for good.
  bool keepRequests = true;

  // A GetNicInfo that came to a broadcast address is answered after this
  // delay (the searching host reopens its socket in between); other
  // broadcast requests are not answered.
  uint32_t broadcastReplyDelayMs = 20;
  bool answerBroadcast = true;

  // Called with one readable line per packet in and out, one call at a
  // time (from the printer's serving threads). Must not call back into the
  // printer.
  std::function<void(const std::string& line)> trace;
};

// One piece of what leaves the printer for a request, as a shaper
// (sim/hostile.h) lays it out.
struct Emission {
  enum class Kind : uint8_t { Data, CloseStream, ResetStream };
  Kind kind = Kind::Data;
  Bytes bytes;              // Data: one datagram, or bytes on the stream
  uint32_t afterMs = 0;     // after the action's delay
  std::string fromAddress;  // UDP: send from this local address instead
};
// Given the encoded reply (empty when none is due) and the transport it
// would go by, says what to send in its place, in order.
using Shaper = std::function<std::vector<Emission>(const Bytes& reply, Transport transport)>;

// What to do with one request instead of (or on top of) the default reply.
// Builder methods chain: sim::Reply().Status(0x8502).Payload({0,0,0,7}).
struct Action {
  std::optional<uint16_t> status;
  std::optional<uint16_t> session;
  std::optional<uint16_t> sequence;
  std::optional<uint16_t> code;
  std::optional<Bytes> payload;
  std::optional<uint32_t> announcedLength;  // header length field
  std::optional<size_t> truncateTo;         // cut the encoded packet
  std::optional<uint32_t> acceptOnly;       // DataWrite: take at most this
  std::optional<bool> effects;              // default: status has no bit 15
  bool badMagic = false;
  bool noReply = false;
  uint32_t delayMs = 0;
  int copies = 1;
  std::string fromAddress;  // UDP: send from this local address instead
  std::vector<Bytes> before;  // datagrams / stream bytes sent first
  enum class StreamEnd : uint8_t { Keep, CloseBefore, CloseAfter, ResetBefore, ResetAfter };
  StreamEnd streamEnd = StreamEnd::Keep;
  Shaper shaper;  // set: replaces before, copies, the reply and streamEnd

  Action& Status(uint16_t value) { status = value; return *this; }
  Action& Session(uint16_t value) { session = value; return *this; }
  Action& Sequence(uint16_t value) { sequence = value; return *this; }
  Action& Code(uint16_t value) { code = value; return *this; }
  Action& Payload(Bytes value) { payload = std::move(value); return *this; }
  Action& Payload(std::string_view text) { payload = Bytes(text.begin(), text.end()); return *this; }
  Action& AnnounceLength(uint32_t value) { announcedLength = value; return *this; }
  // The packet on the wire ends after totalBytes (header included).
  Action& TruncateTo(size_t totalBytes) { truncateTo = totalBytes; return *this; }
  Action& AcceptOnly(uint32_t count) { acceptOnly = count; return *this; }
  // Apply the command's effects (session start, data to the sink, ...) or not.
  Action& Effects(bool apply) { effects = apply; return *this; }
  Action& BadMagic() { badMagic = true; return *this; }
  // Effects happen, nothing is sent.
  Action& NoReply() { noReply = true; return *this; }
  // Neither effects nor reply: the request is only recorded.
  Action& Drop() { noReply = true; effects = false; return *this; }
  Action& Delay(uint32_t ms) { delayMs = ms; return *this; }
  Action& Copies(int count) { copies = count; return *this; }
  Action& From(std::string address) { fromAddress = std::move(address); return *this; }
  Action& JunkBefore(Bytes junk = Bytes{'j', 'u', 'n', 'k', ' ', 'd', 'a', 't', 'a', 'g', 'r', 'a', 'm', '!', '!', '!', '!', '!', '!', '!'}) {
    before.push_back(std::move(junk));
    return *this;
  }
  Action& PacketBefore(const sim::Packet& packet) { before.push_back(packet.Encode()); return *this; }
  // TCP: close the stream (or reset it, SO_LINGER 0) instead of replying,
  // or right after the reply.
  Action& CloseStream() { streamEnd = StreamEnd::CloseBefore; return *this; }
  Action& ResetStream() { streamEnd = StreamEnd::ResetBefore; return *this; }
  Action& CloseAfterReply() { streamEnd = StreamEnd::CloseAfter; return *this; }
  Action& ResetAfterReply() { streamEnd = StreamEnd::ResetAfter; return *this; }
  Action& Shape(Shaper value) { shaper = std::move(value); return *this; }
};
inline Action Reply() { return Action{}; }

// One request as received.
struct Request {
  Command command = Command::Unknown;
  Header header;
  uint16_t channelClass = 0;  // code bits 8..11
  Bytes payload;
  Transport transport = Transport::Udp;
  uint16_t localPort = 0;
  std::string sender;  // dotted address
  uint16_t senderPort = 0;
  std::string destination;  // UDP: the address it was sent to
  bool broadcast = false;   // UDP: sent to a broadcast address
  uint32_t atMs = 0;        // milliseconds since Start()
};

// The three texts of a SessionStart as received, raw and decoded.
struct SessionTexts {
  uint32_t startCount = 0;  // payload bytes 0-3
  uint32_t jobId = 0;       // payload bytes 4-7
  Bytes field1;             // bytes 8-71 (the host's second text)
  Bytes field2;             // bytes 72-135 (the host's first text)
  Bytes field3;             // bytes 136-391
  std::string text1;        // field2 decoded: the host's first text
  std::string text2;        // field1 decoded
  std::string text3;        // field3 decoded
};

// deviceId with its CMD field set to commandSet ("PDF,ACMEPX").
std::string WithCommandSet(std::string_view deviceId, std::string_view commandSet);

class Printer;

// The script of one command; obtained from Printer::On.
class CommandScript {
 public:
  // The next request of the command gets action; queued actions are taken
  // in order before the persistent one.
  CommandScript& Once(Action action);
  CommandScript& Times(int count, const Action& action);
  // Every request once the queue is empty.
  CommandScript& Always(Action action);
  // Back to the default reply.
  CommandScript& Clear();

 private:
  friend class Printer;
  CommandScript(Printer* printer, Command command) : printer_(printer), command_(command) {}
  Printer* printer_;
  Command command_;
};

class Printer {
 public:
  explicit Printer(Config config);
  ~Printer();  // Stop()
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Binds and starts the thread; false with the reason in *why (if given)
  // when entering the namespace or binding fails.
  bool Start(std::string* why = nullptr);
  void Stop();
  bool Running() const;
  const std::string& Address() const;

  // Scripting.
  CommandScript On(Command command);
  // "DataWrite", "Search"; throws std::invalid_argument for another name.
  CommandScript On(std::string_view commandName);
  CommandScript OnCode(uint16_t code);             // any class bits
  void ClearScripts();

  // Model state, changeable while running.
  void SetStatusText(std::string text);            // StatusMode::Fixed
  void SetStatusScript(std::vector<StatusStep> steps);  // restarts it now
  void SetRealistic(RealisticStatus realistic);    // StatusMode::Realistic
  void SetDeviceId(std::string text);
  void SetVersion(std::array<uint8_t, 4> version);
  void SetMac(std::array<uint8_t, 6> mac);
  void SetReportedAddress(std::string address);
  void SetSessionValue(uint16_t value);
  std::string CurrentStatusText() const;  // what a DataRead would get now

  // Recording. Request::atMs counts from Start(), as NowMs() does.
  uint32_t NowMs() const;
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(Command command) const;
  size_t RequestCount() const;
  size_t RequestCount(Command command) const;
  void ClearRequests();  // also the malformed count
  bool WaitForRequests(size_t count, int timeoutMs) const;
  bool WaitForRequests(Command command, size_t count, int timeoutMs) const;
  // Datagrams and stream headers that were not packets (no "QZNT", short).
  size_t MalformedCount() const;

  // Print data (SinkKind::Memory keeps the bytes; every sink counts them).
  Bytes PrintData() const;
  uint64_t PrintedBytes() const;
  bool WaitForPrintedBytes(uint64_t count, int timeoutMs) const;

  // Sessions.
  std::optional<SessionTexts> LastSessionStart() const;
  int SessionsStarted() const;
  int SessionsEnded() const;
  bool SessionActive() const;
  uint16_t CurrentSession() const;  // 0 when no session
  uint32_t CurrentJobId() const;    // last handed out, 0 before any
  uint32_t TimeoutValue() const;
  int SoftResets() const;
  // SessionStarts answered "busy"; DataWrites refused for a stale stream.
  int BusyAnswers() const;
  int RefusedWrites() const;

  // Streams.
  int ConnectionsAccepted() const;
  int OpenConnections() const;

  struct State;  // shared with the serving thread

 private:
  friend class CommandScript;
  std::unique_ptr<State> state_;
};

}  // namespace sim

#endif  // WPLXNET_SIM_PRINTER_H_
