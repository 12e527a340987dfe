/* The plain C printer of plain_peer.h. */
#define _GNU_SOURCE
#include "bench/plain_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Enum constants, because C does not accept a const int as the size of an array member such as
   streams. */
enum { kHeader = 16, kMaxStreams = 32, kStreamBuffer = 256 * 1024 };

static const char kDeviceId[] = "MFG:ACME;MDL:PX 100;CMD:ACMEPL,IVEC2;DES:ACME PX 100;";
/* Ready for a job and done with the last one, both at once. */
static const char kReady[] = "DBS:NO;DOC:5,0,NO;PID:1,00;DSC:NO;";

/* Handed to the stream's thread as its argument, so an entry has to stay in place while that
   thread runs. The thread leaves fd open when it ends; plain_peer_stop closes it after the join. */
struct plain_stream {
  int fd;
  pthread_t thread;
  struct plain_peer* peer;
};

struct plain_peer {
  int udp;
  int tcp;
  struct in_addr address;
  pthread_t responder;
  pthread_t acceptor;
  pthread_mutex_t lock; /* guards streams and count */
  struct plain_stream streams[kMaxStreams];
  /* Entries below count have a started thread that plain_peer_stop must join. count only grows, so
     an ended stream keeps its entry. */
  int count;
  volatile int stopping;
  unsigned long long received; /* atomic */
};

static void put16(uint8_t* at, unsigned value) {
  at[0] = (uint8_t)(value >> 8);
  at[1] = (uint8_t)value;
}

static void put32(uint8_t* at, uint32_t value) {
  put16(at, value >> 16);
  put16(at + 2, value & 0xFFFF);
}

/* High byte first, the reverse of put16: the bytes 12 34 (hex) give 0x1234. */
static unsigned get16(const uint8_t* at) { return (unsigned)at[0] << 8 | at[1]; }

static uint32_t get32(const uint8_t* at) { return (uint32_t)get16(at) << 16 | get16(at + 2); }

/* The length prefix counts neither itself nor a terminating zero, which is not sent. kReady has 34
   characters, so its payload is 36 bytes. */
static size_t put_text(uint8_t* at, const char* text) {
  size_t length = strlen(text);
  put16(at, (unsigned)length);
  memcpy(at + 2, text, length);
  return length + 2;
}

/* The reply to the request header in into out (room for 1 KiB); its size.
 * taken: the DataWrite count. */
static size_t build_reply(const struct plain_peer* peer, const uint8_t* request, uint32_t taken,
                          uint8_t* out) {
  unsigned code = get16(request + 4);
  uint8_t* payload = out + kHeader;
  size_t length = 0;
  /* Bits 8 to 11 carry the link's channel class, not the command. */
  switch (code & 0xF0FF) {
    case 0x0000: /* GetVersionInfo (GetPortConfig has the same code) */
      payload[0] = 1;
      payload[1] = payload[2] = payload[3] = 0;
      length = 4;
      break;
    case 0x0001: /* GetNicInfo */
      put16(payload, 0x0001);
      put16(payload + 2, 0x0800);
      /* These two bytes are the sizes of the hardware address and the IPv4 address that follow.
         The payload adds up to 2 + 2 + 1 + 1 + 6 + 4 = 16 bytes. */
      payload[4] = 6;
      payload[5] = 4;
      memcpy(payload + 6, "\x02\x00\x00\x0c\x00\x01", 6);
      /* s_addr is already in network order, so its bytes are copied as they are; put32 would swap
         them on a little-endian host. */
      memcpy(payload + 12, &peer->address.s_addr, 4);
      length = 16;
      break;
    case 0x0010: /* SessionStart: job 1 */
      put32(payload, 1);
      length = 4;
      break;
    case 0x0013: /* GetTimeout */
      put32(payload, 60);
      length = 4;
      break;
    case 0x0020: /* DataRead */
      length = put_text(payload, kReady);
      break;
    case 0x0021: /* DataWrite */
      put32(payload, taken);
      length = 4;
      break;
    case 0x0030: /* GetDeviceID */
      length = put_text(payload, kDeviceId);
      break;
    /* Other commands, the session end 0x0011 among them, are answered with a bare header and
       length 0. */
    default:
      break;
  }
  memcpy(out, "QZNT", 4);
  /* The reply keeps the request's full code, channel bits included, and adds the high bit: 0x0121
     is answered with 0x8121. */
  put16(out + 4, code | 0x8000);
  put16(out + 6, 0);
  memcpy(out + 8, request + 8, 2); /* sequence */
  put16(out + 10, 0);
  put32(out + 12, (uint32_t)length);
  return kHeader + length;
}

