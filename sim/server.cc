// The printer's serving threads. Every UDP socket has a thread of its own
// that blocks in recvmsg, every accepted stream a thread that blocks in
// recv, so that a request costs what it costs a plain blocking responder:
// one receive and one send. Each of these threads decides and sends its own
// replies. One control thread accepts streams, sends what a script delays,
// finishes stream writes that would have blocked, and stops the others.
//
// Everything that leaves the printer goes through one send schedule under
// sendMutex_, ordered by due time (equal times keep their order), so that
// the delays, copies and stream ends of the scripts come out as written
// whichever thread sends them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "sim/state.h"
#include "sim/stream_reader.h"

namespace sim {
namespace {

constexpr size_t kMaxDatagram = 65536;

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

struct Endpoint {
  uint16_t port = 0;
  Fd udp;
  Fd tcp;
  Fd broadcast;  // bound to Config::broadcastAddress, 8611 only
};

// One accepted stream. Its reader thread owns the receiving side; the
// sending side and the end are shared under Server::sendMutex_.
struct Connection {
  Fd fd;
  uint16_t localPort = 0;
  sockaddr_in local{};
  sockaddr_in peer{};
  std::string localText;  // the two addresses as text, for the records
  std::string peerText;
  uint64_t session = 0;  // serial of the session it was opened in; 0: none

  // Under sendMutex_.
  Bytes out;                      // what a non-blocking send left over
  bool closeWhenFlushed = false;  // read no more; close once out is sent
  bool dead = false;              // nothing more goes out; close now
  bool readerDone = false;        // the reader no longer touches fd

