/* wplxnet-plain: the plain C printer and a plain C sender, for the end-to-end
 * benchmark (scripts/bench_e2e.sh).
 *   wplxnet-plain serve ADDRESS          the printer of bench/plain_peer.h,
 *                                        until SIGINT or SIGTERM
 *   wplxnet-plain send ADDRESS FILE [PIECE]
 *                                        a session start over UDP, FILE in
 *                                        DataWrite packets of PIECE bytes
 *                                        (default 1 MiB) over TCP, each reply
 *                                        awaited, a session end; blocking
 *                                        sockets, nothing else.
 *   wplxnet-plain sink ADDRESS PORT      a raw TCP receiver (the peer of
 *                                        CUPS's socket backend): each
 *                                        connection read to its end and
 *                                        dropped, one at a time, until
 *                                        SIGINT or SIGTERM. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "bench/plain_peer.h"

/* Numbers go on the wire high byte first, whatever the host's order: 0x0021 becomes 00 21. */
static void put16(uint8_t* at, unsigned value) {
  at[0] = (uint8_t)(value >> 8);
  at[1] = (uint8_t)value;
}

static void put32(uint8_t* at, uint32_t value) {
  put16(at, value >> 16);
  put16(at + 2, value & 0xFFFF);
}

/* Fills exactly 16 bytes: the magic, code, a zero field, sequence, another zero field and the
   payload length. length counts only what follows the header. */
static void header(uint8_t* out, unsigned code, unsigned sequence, uint32_t length) {
  memcpy(out, "QZNT", 4);
  put16(out + 4, code);
  put16(out + 6, 0);
  put16(out + 8, sequence);
  put16(out + 10, 0);
  put32(out + 12, length);
}

/* Returns -1 on an error or when the peer closes before size bytes have come, as a stream may
   deliver a reply in pieces. */
static int read_all(int fd, uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, out, size, 0);
    if (n <= 0) return -1;
    out += n;
    size -= (size_t)n;
  }
  return 0;
}

static int serve(const char* address) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  /* Blocked before the peer starts, because new threads inherit the mask. A signal then stays
     pending for sigwait below instead of killing the process before the total is printed. */
  pthread_sigmask(SIG_BLOCK, &signals, NULL);
  struct plain_peer* peer = plain_peer_start(address);
  if (peer == NULL) {
    fprintf(stderr, "wplxnet-plain: cannot serve on %s\n", address);
    return 1;
  }
  printf("listening on %s:8611\n", address);
  /* stdout is fully buffered when it is a pipe; without the flush, a script waiting for this line
     would not see it. */
  fflush(stdout);
  int received;
  sigwait(&signals, &received);
  /* The total has to be read before plain_peer_stop, which frees peer. */
  fprintf(stderr, "wplxnet-plain: %llu bytes taken\n", plain_peer_received(peer));
  plain_peer_stop(peer);
  return 0;
}

/* Returns the exit status: 2 for an address that is not IPv4, 1 for a failure on the way and 0
   once the file is sent. */