static void* respond(void* argument) {
  struct plain_peer* peer = argument;
  pthread_setname_np(pthread_self(), "wplx-plain");
  uint8_t in[65536];
  uint8_t out[1024];
  for (;;) {
    struct sockaddr_in from;
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(peer->udp, in, sizeof in, 0, (struct sockaddr*)&from, &size);
    /* Tested before n, because the wake-up from plain_peer_stop may look like an error or an empty
       datagram, which the next line would skip to wait again. */
    if (peer->stopping) break;
    /* A failed receive gives -1 and is dropped as too short. Packets with the high bit set are
       replies; answering them could make two such peers reply to each other without end. */
    if (n < kHeader || memcmp(in, "QZNT", 4) != 0 || (get16(in + 4) & 0x8000)) continue;
    /* The count passed is 0, so a DataWrite sent over UDP is acknowledged with no bytes taken. */
    size_t length = build_reply(peer, in, 0, out);
    sendto(peer->udp, out, length, 0, (struct sockaddr*)&from, size);
  }
  return NULL;
}

static int send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Reads the stream in large pieces and walks the packets in them: a
 * header, then its payload, which is counted and dropped. */
static void* receive(void* argument) {
  struct plain_stream* stream = argument;
  struct plain_peer* peer = stream->peer;
  uint8_t* buffer = malloc(kStreamBuffer);
  uint8_t header[kHeader];
  uint8_t out[1024];
  /* The parser's state lives outside the receive loop, since a header or payload may be split
     between two recv calls at any byte. */
  size_t have_header = 0;
  uint32_t payload_left = 0;
  uint32_t payload_length = 0;
  int in_payload = 0;
  if (buffer == NULL) return NULL;
  for (;;) {
    ssize_t n = recv(stream->fd, buffer, kStreamBuffer, 0);
    if (n <= 0 || peer->stopping) break;
    size_t at = 0;
    while (at < (size_t)n) {
      if (!in_payload) {
        /* If one recv ended 10 bytes into a header, have_header is 10 and only the 6 missing bytes
           are taken from the next buffer. */
        size_t take = kHeader - have_header;
        if (take > (size_t)n - at) take = (size_t)n - at;
        memcpy(header + have_header, buffer + at, take);
        have_header += take;
        at += take;
        if (have_header < kHeader) break;
        payload_length = payload_left = get32(header + 12);
        in_payload = 1;
      }
      /* With a payload length of 0, take is 0 and the packet is complete at once, so it is
         answered even if the buffer ends right after its header. */
      size_t take = payload_left;
      if (take > (size_t)n - at) take = (size_t)n - at;
      payload_left -= (uint32_t)take;
      at += take;
      if (payload_left != 0) break;
      /* A whole packet. */
      in_payload = 0;
      have_header = 0;
      if ((get16(header + 4) & 0xF0FF) == 0x0021) {
        /* Stream threads add to this at the same time, hence the atomic. Relaxed order is enough
           for a plain total, and a payload is counted only once it has arrived whole. */
        __atomic_fetch_add(&peer->received, payload_length, __ATOMIC_RELAXED);
      }
      size_t length = build_reply(peer, header, payload_length, out);
      if (send_all(stream->fd, out, length) != 0) goto done;
    }
  }
done:
  free(buffer);
  return NULL;
}