  std::atomic<bool> stopReading{false};  // set with closeWhenFlushed or dead
  std::atomic<bool> finished{false};     // the reader thread has returned
  std::thread reader;
};

// Where a reply goes back.
struct Route {
  int udpSocket = -1;                 // the socket the datagram came in on
  sockaddr_in sender{};               // and where it came from
  std::optional<in_addr> source;      // local address to send from (any-address sockets)
  std::shared_ptr<Connection> stream;  // or the stream it came on
};

// One piece of what leaves the printer: a datagram, stream bytes, or a
// stream end.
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
  std::shared_ptr<Connection> stream;
  Bytes bytes;
  std::string trace;
};

Fd OpenUdp(in_addr address, uint16_t port, std::string* why) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    *why = Errno("udp socket");
    return Fd();
  }
  int one = 1;
  // Shares the port with hosts' listening sockets bound to the any-address.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // Only an any-address socket needs to learn where each datagram went
  // (and to answer from there); a socket bound to one address knows, and
  // saves the kernel the control message on every request.
  if (address.s_addr == htonl(INADDR_ANY)) {
    ::setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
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

// spare: a buffer for the payload.
Request DatagramRequest(const Header& header, const uint8_t* payload, const sockaddr_in& from,
                        const std::string& fromText, uint16_t localPort, Bytes spare) {
  Request request;
  request.header = header;
  request.command = CommandFromCode(header.code);
  request.channelClass = header.code & 0x0F00;
  request.payload = std::move(spare);
  request.payload.assign(payload, payload + header.length);
  request.transport = Transport::Udp;
  request.localPort = localPort;
  request.sender = fromText;
  request.senderPort = ntohs(from.sin_port);
  return request;
}

Request StreamRequest(const Connection& connection, const Header& header) {
  Request request;
  request.header = header;
  request.command = CommandFromCode(header.code);
  request.channelClass = header.code & 0x0F00;
  request.transport = Transport::Tcp;
  request.localPort = connection.localPort;
  request.sender = connection.peerText;
  request.senderPort = ntohs(connection.peer.sin_port);
  request.destination = connection.localText;
  return request;
}

// Sends bytes to `to` from fd, from the local address source if given (an
// any-address socket); what the send returned.
ssize_t DatagramOut(int fd, sockaddr_in to, std::optional<in_addr> source, const Bytes& bytes) {
  if (!source) {
    return ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst = *source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::optional<in_pktinfo> PacketInfo(msghdr* message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo value;
      std::memcpy(&value, CMSG_DATA(c), sizeof value);
      return value;
    }
  }
  return std::nullopt;
}

class Server {
 public:
  explicit Server(Printer::State* state) : state_(state) {}
  std::string Open();
  void Run();

 private:
  // Receiving, one thread each.
  void ServeDatagrams(const Endpoint* endpoint, int fd);
  void ServeStream(std::shared_ptr<Connection> connection);

  // The control thread.
  void Accept(const Endpoint& endpoint);
  void WaitForWork();
  void FlushBlocked();
  void ReapReaders();
  void StopAll();

  // Replies.
  // Returns the buffer of the payload whose record this one replaced.
  Bytes Dispatch(Request&& request, const Route& route, ReplyBuffers* buffers);
  bool ReplyAtOnce(const Decision& decision, const Route& route);
  Outgoing BasePiece(const Decision& decision, const Route& route) const;
  std::vector<Outgoing> LayOut(Decision& decision, const Route& route) const;
  void Emit(std::vector<Outgoing> pieces, Clock::time_point now);

  // Under sendMutex_.
  void SendDue(Clock::time_point now);
  void Send(Outgoing& outgoing);
  void SendStream(Outgoing& outgoing);
  void StreamOut(Connection& connection, const Bytes& bytes);
  void SendDatagram(const Outgoing& outgoing);
  int FromSocket(const std::string& address);
  void EndStream(Connection* connection, bool reset);
  void CloseIfDone(Connection* connection);

  void WakeControl();
  // Lines are only put together when someone reads them: the serving
  // threads are on the measured path of every benchmark.
  bool Tracing() const { return static_cast<bool>(state_->config.trace); }
  void Trace(const std::string& line);
  void CountMalformed(const std::string& line);
  std::string Local(uint16_t port) const {
    return state_->config.address + ":" + std::to_string(port);
  }
  std::string StreamName(const Connection& connection) const {
    return Local(connection.localPort) + " tcp " + AddressText(connection.peer.sin_addr) + ":" +
           std::to_string(ntohs(connection.peer.sin_port));
  }

  Printer::State* state_;
  in_addr bindAddress_{};
  std::vector<Endpoint> endpoints_;
  std::vector<std::thread> datagramReaders_;
  // The control thread's own list; readers hold their connection too.
  std::vector<std::shared_ptr<Connection>> connections_;

  std::mutex sendMutex_;
  // Guarded by sendMutex_.
  std::multimap<Clock::time_point, Outgoing> schedule_;
  std::map<std::string, Fd> fromSockets_;
  bool blockedStreams_ = false;  // some connection has out left over

  std::mutex traceMutex_;  // trace lines one at a time, as from one thread
};

std::string Server::Open() {
  const Config& config = state_->config;
  if (!config.netnsPath.empty()) {
    Fd ns(::open(config.netnsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.Valid()) return Errno(("open " + config.netnsPath).c_str());
    // Threads started from here on inherit the namespace.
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
  for (const Endpoint& endpoint : endpoints_) {
    datagramReaders_.emplace_back(&Server::ServeDatagrams, this, &endpoint, endpoint.udp.Get());
    if (endpoint.broadcast.Valid()) {
      datagramReaders_.emplace_back(&Server::ServeDatagrams, this, &endpoint,
                                    endpoint.broadcast.Get());
    }
  }
  while (!state_->stopping.load()) {
    WaitForWork();
    FlushBlocked();
    {
      std::lock_guard lock(sendMutex_);
      SendDue(Clock::now());
    }
    ReapReaders();
  }
  StopAll();
}

// Sleeps until a stream is accepted, a blocked stream can take more, the
// next scheduled send is due, or another thread wakes it.
void Server::WaitForWork() {
  std::vector<pollfd> fds;
  fds.push_back({state_->wake.Get(), POLLIN, 0});
  for (const Endpoint& endpoint : endpoints_) fds.push_back({endpoint.tcp.Get(), POLLIN, 0});
  int timeout = 1000;
  {
    std::lock_guard lock(sendMutex_);
    if (blockedStreams_) {
      for (const auto& connection : connections_) {
        if (!connection->out.empty() && connection->fd.Valid()) {
          fds.push_back({connection->fd.Get(), POLLOUT, 0});
        }
      }
    }
    if (!schedule_.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(schedule_.begin()->first - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
    }
  }
  int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready <= 0) return;
  if (fds[0].revents & POLLIN) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(state_->wake.Get(), &count, sizeof count);
  }
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    if (fds[1 + i].revents & POLLIN) Accept(endpoints_[i]);
  }
}

void Server::FlushBlocked() {
  std::lock_guard lock(sendMutex_);
  if (!blockedStreams_) return;
  blockedStreams_ = false;
  for (const auto& connection : connections_) {
    if (connection->out.empty() || connection->dead) continue;
    if (!Flush(connection.get())) {
      EndStream(connection.get(), false);
      continue;
    }
    if (!connection->out.empty()) blockedStreams_ = true;
    CloseIfDone(connection.get());
  }
}

void Server::ReapReaders() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = **it;
    bool closed;
    {
      std::lock_guard lock(sendMutex_);
      closed = !connection.fd.Valid();
    }
    if (closed && connection.finished.load()) {
      connection.reader.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::StopAll() {
  for (const Endpoint& endpoint : endpoints_) {
    // Wakes the thread blocked in recvmsg: it reads 0 bytes and sees
    // stopping.
    ::shutdown(endpoint.udp.Get(), SHUT_RDWR);
    if (endpoint.broadcast.Valid()) ::shutdown(endpoint.broadcast.Get(), SHUT_RDWR);
  }
  {
    std::lock_guard lock(sendMutex_);
    for (const auto& connection : connections_) {
      connection->stopReading.store(true);
      if (connection->fd.Valid() && !connection->readerDone) ::shutdown(connection->fd.Get(), SHUT_RD);
    }
  }
  for (std::thread& reader : datagramReaders_) reader.join();
  for (const auto& connection : connections_) connection->reader.join();
  std::lock_guard lock(sendMutex_);
  int open = 0;
  for (const auto& connection : connections_) {
    if (connection->fd.Valid()) ++open;
    connection->fd.Reset();
  }
  connections_.clear();
  schedule_.clear();
  std::lock_guard stateLock(state_->mutex);
  state_->openConnections -= open;
}

void Server::WakeControl() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake.Get(), &one, sizeof one);
}

