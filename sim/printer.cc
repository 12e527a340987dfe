#include "sim/printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Largest payload taken from a stream; a longer announcement ends the
// connection instead of reserving the memory.
constexpr uint32_t kMaxStreamPayload = 64u << 20;
constexpr size_t kMaxDatagram = 65536;
constexpr uint16_t kUnknownCommandStatus = 0x80FF;
constexpr uint16_t kSessionMismatchStatus = 0x8200;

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

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_in SocketAddress(in_addr address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr = address;
  return out;
}

std::string HeaderText(const Header& header) {
  char text[96];
  std::snprintf(text, sizeof text, "code=0x%04x status=0x%04x seq=%u session=0x%04x len=%u",
                header.code, header.status, header.sequence, header.session, header.length);
  return text;
}

}  // namespace

const char* TransportName(Transport transport) {
  return transport == Transport::Udp ? "udp" : "tcp";
}

struct Printer::State {
  explicit State(Config c) : config(std::move(c)) {}

  // Fixed at construction; read by the serving thread without the lock.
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
  uint32_t nextJobId = config.firstJobId;
  uint32_t lastJobId = 0;
  int sessionsStarted = 0;
  int sessionsEnded = 0;
  int softResets = 0;
  std::optional<SessionTexts> lastStart;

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
  Action TakeAction(Command command);
};

std::string Printer::State::StatusNow(Clock::time_point now) const {
  switch (statusMode) {
    case StatusMode::Fixed:
      return statusText;
    case StatusMode::Script: {
      if (statusScript.empty()) return statusText;
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - scriptStart).count();
      for (const StatusStep& step : statusScript) {
        if (step.durationMs == 0 || elapsed < static_cast<int64_t>(step.durationMs)) return step.text;
        elapsed -= step.durationMs;
      }
      return statusScript.back().text;
    }
    case StatusMode::Realistic:
      if (!hasPrinted) return realistic.ready;
      if (now < printEnd) return realistic.printing;
      if (now < printEnd + std::chrono::milliseconds(realistic.doneHoldMs)) return realistic.done;
      return realistic.ready;
  }
  return statusText;
}

void Printer::State::Sink(const uint8_t* data, size_t size, Clock::time_point now) {
  printed += size;
  if (config.sink == SinkKind::Memory) printData.insert(printData.end(), data, data + size);
  if (config.sink == SinkKind::File && sinkFile.Valid()) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(sinkFile.Get(), data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  if (size == 0) return;
  uint64_t rate = std::max<uint32_t>(realistic.bytesPerSecond, 1);
  auto cost = std::chrono::milliseconds(static_cast<uint64_t>(size) * 1000 / rate);
  if (hasPrinted && now < printEnd) {
    // More data of the job in print: it prints that much longer.
    printEnd += cost;
  } else {
    // A job starts printing: the minimum print time counts once per job.
    printEnd = now + std::max(cost, std::chrono::milliseconds(realistic.minPrintMs));
  }
  hasPrinted = true;
}

Action Printer::State::TakeAction(Command command) {
  auto index = static_cast<size_t>(command);
  if (!queued[index].empty()) {
    Action action = std::move(queued[index].front());
    queued[index].pop_front();
    return action;
  }
  if (always[index]) return *always[index];
  return Action{};
}

namespace {

// What the serving thread sends: a datagram, stream bytes, or a stream end.
struct Outgoing {
  enum class Kind : uint8_t { Datagram, Stream, StreamClose, StreamReset };
  Kind kind = Kind::Datagram;
  Clock::time_point due;
  // Datagram: the socket it came in on (or fromAddress), where it goes,
  // and the local address to send from on an any-address socket.
  int udpSocket = -1;
  sockaddr_in to{};
  std::optional<in_addr> source;
  std::string fromAddress;
  // Stream.
  uint64_t connection = 0;
  Bytes bytes;
  std::string trace;
};

struct Endpoint {
  uint16_t port = 0;
  Fd udp;
  Fd tcp;
  Fd broadcast;  // bound to Config::broadcastAddress, 8611 only
};

struct Connection {
  Fd fd;
  uint16_t localPort = 0;
  sockaddr_in local{};
  sockaddr_in peer{};
  Bytes in;
  // A request whose header has come while its payload is still coming:
  // the rest of the payload is read straight into its place, so that print
  // data is not copied about on its way to the sink.
  std::optional<Request> incoming;
  size_t incomingHave = 0;
  Bytes out;
  bool closeWhenFlushed = false;
  bool ended = false;  // the peer has closed its side
  bool dead = false;
};

// The answer to one request, decided under the lock.
struct Decision {
  Request request;
  Action action;
  bool reply = false;
  Bytes packet;
};

Fd OpenUdp(in_addr address, uint16_t port, std::string* why) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    *why = Errno("udp socket");
    return Fd();
  }
  int one = 1;
  // Shares the port with hosts' listening sockets bound to the any-address.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in local = SocketAddress(address, port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *why = Errno(("udp bind " + AddressText(address) + ":" + std::to_string(port)).c_str());
    return Fd();
  }
  return fd;
}

