// The printer's answer to each command: one reply builder per command, and
// the decision around them (script, status word, session, recording).
#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

#include "sim/state.h"

namespace sim {
namespace {

// One request on its way to its reply, under the state's lock. A builder
// fills payload and applies the command's effects when effects is set.
struct Exchange {
  Printer::State& state;
  const Request& request;
  const Action& action;
  Clock::time_point now;
  uint16_t status = 0;
  bool effects = false;
  uint16_t session = 0;  // of the reply header
  Bytes payload;
};

using ReplyBuilder = void (*)(Exchange&);

void PortConfigReply(Exchange& x) {
  for (const PortEntry& entry : x.state.config.ports) {
    PutU16(&x.payload, ToBcd(entry.port));
    x.payload.insert(x.payload.end(), entry.kinds.begin(), entry.kinds.end());
  }
}

void VersionReply(Exchange& x) { x.payload.assign(x.state.version.begin(), x.state.version.end()); }

void NicInfoReply(Exchange& x) {
  const Printer::State& state = x.state;
  x.payload.reserve(16);
  PutU16(&x.payload, state.config.nicField0);
  PutU16(&x.payload, state.config.nicField1);
  x.payload.push_back(6);
  x.payload.push_back(4);
  x.payload.insert(x.payload.end(), state.mac.begin(), state.mac.end());
  in_addr reported{};
  const std::string& text =
      state.reportedAddress.empty() ? state.config.address : state.reportedAddress;
  ::inet_pton(AF_INET, text.c_str(), &reported);
  auto* bytes = reinterpret_cast<const uint8_t*>(&reported.s_addr);
  x.payload.insert(x.payload.end(), bytes, bytes + 4);
}

SessionTexts ReadSessionTexts(const Bytes& in) {
  Bytes fields = in;
  fields.resize(std::max<size_t>(fields.size(), 392), 0);
  SessionTexts texts;
  texts.startCount = GetU32(fields.data());
  texts.jobId = GetU32(fields.data() + 4);
  texts.field1.assign(fields.begin() + 8, fields.begin() + 72);
  texts.field2.assign(fields.begin() + 72, fields.begin() + 136);
  texts.field3.assign(fields.begin() + 136, fields.begin() + 392);
  texts.text2 = Utf16BeFieldToUtf8(texts.field1.data(), texts.field1.size());
  texts.text1 = Utf16BeFieldToUtf8(texts.field2.data(), texts.field2.size());
  texts.text3 = Utf16BeFieldToUtf8(texts.field3.data(), texts.field3.size());
  return texts;
}

void SessionStartReply(Exchange& x) {
  Printer::State& state = x.state;
  state.lastStart = ReadSessionTexts(x.request.payload);
  if (x.status == kBusyStatus && !x.action.status) {
    // Busy: no job number handed out, no session started.
    PutU32(&x.payload, 0);
    ++state.busyAnswers;
    return;
  }
  PutU32(&x.payload, state.nextJobId);
  if (!x.effects) return;
  state.lastJobId = state.nextJobId;
  state.nextJobId += state.config.jobIdStep;
  state.sessionActive = true;
  state.currentSession = state.sessionValue;
  ++state.sessionSerial;
  state.sessionHost = x.request.sender;
  state.sessionSeen = x.now;
  x.session = state.currentSession;
  ++state.sessionsStarted;
}

void SessionEndReply(Exchange& x) {
  if (!x.effects) return;
  x.state.sessionActive = false;
  x.state.currentSession = 0;
  ++x.state.sessionsEnded;
}

void SessionInfoReply(Exchange& x) {
  const Printer::State& state = x.state;
  x.payload.assign(388, 0);
  if (!state.sessionActive || !state.lastStart) return;
  // First number: the job's number (low half); second: 1 while a session
  // runs.
  x.payload[0] = static_cast<uint8_t>(state.lastJobId >> 8);
  x.payload[1] = static_cast<uint8_t>(state.lastJobId);
  x.payload[3] = 1;
  const SessionTexts& texts = *state.lastStart;
  std::copy(texts.field1.begin(), texts.field1.end(), x.payload.begin() + 4);
  std::copy(texts.field2.begin(), texts.field2.end(), x.payload.begin() + 68);
  std::copy(texts.field3.begin(), texts.field3.end(), x.payload.begin() + 132);
}

void GetTimeoutReply(Exchange& x) { PutU32(&x.payload, x.state.timeoutValue); }

void SetTimeoutReply(Exchange& x) {
  if (x.effects && x.request.payload.size() >= 4) {
    x.state.timeoutValue = GetU32(x.request.payload.data());
  }
}

void DataReadReply(Exchange& x) {
  const Printer::State& state = x.state;
  bool busy = state.config.busyForOtherHosts && state.BusyFor(x.request.sender, x.now);
  x.payload = LengthPrefixed(busy ? state.config.busyStatus : state.StatusNow(x.now));
}

void DataWriteReply(Exchange& x) {
  const Bytes& in = x.request.payload;
  auto taken = static_cast<uint32_t>(
      std::min<uint64_t>(in.size(), x.action.acceptOnly.value_or(UINT32_MAX)));
  if (x.status == kSessionMismatchStatus) taken = 0;
  PutU32(&x.payload, taken);
  if (x.effects) x.state.Sink(in.data(), taken, x.now);
}

void DeviceIdReply(Exchange& x) { x.payload = LengthPrefixed(x.state.deviceId); }

void SoftResetReply(Exchange& x) {
  if (!x.effects) return;
  ++x.state.softResets;
  x.state.hasPrinted = false;
}

void NoPayload(Exchange&) {}

// In the order of Command.
constexpr ReplyBuilder kReplyBuilders[] = {
    PortConfigReply,  VersionReply,    NicInfoReply,    SessionStartReply, SessionEndReply,
    SessionInfoReply, GetTimeoutReply, SetTimeoutReply, DataReadReply,     DataWriteReply,
    DeviceIdReply,    SoftResetReply,  NoPayload,
};
static_assert(std::size(kReplyBuilders) == kCommandCount);

// The status word before the script has its say.
uint16_t DefaultStatus(const Printer::State& state, const Request& request,
                       uint64_t streamSession, Clock::time_point now) {
  const Config& config = state.config;
  if (request.command == Command::Unknown) return kUnknownCommandStatus;
  if (config.rejectForeignSession && request.header.session != 0 &&
      request.header.session != state.currentSession) {
    return kSessionMismatchStatus;
  }
  // Data on a stream of a session that has ended (or been replaced) is not
  // part of any job the printer runs now.
  if (config.refuseStaleStreams && request.command == Command::DataWrite && streamSession != 0 &&
      (!state.sessionActive || streamSession != state.sessionSerial)) {
    return kSessionMismatchStatus;
  }
  if (request.command == Command::SessionStart && config.busyForOtherHosts &&
      state.BusyFor(request.sender, now)) {
    return kBusyStatus;
  }
  return 0;
}

Bytes EncodeReply(const Request& request, const Action& action, uint16_t status,
                  uint16_t session, Bytes payload) {
  Packet packet;
  packet.Code(action.code.value_or(static_cast<uint16_t>(request.header.code | kReplyBit)))
      .Status(status)
      .Sequence(action.sequence.value_or(request.header.sequence))
      .Session(session)
      .Payload(std::move(payload));
  if (action.announcedLength) packet.AnnounceLength(*action.announcedLength);
  if (action.badMagic) packet.Magic("QZNX");
  Bytes encoded = packet.Encode();
  if (action.truncateTo && *action.truncateTo < encoded.size()) encoded.resize(*action.truncateTo);
  return encoded;
}

// Returns the payload of the record that request replaces, if any.
Bytes Record(Printer::State& state, Request request) {
  ++state.requestCount;
  ++state.commandCounts[static_cast<size_t>(request.command)];
  Bytes replaced;
  if (!state.config.keepRequests) {
    if (!state.requests.empty()) replaced = std::move(state.requests.back().payload);
    state.requests.clear();
  }
  state.requests.push_back(std::move(request));
  state.changed.notify_all();
  return replaced;
}

}  // namespace

bool Printer::State::BusyFor(const std::string& host, Clock::time_point now) const {
  if (!sessionActive || host == sessionHost) return false;
  // A host that went away without ending its session holds the printer
  // only as long as the printer's own timeout (seconds).
  return now - sessionSeen < std::chrono::seconds(std::max<uint32_t>(timeoutValue, 1));
}

Decision Decide(Printer::State& state, Request request, uint64_t streamSession) {
  Clock::time_point now = Clock::now();
  std::lock_guard lock(state.mutex);
  request.atMs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started).count());
  if (state.sessionActive && request.sender == state.sessionHost) state.sessionSeen = now;
  Decision decision;
  decision.now = now;
  decision.action = state.TakeAction(request.command);
  const Action& action = decision.action;

  Exchange x{state, request, action, now, 0, false, 0, {}};
  x.status = action.status.value_or(DefaultStatus(state, request, streamSession, now));
  if (x.status == kSessionMismatchStatus && request.command == Command::DataWrite &&
      streamSession != 0 && !action.status) {
    ++state.refusedWrites;
  }
  x.effects = action.effects.value_or((x.status & kReplyBit) == 0);
  x.session = state.currentSession;
  kReplyBuilders[static_cast<size_t>(request.command)](x);
  if (action.session) x.session = *action.session;
  if (action.payload) x.payload = *action.payload;

  // A reply is never answered: two printers would otherwise keep
  // answering each other.
  bool answer = !action.noReply && (request.header.code & kReplyBit) == 0;
  if (request.broadcast) {
    answer = answer && request.command == Command::GetNicInfo && state.config.answerBroadcast;
  }
  if (answer) decision.packet = EncodeReply(request, action, x.status, x.session, std::move(x.payload));
  decision.reply = answer;
  // The serving thread needs the request's addressing, not its payload,
  // which may be megabytes of print data.
  Bytes payloadKept = std::move(request.payload);
  decision.request = request;
  request.payload = std::move(payloadKept);
  decision.recycled = Record(state, std::move(request));
  return decision;
}

}  // namespace sim