void Server::Trace(const std::string& line) {
  if (!Tracing()) return;
  std::lock_guard lock(traceMutex_);
  state_->config.trace(line);
}

void Server::CountMalformed(const std::string& line) {
  Trace(line);
  std::lock_guard lock(state_->mutex);
  ++state_->malformed;
  state_->changed.notify_all();
}

// fd is the endpoint's own socket or its broadcast one; replies always
// leave from the own socket, so they carry the printer's address.
void Server::ServeDatagrams(const Endpoint* endpoint, int fd) {
  Bytes buffer(kMaxDatagram);
  const bool broadcastSocket = fd == endpoint->broadcast.Get();
  const bool wantInfo = bindAddress_.s_addr == htonl(INADDR_ANY) && !broadcastSocket;
  in_addr lastSender{};
  std::string lastSenderText;
  Bytes spare;  // the payload buffer of the request that the last replaced
  ReplyBuffers buffers;
  const std::string boundText =
      broadcastSocket ? state_->config.broadcastAddress : AddressText(bindAddress_);
  while (!state_->stopping.load()) {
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
    // Only an any-address socket has packet info to read.
    ssize_t n = wantInfo ? ::recvmsg(fd, &message, 0)
                         : ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &message.msg_namelen);
    if (state_->stopping.load()) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    Header header;
    auto size = static_cast<size_t>(n);
    if ((message.msg_flags & MSG_TRUNC) || !DecodeHeader(buffer.data(), size, &header) ||
        size - kHeaderSize < header.length) {
      std::string sender = AddressText(from.sin_addr) + ":" + std::to_string(ntohs(from.sin_port));
      CountMalformed(Local(endpoint->port) + " <- udp " + sender + " not a packet (" +
                     std::to_string(size) + " bytes)");
      continue;
    }
    // Most requests come from the host that sent the one before.
    if (from.sin_addr.s_addr != lastSender.s_addr || lastSenderText.empty()) {
      lastSender = from.sin_addr;
      lastSenderText = AddressText(from.sin_addr);
    }
    Request request = DatagramRequest(header, buffer.data() + kHeaderSize, from, lastSenderText,
                                      endpoint->port, std::move(spare));
    Route route;
    route.udpSocket = endpoint->udp.Get();
    route.sender = from;
    std::optional<in_pktinfo> info;
    if (wantInfo) info = PacketInfo(&message);
    if (info) {
      request.destination = AddressText(info->ipi_addr);
      // A datagram to a broadcast address names another address than the
      // local one that received it.
      request.broadcast = broadcastSocket ||
                          info->ipi_addr.s_addr == htonl(INADDR_BROADCAST) ||
                          info->ipi_addr.s_addr != info->ipi_spec_dst.s_addr;
      if (bindAddress_.s_addr == htonl(INADDR_ANY)) route.source = info->ipi_spec_dst;
    } else {
      request.destination = boundText;
      request.broadcast = broadcastSocket;
    }
    spare = Dispatch(std::move(request), route, &buffers);
  }
}