Fd OpenTcp(in_addr address, uint16_t port, std::string* why) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    *why = Errno("tcp socket");
    return Fd();
  }
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local = SocketAddress(address, port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *why = Errno(("tcp bind " + AddressText(address) + ":" + std::to_string(port)).c_str());
    return Fd();
  }
  if (::listen(fd.Get(), 16) != 0) {
    *why = Errno("listen");
    return Fd();
  }
  return fd;
}

void ResetConnection(Connection* connection) {
  linger hard{1, 0};
  ::setsockopt(connection->fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  connection->fd.Reset();
  connection->dead = true;
}

// Sends what is queued on a stream without blocking; false when it broke.
bool Flush(Connection* connection) {
  while (!connection->out.empty()) {
    ssize_t n = ::send(connection->fd.Get(), connection->out.data(), connection->out.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    connection->out.erase(connection->out.begin(), connection->out.begin() + n);
  }
  return true;
}

// The serving thread's own state: sockets and the send schedule.
class Server {
 public:
  explicit Server(Printer::State* state) : state_(state) {}
  std::string Open();
  void Run();

 private:
  void ReadDatagrams(const Endpoint& endpoint, int fd);
  void Accept(const Endpoint& endpoint);
  void ReadStream(uint64_t id, Connection* connection);
  bool TakePackets(uint64_t id, Connection* connection, bool* broken);
  static Request StreamRequest(const Connection& connection, const Header& header);
  void Dispatch(Request request, int udpSocket, std::optional<in_addr> source,
                uint64_t connection);
  Decision Decide(Request request);
  void Schedule(Outgoing outgoing);
  void SendDue(Clock::time_point now);
  void SendDatagram(const Outgoing& outgoing);
  int FromSocket(const std::string& address);
  // Lines are only put together when someone reads them: the serving
  // thread is on the measured path of every benchmark.
  bool Tracing() const { return static_cast<bool>(state_->config.trace); }
  void Trace(const std::string& line) {
    if (Tracing()) state_->config.trace(line);
  }
  void CountMalformed(const std::string& line);
  std::string Local(uint16_t port) const {
    return state_->config.address + ":" + std::to_string(port);
  }

  Printer::State* state_;
  in_addr bindAddress_{};
  std::vector<Endpoint> endpoints_;
  std::map<uint64_t, Connection> connections_;
  uint64_t nextConnection_ = 1;
  std::multimap<Clock::time_point, Outgoing> schedule_;
  std::map<std::string, Fd> fromSockets_;
};

std::string Server::Open() {
  const Config& config = state_->config;
  if (!config.netnsPath.empty()) {
    Fd ns(::open(config.netnsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.Valid()) return Errno(("open " + config.netnsPath).c_str());
    if (::setns(ns.Get(), CLONE_NEWNET) != 0) return Errno("setns");
  }
  in_addr own{};
  if (::inet_pton(AF_INET, config.address.c_str(), &own) != 1) {
    return "not an IPv4 address: \"" + config.address + "\"";
  }
  bindAddress_ = own;
  if (config.bindAny || (!config.netnsPath.empty() && config.broadcastAddress.empty())) {
    bindAddress_.s_addr = htonl(INADDR_ANY);
  }
  in_addr broadcast{};
  if (!config.broadcastAddress.empty() &&
      ::inet_pton(AF_INET, config.broadcastAddress.c_str(), &broadcast) != 1) {
    return "not an IPv4 address: \"" + config.broadcastAddress + "\"";
  }

  std::vector<uint16_t> ports = {kFirstPort};
  for (const PortEntry& entry : config.ports) {
    if (entry.port > kFirstPort && entry.port <= kLastPort &&
        std::find(ports.begin(), ports.end(), entry.port) == ports.end()) {
      ports.push_back(entry.port);
    }
  }
  for (uint16_t port : ports) {
    Endpoint endpoint;
    endpoint.port = port;
    std::string why;
    endpoint.udp = OpenUdp(bindAddress_, port, &why);
    if (!endpoint.udp.Valid()) return why;
    endpoint.tcp = OpenTcp(bindAddress_, port, &why);
    if (!endpoint.tcp.Valid()) return why;
    if (port == kFirstPort && !config.broadcastAddress.empty()) {
      endpoint.broadcast = OpenUdp(broadcast, port, &why);
      if (!endpoint.broadcast.Valid()) return why;
    }
    endpoints_.push_back(std::move(endpoint));
  }
  return "";
}

void Server::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!state_->stopping.load()) {
    fds.clear();
    ids.clear();
    fds.push_back({state_->wake.Get(), POLLIN, 0});
    for (const Endpoint& endpoint : endpoints_) {
      fds.push_back({endpoint.udp.Get(), POLLIN, 0});
      fds.push_back({endpoint.tcp.Get(), POLLIN, 0});
      fds.push_back({endpoint.broadcast.Get(), POLLIN, 0});  // -1: ignored
    }
    for (auto& [id, connection] : connections_) {
      short events = connection.ended || connection.closeWhenFlushed ? 0 : POLLIN;
      if (!connection.out.empty()) events |= POLLOUT;
      fds.push_back({connection.fd.Get(), events, 0});
      ids.push_back(id);
    }
    int timeout = 1000;
    if (!schedule_.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(schedule_.begin()->first - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(state_->wake.Get(), &count, sizeof count);
      }
      size_t at = 1;
      for (const Endpoint& endpoint : endpoints_) {
        if (fds[at++].revents & POLLIN) ReadDatagrams(endpoint, endpoint.udp.Get());
        if (fds[at++].revents & POLLIN) Accept(endpoint);
        if (fds[at++].revents & POLLIN) ReadDatagrams(endpoint, endpoint.broadcast.Get());
      }
      for (uint64_t id : ids) {
        short revents = fds[at++].revents;
        auto found = connections_.find(id);
        if (found == connections_.end() || found->second.dead) continue;
        Connection& connection = found->second;
        if (revents & (POLLIN | POLLHUP | POLLERR)) ReadStream(id, &connection);
        if (!connection.dead && (revents & POLLOUT) && !Flush(&connection)) {
          connection.fd.Reset();
          connection.dead = true;
        }
      }
    }
    SendDue(Clock::now());
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& connection = it->second;
      if (!connection.dead && connection.closeWhenFlushed && connection.out.empty()) {
        connection.fd.Reset();
        connection.dead = true;
      }
      if (connection.dead) {
        Trace(Local(connection.localPort) + " tcp connection from " +
              AddressText(connection.peer.sin_addr) + ":" +
              std::to_string(ntohs(connection.peer.sin_port)) + " closed");
        {
          std::lock_guard lock(state_->mutex);
          --state_->openConnections;
        }
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard lock(state_->mutex);
  state_->openConnections -= static_cast<int>(connections_.size());
}

void Server::CountMalformed(const std::string& line) {
  Trace(line);
  std::lock_guard lock(state_->mutex);
  ++state_->malformed;
  state_->changed.notify_all();
}

// fd is the endpoint's own socket or its broadcast one; replies always
// leave from the own socket, so they carry the printer's address.
void Server::ReadDatagrams(const Endpoint& endpoint, int fd) {
  static thread_local Bytes buffer(kMaxDatagram);
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) return;
    std::optional<in_pktinfo> info;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo value;
        std::memcpy(&value, CMSG_DATA(c), sizeof value);
        info = value;
      }
    }
    Header header;
    auto size = static_cast<size_t>(n);
    if ((message.msg_flags & MSG_TRUNC) || !DecodeHeader(buffer.data(), size, &header) ||
        size - kHeaderSize < header.length) {
      std::string sender = AddressText(from.sin_addr) + ":" + std::to_string(ntohs(from.sin_port));
      CountMalformed(Local(endpoint.port) + " <- udp " + sender + " not a packet (" +
                     std::to_string(size) + " bytes)");
      continue;
    }
    Request request;
    request.header = header;
    request.command = CommandFromCode(header.code);
    request.channelClass = header.code & 0x0F00;
    request.payload.assign(buffer.begin() + kHeaderSize, buffer.begin() + kHeaderSize + header.length);
    request.transport = Transport::Udp;
    request.localPort = endpoint.port;
    request.sender = AddressText(from.sin_addr);
    request.senderPort = ntohs(from.sin_port);
    std::optional<in_addr> source;
    if (info) {
      request.destination = AddressText(info->ipi_addr);
      // A datagram to a broadcast address names another address than the
      // local one that received it.
      request.broadcast = fd == endpoint.broadcast.Get() ||
                          info->ipi_addr.s_addr == htonl(INADDR_BROADCAST) ||
                          info->ipi_addr.s_addr != info->ipi_spec_dst.s_addr;
      if (bindAddress_.s_addr == htonl(INADDR_ANY)) source = info->ipi_spec_dst;
    } else {
      request.destination = AddressText(bindAddress_);
    }
    Dispatch(std::move(request), endpoint.udp.Get(), source, 0);
  }
}