static int send_file(const char* address, const char* path, size_t piece) {
  struct sockaddr_in printer;
  memset(&printer, 0, sizeof printer);
  printer.sin_family = AF_INET;
  printer.sin_port = htons(8611);
  if (inet_pton(AF_INET, address, &printer.sin_addr) != 1) return 2;
  int file = open(path, O_RDONLY | O_CLOEXEC);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint8_t* data = malloc(piece);
  if (file < 0 || udp < 0 || tcp < 0 || data == NULL) return 1;
  struct timeval limit = {5, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct timespec start, end;
  /* The file, sockets and buffer are ready by now, so the time covers the session start, the
     connection, the data and the session end. */
  clock_gettime(CLOCK_MONOTONIC, &start);

  uint8_t request[16 + 392];
  uint8_t reply[64];
  memset(request, 0, sizeof request);
  header(request, 0x0010, 1, 392);
  /* The session counts as open only if a whole 16-byte header came back and the high bit of the
     field at offset 6 is clear. */
  if (sendto(udp, request, sizeof request, 0, (struct sockaddr*)&printer, sizeof printer) < 0 ||
      recv(udp, reply, sizeof reply, 0) < 16 || (reply[6] & 0x80)) {
    fprintf(stderr, "wplxnet-plain: no session on %s\n", address);
    return 1;
  }
  if (connect(tcp, (struct sockaddr*)&printer, sizeof printer) != 0) return 1;
  unsigned long long sent = 0;
  for (;;) {
    /* read may return less than piece. The packet is then simply smaller, as its header announces
       n; an empty file sends no data packet at all. */
    ssize_t n = read(file, data, piece);
    if (n < 0) return 1;
    if (n == 0) break;
    uint8_t head[16];
    /* main limits piece to 64 MiB, so n fits the 32-bit length. The sequence can stay 0 because
       only one packet is outstanding at a time. */
    header(head, 0x0021, 0, (uint32_t)n);
    struct iovec parts[2] = {{head, sizeof head}, {data, (size_t)n}};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    size_t left = sizeof head + (size_t)n;
    while (left > 0) {
      ssize_t put = sendmsg(tcp, &message, MSG_NOSIGNAL);
      if (put <= 0) return 1;
      left -= (size_t)put;
      /* Skips what the socket took. If 65536 bytes of a 1 MiB packet went out, the first turn uses
         up the 16 header bytes and the second moves the data part on by 65520. */
      while (put > 0 && message.msg_iovlen > 0) {
        size_t step = (size_t)put < message.msg_iov->iov_len ? (size_t)put : message.msg_iov->iov_len;
        message.msg_iov->iov_base = (uint8_t*)message.msg_iov->iov_base + step;
        message.msg_iov->iov_len -= step;
        put -= (ssize_t)step;
        if (message.msg_iov->iov_len == 0) {
          ++message.msg_iov;
          --message.msg_iovlen;
        }
      }
    }
    /* The reply to a data packet is a 16-byte header and a 4-byte count. Waiting for it before the
       next read keeps the replies matched to their packets. */
    if (read_all(tcp, reply, 20) != 0) return 1;
    sent += (unsigned long long)n;
  }
  /* The request buffer is used again, but only its 16 header bytes are sent, as the announced
     length is 0. */
  header(request, 0x0011, 2, 0);
  sendto(udp, request, 16, 0, (struct sockaddr*)&printer, sizeof printer);
  /* Waiting here puts the printer's answer to the session end inside the measured time. */
  recv(udp, reply, sizeof reply, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("sent %llu bytes in %.3f s\n", sent, seconds);
  return 0;
}

static int sink(const char* address, const char* port) {
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons((uint16_t)atoi(port));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listener < 0 || inet_aton(address, &at.sin_addr) == 0 ||
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, (struct sockaddr*)&at, sizeof at) != 0 || listen(listener, 8) != 0) {
    fprintf(stderr, "wplxnet-plain: cannot listen on %s:%s\n", address, port);
    return 1;
  }
  printf("listening on %s:%s\n", address, port);
  fflush(stdout);
  /* Static, as 1 MiB would take a large share of a usual thread stack. */
  static uint8_t scrap[1u << 20];
  unsigned long long taken = 0;
  for (;;) {
    int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (connection < 0) continue;
    /* taken is not reset between connections, so each line printed below shows the running total
       since the start. */
    ssize_t n;
    while ((n = recv(connection, scrap, sizeof scrap, 0)) > 0) taken += (unsigned long long)n;
    close(connection);
    fprintf(stderr, "wplxnet-plain: %llu bytes taken\n", taken);
  }
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "send") == 0) {
    /* Base 0 also accepts hexadecimal, such as 0x100000. Text without a number gives 0, which the
       next line rejects; the upper bound there is 67108864 bytes. */
    size_t piece = argc == 5 ? strtoul(argv[4], NULL, 0) : (1u << 20);
    if (piece == 0 || piece > (64u << 20)) return 2;
    return send_file(argv[2], argv[3], piece);
  }
  if (argc == 4 && strcmp(argv[1], "sink") == 0) return sink(argv[2], argv[3]);
  fprintf(stderr,
          "usage: wplxnet-plain serve ADDRESS | send ADDRESS FILE [PIECE] | sink ADDRESS PORT\n");
  return 2;
}