void Server::Accept(const Endpoint& endpoint) {
  for (int i = 0; i < 16; ++i) {
    auto connection = std::make_shared<Connection>();
    socklen_t length = sizeof connection->peer;
    // Blocking: its reader sleeps in recv; sends pass MSG_DONTWAIT.
    connection->fd.Reset(::accept4(endpoint.tcp.Get(),
                                   reinterpret_cast<sockaddr*>(&connection->peer), &length,
                                   SOCK_CLOEXEC));
    if (!connection->fd.Valid()) return;
    length = sizeof connection->local;
    ::getsockname(connection->fd.Get(), reinterpret_cast<sockaddr*>(&connection->local), &length);
    connection->localPort = endpoint.port;
    connection->localText = AddressText(connection->local.sin_addr);
    connection->peerText = AddressText(connection->peer.sin_addr);
    Trace(Local(endpoint.port) + " tcp connection from " + AddressText(connection->peer.sin_addr) +
          ":" + std::to_string(ntohs(connection->peer.sin_port)));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sessionActive) connection->session = state_->sessionSerial;
      ++state_->accepted;
      ++state_->openConnections;
      state_->changed.notify_all();
    }
    connection->reader = std::thread(&Server::ServeStream, this, connection);
    connections_.push_back(std::move(connection));
  }
}

void Server::ServeStream(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  StreamReader reader;
  Route route;
  route.stream = connection;
  ReplyBuffers buffers;
  bool broken = false;
  while (!c.stopReading.load()) {  // a scripted end reads no further
    Header header;
    Bytes payload;
    const StreamReader::Result got = reader.Next(c.fd.Get(), c.stopReading, &header, &payload);
    if (got == StreamReader::Result::Packet) {
      Request request = StreamRequest(c, header);
      request.payload = std::move(payload);
      reader.Recycle(Dispatch(std::move(request), route, &buffers));
      continue;
    }
    if (got == StreamReader::Result::Malformed) {
      CountMalformed(Local(c.localPort) + " <- tcp " + AddressText(c.peer.sin_addr) +
                     " not a packet; closing the stream");
    }
    broken = got != StreamReader::Result::End;
    break;
  }
  {
    std::lock_guard lock(sendMutex_);
    c.readerDone = true;
    if (broken) {
      c.dead = true;
    } else if (!c.dead) {
      // The peer has closed its side: answers to what came before the end
      // still go out, then it closes.
      c.closeWhenFlushed = true;
    }
    CloseIfDone(&c);
  }
  c.finished.store(true);
  WakeControl();
}

Bytes Server::Dispatch(Request&& request, const Route& route, ReplyBuffers* buffers) {
  if (Tracing()) {
    std::string peer = request.sender + ":" + std::to_string(request.senderPort);
    std::string transport = TransportName(request.transport);
    Trace(Local(request.localPort) + " <- " + transport + " " + peer + " " +
          CommandName(request.command) + (request.broadcast ? " (broadcast) " : " ") +
          HeaderText(request.header));
  }
  uint64_t streamSession = route.stream ? route.stream->session : 0;
  Decision decision = Decide(*state_, std::move(request), streamSession, buffers);
  if (!ReplyAtOnce(decision, route)) Emit(LayOut(decision, route), decision.now);
  buffers->packet = std::move(decision.packet);  // empty when a piece took it
  return std::move(decision.recycled);
}