void Server::Accept(const Endpoint& endpoint) {
  for (int i = 0; i < 16; ++i) {
    Connection connection;
    socklen_t length = sizeof connection.peer;
    connection.fd.Reset(::accept4(endpoint.tcp.Get(), reinterpret_cast<sockaddr*>(&connection.peer),
                                  &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.fd.Valid()) return;
    length = sizeof connection.local;
    ::getsockname(connection.fd.Get(), reinterpret_cast<sockaddr*>(&connection.local), &length);
    connection.localPort = endpoint.port;
    Trace(Local(endpoint.port) + " tcp connection from " + AddressText(connection.peer.sin_addr) +
          ":" + std::to_string(ntohs(connection.peer.sin_port)));
    {
      std::lock_guard lock(state_->mutex);
      ++state_->accepted;
      ++state_->openConnections;
      state_->changed.notify_all();
    }
    connections_.emplace(nextConnection_++, std::move(connection));
  }
}

Request Server::StreamRequest(const Connection& connection, const Header& header) {
  Request request;
  request.header = header;
  request.command = CommandFromCode(header.code);
  request.channelClass = header.code & 0x0F00;
  request.transport = Transport::Tcp;
  request.localPort = connection.localPort;
  request.sender = AddressText(connection.peer.sin_addr);
  request.senderPort = ntohs(connection.peer.sin_port);
  request.destination = AddressText(connection.local.sin_addr);
  return request;
}

// Dispatches every whole packet that `in` holds; a packet whose payload is
// still coming becomes the connection's incoming request. False when the
// stream is to be read no further (broken, or a scripted end).
bool Server::TakePackets(uint64_t id, Connection* connection, bool* broken) {
  size_t at = 0;
  bool goOn = true;
  while (connection->in.size() - at >= kHeaderSize) {
    Header header;
    if (!DecodeHeader(connection->in.data() + at, connection->in.size() - at, &header) ||
        header.length > kMaxStreamPayload) {
      CountMalformed(Local(connection->localPort) + " <- tcp " +
                     AddressText(connection->peer.sin_addr) + " not a packet; closing the stream");
      *broken = true;
      goOn = false;
      break;
    }
    Request request = StreamRequest(*connection, header);
    auto begin = connection->in.begin() + static_cast<std::ptrdiff_t>(at + kHeaderSize);
    const size_t buffered = connection->in.size() - at - kHeaderSize;
    if (buffered < header.length) {
      request.payload.resize(header.length);
      std::copy(begin, connection->in.end(), request.payload.begin());
      connection->incoming = std::move(request);
      connection->incomingHave = buffered;
      at = connection->in.size();
      break;
    }
    request.payload.assign(begin, begin + header.length);
    at += kHeaderSize + header.length;
    Dispatch(std::move(request), -1, std::nullopt, id);
    if (connection->dead || connection->closeWhenFlushed) {  // scripted end
      goOn = false;
      break;
    }
  }
  connection->in.erase(connection->in.begin(), connection->in.begin() + static_cast<std::ptrdiff_t>(at));
  return goOn;
}

void Server::ReadStream(uint64_t id, Connection* connection) {
  uint8_t chunk[65536];
  bool closed = false;
  bool broken = false;
  for (int i = 0; i < 64; ++i) {
    std::optional<Request>& incoming = connection->incoming;
    uint8_t* into = chunk;
    size_t room = sizeof chunk;
    if (incoming) {
      into = incoming->payload.data() + connection->incomingHave;
      room = incoming->payload.size() - connection->incomingHave;
    }
    ssize_t n = ::recv(connection->fd.Get(), into, room, MSG_DONTWAIT);
    if (n > 0) {
      if (!incoming) {
        connection->in.insert(connection->in.end(), chunk, chunk + n);
        if (!TakePackets(id, connection, &broken)) break;
        continue;
      }
      connection->incomingHave += static_cast<size_t>(n);
      if (connection->incomingHave < incoming->payload.size()) continue;
      Request request = std::move(*incoming);
      incoming.reset();
      Dispatch(std::move(request), -1, std::nullopt, id);
      if (connection->dead || connection->closeWhenFlushed) break;  // scripted end
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed = true;
    broken = n < 0;
    break;
  }
  if (broken) {
    connection->fd.Reset();
    connection->dead = true;
  } else if (closed) {
    // Answers to what came before the end still go out, then it closes.
    connection->ended = true;
    connection->closeWhenFlushed = true;
  }
}

Decision Server::Decide(Request request) {
  Printer::State& state = *state_;
  const Config& config = state.config;
  Clock::time_point now = Clock::now();
  Decision decision;
  std::unique_lock lock(state.mutex);
  request.atMs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started).count());
  Action action = state.TakeAction(request.command);

  uint16_t status = 0;
  if (request.command == Command::Unknown) status = kUnknownCommandStatus;
  if (config.rejectForeignSession && request.header.session != 0 &&
      request.header.session != state.currentSession) {
    status = kSessionMismatchStatus;
  }
  if (action.status) status = *action.status;
  bool effects = action.effects.value_or((status & kReplyBit) == 0);
  uint16_t session = state.currentSession;
  const Bytes& in = request.payload;
  Bytes payload;

  switch (request.command) {
    case Command::GetPortConfig:
      for (const PortEntry& entry : config.ports) {
        PutU16(&payload, ToBcd(entry.port));
        payload.insert(payload.end(), entry.kinds.begin(), entry.kinds.end());
      }
      break;
    case Command::GetVersionInfo:
      payload.assign(state.version.begin(), state.version.end());
      break;
    case Command::GetNicInfo: {
      PutU16(&payload, config.nicField0);
      PutU16(&payload, config.nicField1);
      payload.push_back(6);
      payload.push_back(4);
      payload.insert(payload.end(), state.mac.begin(), state.mac.end());
      in_addr reported{};
      const std::string& text = state.reportedAddress.empty() ? config.address : state.reportedAddress;
      ::inet_pton(AF_INET, text.c_str(), &reported);
      auto* bytes = reinterpret_cast<const uint8_t*>(&reported.s_addr);
      payload.insert(payload.end(), bytes, bytes + 4);
      break;
    }
    case Command::SessionStart: {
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
      state.lastStart = std::move(texts);
      uint32_t jobId = state.nextJobId;
      PutU32(&payload, jobId);
      if (effects) {
        state.lastJobId = jobId;
        state.nextJobId += config.jobIdStep;
        state.sessionActive = true;
        state.currentSession = state.sessionValue;
        session = state.currentSession;
        ++state.sessionsStarted;
      }
      break;
    }
    case Command::SessionEnd:
      if (effects) {
        state.sessionActive = false;
        state.currentSession = 0;
        ++state.sessionsEnded;
      }
      break;
    case Command::GetSessionInfo: {
      payload.assign(388, 0);
      if (state.sessionActive && state.lastStart) {
        // First number: the job's number (low half); second: 1 while a
        // session runs.
        payload[0] = static_cast<uint8_t>(state.lastJobId >> 8);
        payload[1] = static_cast<uint8_t>(state.lastJobId);
        payload[3] = 1;
        std::copy(state.lastStart->field1.begin(), state.lastStart->field1.end(), payload.begin() + 4);
        std::copy(state.lastStart->field2.begin(), state.lastStart->field2.end(), payload.begin() + 68);
        std::copy(state.lastStart->field3.begin(), state.lastStart->field3.end(), payload.begin() + 132);
      }
      break;
    }
    case Command::GetTimeout:
      PutU32(&payload, state.timeoutValue);
      break;
    case Command::SetTimeout:
      if (effects && in.size() >= 4) state.timeoutValue = GetU32(in.data());
      break;
    case Command::DataRead:
      payload = LengthPrefixed(state.StatusNow(now));
      break;
    case Command::DataWrite: {
      auto taken = static_cast<uint32_t>(std::min<uint64_t>(in.size(), action.acceptOnly.value_or(UINT32_MAX)));
      PutU32(&payload, taken);
      if (effects) state.Sink(in.data(), taken, now);
      break;
    }
    case Command::GetDeviceID:
      payload = LengthPrefixed(state.deviceId);
      break;
    case Command::SoftReset:
      if (effects) {
        ++state.softResets;
        state.hasPrinted = false;
      }
      break;
    case Command::Unknown:
      break;
  }
  if (action.session) session = *action.session;
  if (action.payload) payload = *action.payload;

  // A reply is never answered: two printers would otherwise keep
  // answering each other.
  bool answer = !action.noReply && (request.header.code & kReplyBit) == 0;
  if (request.broadcast) {
    answer = answer && request.command == Command::GetNicInfo && config.answerBroadcast;
  }
  if (answer) {
    Packet packet;
    packet.Code(action.code.value_or(static_cast<uint16_t>(request.header.code | kReplyBit)))
        .Status(status)
        .Sequence(action.sequence.value_or(request.header.sequence))
        .Session(session)
        .Payload(std::move(payload));
    if (action.announcedLength) packet.AnnounceLength(*action.announcedLength);
    if (action.badMagic) packet.Magic("QZNX");
    decision.packet = packet.Encode();
    if (action.truncateTo && *action.truncateTo < decision.packet.size()) {
      decision.packet.resize(*action.truncateTo);
    }
  }
  decision.reply = answer;
  decision.action = std::move(action);
  // The serving thread needs the request's addressing, not its payload,
  // which may be megabytes of print data.
  Bytes payloadKept = std::move(request.payload);
  decision.request = request;
  request.payload = std::move(payloadKept);
  ++state.requestCount;
  ++state.commandCounts[static_cast<size_t>(request.command)];
  if (!config.keepRequests) state.requests.clear();
  state.requests.push_back(std::move(request));
  state.changed.notify_all();
  return decision;
}