static void* accept_streams(void* argument) {
  struct plain_peer* peer = argument;
  /* Its stream threads inherit the name. */
  pthread_setname_np(pthread_self(), "wplx-plain");
  for (;;) {
    int fd = accept4(peer->tcp, NULL, NULL, SOCK_CLOEXEC);
    /* Comes before the fd test: after the shutdown accept4 fails, and continuing on that error
       would keep this thread from ending. A connection that slipped in is closed here, as no
       stream owns it. */
    if (peer->stopping) {
      if (fd >= 0) close(fd);
      break;
    }
    if (fd < 0) continue;
    pthread_mutex_lock(&peer->lock);
    if (peer->count == kMaxStreams) {
      pthread_mutex_unlock(&peer->lock);
      close(fd);
      continue;
    }
    struct plain_stream* stream = &peer->streams[peer->count];
    /* The entry is filled before pthread_create because the new thread reads it straight away. */
    stream->fd = fd;
    stream->peer = peer;
    if (pthread_create(&stream->thread, NULL, receive, stream) == 0) {
      /* Raised only once the thread exists, so plain_peer_stop joins no thread that was not
         started; after a failure the next connection takes the same entry. */
      ++peer->count;
    } else {
      close(fd);
    }
    pthread_mutex_unlock(&peer->lock);
  }
  return NULL;
}

static int open_socket(int type, struct in_addr address) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(8611);
  local.sin_addr = address;
  if (bind(fd, (struct sockaddr*)&local, sizeof local) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct plain_peer* plain_peer_start(const char* address) {
  struct plain_peer* peer = calloc(1, sizeof *peer);
  if (peer == NULL) return NULL;
  /* calloc leaves 0 here, which is a valid descriptor. With -1, the fail path closes only sockets
     that were opened. */
  peer->udp = peer->tcp = -1;
  if (inet_pton(AF_INET, address, &peer->address) != 1) goto fail;
  peer->udp = open_socket(SOCK_DGRAM, peer->address);
  peer->tcp = open_socket(SOCK_STREAM, peer->address);
  if (peer->udp < 0 || peer->tcp < 0) goto fail;
  pthread_mutex_init(&peer->lock, NULL);
  if (pthread_create(&peer->responder, NULL, respond, peer) != 0) goto fail;
  if (pthread_create(&peer->acceptor, NULL, accept_streams, peer) != 0) {
    /* The responder is already running and uses peer, so it has to be woken and joined before the
       fail path frees it. */
    peer->stopping = 1;
    shutdown(peer->udp, SHUT_RDWR);
    pthread_join(peer->responder, NULL);
    goto fail;
  }
  return peer;
fail:
  if (peer->udp >= 0) close(peer->udp);
  if (peer->tcp >= 0) close(peer->tcp);
  free(peer);
  return NULL;
}

void plain_peer_stop(struct plain_peer* peer) {
  if (peer == NULL) return;
  /* The flag is set before the shutdowns, so that a thread woken by them finds it set and leaves
     its loop. */
  peer->stopping = 1;
  /* shutdown wakes the threads blocked in recvfrom, accept and recv. */
  shutdown(peer->udp, SHUT_RDWR);
  shutdown(peer->tcp, SHUT_RDWR);
  pthread_join(peer->responder, NULL);
  /* Once the acceptor has ended, no stream can be added, and count and the entries below it stay
     fixed for the loops that follow. */
  pthread_join(peer->acceptor, NULL);
  pthread_mutex_lock(&peer->lock);
  for (int i = 0; i < peer->count; ++i) shutdown(peer->streams[i].fd, SHUT_RDWR);
  pthread_mutex_unlock(&peer->lock);
  for (int i = 0; i < peer->count; ++i) {
    /* Joined before the close, so the descriptor number cannot pass to another file while the
       thread may still use it. */
    pthread_join(peer->streams[i].thread, NULL);
    close(peer->streams[i].fd);
  }
  close(peer->udp);
  close(peer->tcp);
  pthread_mutex_destroy(&peer->lock);
  free(peer);
}

unsigned long long plain_peer_received(const struct plain_peer* peer) {
  /* May be called while streams are running; it then gives the total of the packets completed so
     far. */
  return __atomic_load_n(&peer->received, __ATOMIC_RELAXED);
}