// The common answer, the reply alone and due at once, goes out as it is:
// laying it out in pieces for the schedule would cost a request more than
// its send does. False when the script asks for more, or something is
// still waiting to go out before it.
bool Server::ReplyAtOnce(const Decision& decision, const Route& route) {
  const Action& action = decision.action;
  if (!decision.reply || Tracing() || action.shaper || !action.before.empty() ||
      action.copies > 1 || action.delayMs != 0 || !action.fromAddress.empty() ||
      action.streamEnd != Action::StreamEnd::Keep || decision.broadcast) {
    return false;
  }
  std::lock_guard lock(sendMutex_);
  if (!schedule_.empty()) return false;
  if (route.stream) {
    StreamOut(*route.stream, decision.packet);
  } else {
    DatagramOut(route.udpSocket, route.sender, route.source, decision.packet);
  }
  return true;
}

// What the decision sends, in order, each piece with its due time.
// Where and when the decision's pieces go: its route, after its delay.
Outgoing Server::BasePiece(const Decision& decision, const Route& route) const {
  const Action& action = decision.action;
  Outgoing base;
  base.due = decision.now + std::chrono::milliseconds(action.delayMs);
  if (decision.broadcast) base.due += std::chrono::milliseconds(state_->config.broadcastReplyDelayMs);
  if (decision.transport == Transport::Udp) {
    base.kind = Outgoing::Kind::Datagram;
    base.udpSocket = route.udpSocket;
    base.source = route.source;
    base.fromAddress = action.fromAddress;
    base.to = route.sender;
  } else {
    base.kind = Outgoing::Kind::Stream;
    base.stream = route.stream;
  }
  return base;
}

Outgoing StreamEnd(const Outgoing& base, bool close) {
  Outgoing end = base;
  end.kind = close ? Outgoing::Kind::StreamClose : Outgoing::Kind::StreamReset;
  return end;
}