void Server::Dispatch(Request request, int udpSocket, std::optional<in_addr> source,
                      uint64_t connection) {
  const Config& config = state_->config;
  if (Tracing()) {
    std::string peer = request.sender + ":" + std::to_string(request.senderPort);
    std::string transport = TransportName(request.transport);
    Trace(Local(request.localPort) + " <- " + transport + " " + peer + " " +
          CommandName(request.command) + (request.broadcast ? " (broadcast) " : " ") +
          HeaderText(request.header));
  }
  Decision decision = Decide(std::move(request));
  const Request& in = decision.request;
  const Action& action = decision.action;

  Clock::time_point due = Clock::now() + std::chrono::milliseconds(action.delayMs);
  if (in.broadcast) due += std::chrono::milliseconds(config.broadcastReplyDelayMs);

  Outgoing base;
  base.due = due;
  if (in.transport == Transport::Udp) {
    base.kind = Outgoing::Kind::Datagram;
    base.udpSocket = udpSocket;
    base.source = source;
    base.fromAddress = action.fromAddress;
    ::inet_pton(AF_INET, in.sender.c_str(), &base.to.sin_addr);
    base.to.sin_family = AF_INET;
    base.to.sin_port = htons(in.senderPort);
  } else {
    base.kind = Outgoing::Kind::Stream;
    base.connection = connection;
  }
  auto end = action.streamEnd;
  bool isStream = in.transport == Transport::Tcp;
  if (action.shaper) {
    for (Emission& emission : action.shaper(decision.reply ? decision.packet : Bytes{}, in.transport)) {
      Outgoing piece = base;
      piece.due += std::chrono::milliseconds(emission.afterMs);
      if (emission.kind == Emission::Kind::Data) {
        piece.bytes = std::move(emission.bytes);
        piece.trace = "shaped " + std::to_string(piece.bytes.size()) + " bytes";
        if (!emission.fromAddress.empty()) piece.fromAddress = emission.fromAddress;
      } else if (isStream) {
        piece.kind = emission.kind == Emission::Kind::CloseStream ? Outgoing::Kind::StreamClose
                                                                   : Outgoing::Kind::StreamReset;
      } else {
        continue;
      }
      Schedule(std::move(piece));
    }
    SendDue(Clock::now());
    return;
  }
  if (isStream && (end == Action::StreamEnd::CloseBefore || end == Action::StreamEnd::ResetBefore)) {
    Outgoing close = base;
    close.kind = end == Action::StreamEnd::CloseBefore ? Outgoing::Kind::StreamClose
                                                       : Outgoing::Kind::StreamReset;
    Schedule(std::move(close));
    return;
  }
  for (const Bytes& junk : action.before) {
    Outgoing extra = base;
    extra.bytes = junk;
    extra.trace = "extra " + std::to_string(junk.size()) + " bytes";
    Schedule(std::move(extra));
  }
  if (decision.reply) {
    Header header;
    bool framed = DecodeHeader(decision.packet.data(), decision.packet.size(), &header);
    std::string text;
    if (Tracing()) {
      text = framed ? HeaderText(header) : std::to_string(decision.packet.size()) + " bytes, no header";
    }
    for (int i = 0; i < std::max(action.copies, 1); ++i) {
      Outgoing reply = base;
      reply.bytes = decision.packet;
      reply.trace = text;
      Schedule(std::move(reply));
    }
  }
  if (isStream && (end == Action::StreamEnd::CloseAfter || end == Action::StreamEnd::ResetAfter)) {
    Outgoing close = base;
    close.kind = end == Action::StreamEnd::CloseAfter ? Outgoing::Kind::StreamClose
                                                      : Outgoing::Kind::StreamReset;
    Schedule(std::move(close));
  }
  SendDue(Clock::now());
}

void Server::Schedule(Outgoing outgoing) {
  Clock::time_point due = outgoing.due;
  schedule_.emplace(due, std::move(outgoing));  // equal times keep their order
}

void Server::SendDue(Clock::time_point now) {
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    Outgoing outgoing = std::move(schedule_.begin()->second);
    schedule_.erase(schedule_.begin());
    if (outgoing.kind == Outgoing::Kind::Datagram) {
      SendDatagram(outgoing);
      continue;
    }
    auto found = connections_.find(outgoing.connection);
    if (found == connections_.end() || found->second.dead) continue;
    Connection& connection = found->second;
    std::string where;
    if (Tracing()) {
      where = Local(connection.localPort) + " -> tcp " + AddressText(connection.peer.sin_addr) +
              ":" + std::to_string(ntohs(connection.peer.sin_port));
    }
    switch (outgoing.kind) {
      case Outgoing::Kind::Stream:
        Trace(where + " " + outgoing.trace);
        connection.out.insert(connection.out.end(), outgoing.bytes.begin(), outgoing.bytes.end());
        if (!Flush(&connection)) {
          connection.fd.Reset();
          connection.dead = true;
        }
        break;
      case Outgoing::Kind::StreamClose:
        Trace(where + " close");
        connection.closeWhenFlushed = true;
        break;
      case Outgoing::Kind::StreamReset:
        Trace(where + " reset");
        ResetConnection(&connection);
        break;
      case Outgoing::Kind::Datagram:
        break;
    }
  }
}