// What a shaper makes of the reply, piece by piece.
std::vector<Outgoing> LayOutShaped(const Decision& decision, const Outgoing& base) {
  std::vector<Outgoing> pieces;
  const Transport transport = decision.transport;
  for (Emission& emission : decision.action.shaper(decision.reply ? decision.packet : Bytes{}, transport)) {
    Outgoing piece = base;
    if (emission.kind == Emission::Kind::Data) {
      piece.bytes = std::move(emission.bytes);
      piece.trace = "shaped " + std::to_string(piece.bytes.size()) + " bytes";
      if (!emission.fromAddress.empty()) piece.fromAddress = emission.fromAddress;
    } else if (transport == Transport::Tcp) {
      piece = StreamEnd(base, emission.kind == Emission::Kind::CloseStream);
    } else {
      continue;
    }
    piece.due += std::chrono::milliseconds(emission.afterMs);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The script's extras around the reply: a stream end instead of it, junk
// before it, copies of it, a stream end after it.
std::vector<Outgoing> Server::LayOut(Decision& decision, const Route& route) const {
  const Action& action = decision.action;
  const Outgoing base = BasePiece(decision, route);
  if (action.shaper) return LayOutShaped(decision, base);
  std::vector<Outgoing> pieces;
  pieces.reserve(2);
  const bool isStream = decision.transport == Transport::Tcp;
  const auto end = action.streamEnd;
  if (isStream && (end == Action::StreamEnd::CloseBefore || end == Action::StreamEnd::ResetBefore)) {
    pieces.push_back(StreamEnd(base, end == Action::StreamEnd::CloseBefore));
    return pieces;
  }
  for (const Bytes& junk : action.before) {
    Outgoing extra = base;
    extra.bytes = junk;
    extra.trace = "extra " + std::to_string(junk.size()) + " bytes";
    pieces.push_back(std::move(extra));
  }
  if (decision.reply) {
    std::string text;
    if (Tracing()) {
      Header header;
      bool framed = DecodeHeader(decision.packet.data(), decision.packet.size(), &header);
      text = framed ? HeaderText(header) : std::to_string(decision.packet.size()) + " bytes, no header";
    }
    const int copies = std::max(action.copies, 1);
    for (int i = 0; i < copies; ++i) {
      Outgoing reply = base;
      reply.bytes = i + 1 == copies ? std::move(decision.packet) : decision.packet;
      reply.trace = text;
      pieces.push_back(std::move(reply));
    }
  }
  if (isStream && (end == Action::StreamEnd::CloseAfter || end == Action::StreamEnd::ResetAfter)) {
    pieces.push_back(StreamEnd(base, end == Action::StreamEnd::CloseAfter));
  }
  return pieces;
}

// Pieces due now go out at once, behind whatever else is due; later ones
// wait in the schedule for the control thread. now: when the request was
// decided (a clock read per request is all the time it needs).
void Server::Emit(std::vector<Outgoing> pieces, Clock::time_point now) {
  if (pieces.empty()) return;
  bool later = false;
  {
    std::lock_guard lock(sendMutex_);
    for (const Outgoing& piece : pieces) later = later || piece.due > now;
    if (schedule_.empty() && !later) {
      for (Outgoing& piece : pieces) Send(piece);
      return;
    }
    for (Outgoing& piece : pieces) {
      Clock::time_point due = piece.due;
      schedule_.emplace(due, std::move(piece));  // equal times keep their order
    }
    SendDue(now);
    later = !schedule_.empty();
  }
  if (later) WakeControl();
}

void Server::SendDue(Clock::time_point now) {
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    Outgoing outgoing = std::move(schedule_.begin()->second);
    schedule_.erase(schedule_.begin());
    Send(outgoing);
  }
}

void Server::Send(Outgoing& outgoing) {
  if (outgoing.kind == Outgoing::Kind::Datagram) {
    SendDatagram(outgoing);
  } else {
    SendStream(outgoing);
  }
}

void Server::SendStream(Outgoing& outgoing) {
  Connection& connection = *outgoing.stream;
  if (connection.dead || !connection.fd.Valid()) return;
  switch (outgoing.kind) {
    case Outgoing::Kind::Stream:
      if (Tracing()) Trace(StreamName(connection) + " sent " + outgoing.trace);
      StreamOut(connection, outgoing.bytes);
      break;
    case Outgoing::Kind::StreamClose:
      Trace(StreamName(connection) + " close");
      connection.closeWhenFlushed = true;
      connection.stopReading.store(true);
      CloseIfDone(&connection);
      break;
    case Outgoing::Kind::StreamReset:
      Trace(StreamName(connection) + " reset");
      EndStream(&connection, true);
      break;
    case Outgoing::Kind::Datagram:
      break;
  }
}

// Behind what the stream still has to send; what does not go now, the
// control thread sends once the stream takes more.
void Server::StreamOut(Connection& connection, const Bytes& bytes) {
  if (connection.dead || !connection.fd.Valid()) return;
  bool wasEmpty = connection.out.empty();
  connection.out.insert(connection.out.end(), bytes.begin(), bytes.end());
  if (!Flush(&connection)) {
    EndStream(&connection, false);
  } else if (!connection.out.empty()) {
    blockedStreams_ = true;
    if (wasEmpty) WakeControl();
  }
}

// The stream ends now: reset (SO_LINGER 0) or plainly closed.
void Server::EndStream(Connection* connection, bool reset) {
  if (reset && connection->fd.Valid()) {
    linger hard{1, 0};
    ::setsockopt(connection->fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  connection->dead = true;
  connection->stopReading.store(true);
  connection->out.clear();
  CloseIfDone(connection);
}

// The descriptor is closed only once its reader has let go of it; until
// then the reader is woken (SHUT_RD sends nothing to the peer) and closes
// it through here on its way out.
void Server::CloseIfDone(Connection* connection) {
  if (!connection->fd.Valid()) return;
  bool done = connection->dead || (connection->closeWhenFlushed && connection->out.empty());
  if (!done) return;
  if (!connection->readerDone) {
    ::shutdown(connection->fd.Get(), SHUT_RD);
    return;
  }
  Trace(StreamName(*connection) + " closed");
  connection->fd.Reset();
  std::lock_guard lock(state_->mutex);
  --state_->openConnections;
  state_->changed.notify_all();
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
  std::string from;
  if (!outgoing.fromAddress.empty()) {
    fd = FromSocket(outgoing.fromAddress);
    source.reset();
    from = " from " + outgoing.fromAddress;
    if (fd < 0) return;
  }
  const sockaddr_in& to = outgoing.to;
  ssize_t sent = DatagramOut(fd, to, source, outgoing.bytes);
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
  // Named so that profiles and thread listings tell it from the host's;
  // the threads it starts inherit the name.
  pthread_setname_np(pthread_self(), "wplx-sim");
  Server server(this);
  std::string why = server.Open();
  bool ok = why.empty();
  ready.set_value(std::move(why));
  if (ok) server.Run();
}

}  // namespace sim