int Server::FromSocket(const std::string& address) {
  auto found = fromSockets_.find(address);
  if (found != fromSockets_.end()) return found->second.Get();
  in_addr local{};
  if (::inet_pton(AF_INET, address.c_str(), &local) != 1) return -1;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return -1;
  // Port 0: a shared port could take datagrams meant for another printer.
  sockaddr_in bound = SocketAddress(local, 0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    Trace("cannot send from " + address + ": " + std::strerror(errno));
    return -1;
  }
  int raw = fd.Get();
  fromSockets_.emplace(address, std::move(fd));
  return raw;
}

void Server::SendDatagram(const Outgoing& outgoing) {
  int fd = outgoing.udpSocket;
  std::optional<in_addr> source = outgoing.source;
  std::string from = "";
  if (!outgoing.fromAddress.empty()) {
    fd = FromSocket(outgoing.fromAddress);
    source.reset();
    from = " from " + outgoing.fromAddress;
    if (fd < 0) return;
  }
  iovec iov{const_cast<uint8_t*>(outgoing.bytes.data()), outgoing.bytes.size()};
  msghdr message{};
  sockaddr_in to = outgoing.to;
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (source) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = *source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (!Tracing()) return;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(outgoing.udpSocket, reinterpret_cast<sockaddr*>(&local), &length);
  Trace(Local(ntohs(local.sin_port)) + " -> udp " + AddressText(to.sin_addr) + ":" +
        std::to_string(ntohs(to.sin_port)) + from + " " + outgoing.trace +
        (sent < 0 ? std::string(" (send failed: ") + std::strerror(errno) + ")" : ""));
}

}  // namespace

void Printer::State::Serve(std::promise<std::string> ready) {
  // Named so that profiles and thread listings tell it from the host's.
  pthread_setname_np(pthread_self(), "wplx-sim");
  Server server(this);
  std::string why = server.Open();
  bool ok = why.empty();
  ready.set_value(std::move(why));
  if (ok) server.Run();
}

Printer::Printer(Config config) : state_(std::make_unique<State>(std::move(config))) {}

Printer::~Printer() { Stop(); }

bool Printer::Start(std::string* why) {
  State& state = *state_;
  auto fail = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  if (state.running.load()) return fail("already running");
  if (state.config.address.empty()) return fail("no address");
  if (state.config.ports.size() > 4) return fail("more than four port entries");
  if (state.config.sink == SinkKind::File) {
    std::lock_guard lock(state.mutex);
    state.sinkFile.Reset(::open(state.config.sinkPath.c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!state.sinkFile.Valid()) return fail(Errno(("open " + state.config.sinkPath).c_str()));
  }
  state.wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state.wake.Valid()) return fail(Errno("eventfd"));
  state.stopping.store(false);
  {
    std::lock_guard lock(state.mutex);
    state.started = Clock::now();
    state.scriptStart = state.started;
  }
  std::promise<std::string> promise;
  std::future<std::string> opened = promise.get_future();
  state.thread = std::thread(&State::Serve, &state, std::move(promise));
  std::string reason = opened.get();
  if (!reason.empty()) {
    state.thread.join();
    state.wake.Reset();
    return fail(reason);
  }
  state.running.store(true);
  return true;
}

void Printer::Stop() {
  State& state = *state_;
  if (!state.thread.joinable()) return;
  state.stopping.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state.wake.Get(), &one, sizeof one);
  state.thread.join();
  state.wake.Reset();
  state.running.store(false);
}

bool Printer::Running() const { return state_->running.load(); }
const std::string& Printer::Address() const { return state_->config.address; }

CommandScript Printer::On(Command command) { return CommandScript(this, command); }
CommandScript Printer::On(std::string_view commandName) {
  Command command = CommandFromName(commandName);
  if (command == Command::Unknown) {
    throw std::invalid_argument("no such command: " + std::string(commandName));
  }
  return CommandScript(this, command);
}
CommandScript Printer::OnCode(uint16_t code) { return CommandScript(this, CommandFromCode(code)); }

void Printer::ClearScripts() {
  std::lock_guard lock(state_->mutex);
  for (auto& queue : state_->queued) queue.clear();
  for (auto& always : state_->always) always.reset();
}

CommandScript& CommandScript::Once(Action action) {
  std::lock_guard lock(printer_->state_->mutex);
  printer_->state_->queued[static_cast<size_t>(command_)].push_back(std::move(action));
  return *this;
}

CommandScript& CommandScript::Times(int count, const Action& action) {
  std::lock_guard lock(printer_->state_->mutex);
  for (int i = 0; i < count; ++i) {
    printer_->state_->queued[static_cast<size_t>(command_)].push_back(action);
  }
  return *this;
}

CommandScript& CommandScript::Always(Action action) {
  std::lock_guard lock(printer_->state_->mutex);
  printer_->state_->always[static_cast<size_t>(command_)] = std::move(action);
  return *this;
}

CommandScript& CommandScript::Clear() {
  std::lock_guard lock(printer_->state_->mutex);
  printer_->state_->queued[static_cast<size_t>(command_)].clear();
  printer_->state_->always[static_cast<size_t>(command_)].reset();
  return *this;
}

void Printer::SetStatusText(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->statusMode = StatusMode::Fixed;
  state_->statusText = std::move(text);
}

void Printer::SetStatusScript(std::vector<StatusStep> steps) {
  std::lock_guard lock(state_->mutex);
  state_->statusMode = StatusMode::Script;
  state_->statusScript = std::move(steps);
  state_->scriptStart = Clock::now();
}

void Printer::SetRealistic(RealisticStatus realistic) {
  std::lock_guard lock(state_->mutex);
  state_->statusMode = StatusMode::Realistic;
  state_->realistic = std::move(realistic);
  state_->hasPrinted = false;
}

void Printer::SetDeviceId(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->deviceId = std::move(text);
}

void Printer::SetVersion(std::array<uint8_t, 4> version) {
  std::lock_guard lock(state_->mutex);
  state_->version = version;
}

void Printer::SetMac(std::array<uint8_t, 6> mac) {
  std::lock_guard lock(state_->mutex);
  state_->mac = mac;
}

void Printer::SetReportedAddress(std::string address) {
  std::lock_guard lock(state_->mutex);
  state_->reportedAddress = std::move(address);
}

void Printer::SetSessionValue(uint16_t value) {
  std::lock_guard lock(state_->mutex);
  state_->sessionValue = value;
}

std::string Printer::CurrentStatusText() const {
  std::lock_guard lock(state_->mutex);
  return state_->StatusNow(Clock::now());
}

std::vector<Request> Printer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Request> Printer::Requests(Command command) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> out;
  for (const Request& request : state_->requests) {
    if (request.command == command) out.push_back(request);
  }
  return out;
}

size_t Printer::RequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requestCount;
}

size_t Printer::RequestCount(Command command) const {
  std::lock_guard lock(state_->mutex);
  return state_->commandCounts[static_cast<size_t>(command)];
}

void Printer::ClearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
  state_->requestCount = 0;
  state_->commandCounts.fill(0);
  state_->malformed = 0;
}

bool Printer::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->requestCount >= count; });
}

bool Printer::WaitForRequests(Command command, size_t count, int timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return state_->commandCounts[static_cast<size_t>(command)] >= count;
  });
}

size_t Printer::MalformedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->malformed;
}

Bytes Printer::PrintData() const {
  std::lock_guard lock(state_->mutex);
  return state_->printData;
}

uint64_t Printer::PrintedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->printed;
}

bool Printer::WaitForPrintedBytes(uint64_t count, int timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->printed >= count; });
}

std::optional<SessionTexts> Printer::LastSessionStart() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastStart;
}

int Printer::SessionsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionsStarted;
}

int Printer::SessionsEnded() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionsEnded;
}

bool Printer::SessionActive() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionActive;
}

uint16_t Printer::CurrentSession() const {
  std::lock_guard lock(state_->mutex);
  return state_->currentSession;
}

uint32_t Printer::CurrentJobId() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastJobId;
}

uint32_t Printer::TimeoutValue() const {
  std::lock_guard lock(state_->mutex);
  return state_->timeoutValue;
}

int Printer::SoftResets() const {
  std::lock_guard lock(state_->mutex);
  return state_->softResets;
}

int Printer::ConnectionsAccepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

int Printer::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->openConnections;
}

}  // namespace sim
