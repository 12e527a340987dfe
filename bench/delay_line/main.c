/* wplxnet-delay-line: a slow link made of two network interfaces, for the
 * end-to-end benchmark (scripts/bench_e2e.sh) on kernels without netem.
 *   wplxnet-delay-line [-d MS] [-j MS] [-q FRAMES] [-s SEED] IFACE_A IFACE_B
 * Every frame that arrives on one interface is held for MS milliseconds
 * (default 50) plus or minus a uniform jitter of up to -j MS (default 20)
 * and then written out of the other interface, until SIGINT or SIGTERM.
 * It runs in a namespace of its own between two veth pairs, so the two ends
 * talk real TCP over it and see the real round trip (slow start, the ACK
 * clock), which a relay of the byte stream would hide.
 *
 * Order: frames leave in the order they came, in each direction. A frame
 * whose own delay would have it overtake the one before it leaves right
 * after that one instead, so under a steady stream the delays lean to the
 * upper end of the range (netem with jitter reorders instead; a real path
 * seldom does, and reordering would measure the peers' reorder handling
 * rather than the round trip).
 *
 * Frames must fit a slot (MTU-sized frames do): turn off GSO, GRO, TSO and
 * transmit checksumming on the interfaces, or the packet socket sees
 * merged frames, and frames with checksums still to be filled in. Larger
 * frames are dropped and counted.
 *
 * Memory is fixed: one queue of FRAMES slots (default 2048) per direction;
 * a frame that finds its queue full is dropped and counted. On exit the
 * counts go to stderr. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kSlotBytes = 2048 };

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

struct slot {
  uint64_t due_ns;
  uint16_t length;
  uint8_t bytes[kSlotBytes];
};

/* Frames read from one interface, waiting to go out of the other. */
struct direction {
  const char* from_name;
  int from;
  int to;
  struct slot* slots;
  size_t capacity;
  size_t head;   /* the oldest waiting frame */
  size_t count;
  uint64_t last_due_ns;
  uint64_t relayed;
  uint64_t full_drops;
  uint64_t oversize_drops;
  uint64_t send_failures;
};

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static uint64_t now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

/* xorshift64*: the jitter needs no more, and a seed makes runs repeatable. */
static uint64_t random_state = 0x9E3779B97F4A7C15u;

static uint64_t next_random(void) {
  random_state ^= random_state >> 12;
  random_state ^= random_state << 25;
  random_state ^= random_state >> 27;
  return random_state * 0x2545F4914F6CDD1Du;
}

static uint64_t delay_ns(uint64_t delay_ms, uint64_t jitter_ms) {
  uint64_t base = delay_ms * 1000000u;
  if (jitter_ms == 0) return base;
  uint64_t span = 2 * jitter_ms * 1000000u + 1;
  uint64_t low = base > jitter_ms * 1000000u ? base - jitter_ms * 1000000u : 0;
  return low + next_random() % span;
}

static int open_interface(const char* name) {
  unsigned index = if_nametoindex(name);
  if (index == 0) {
    fprintf(stderr, "delay line: no interface %s\n", name);
    return -1;
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    perror("delay line: packet socket");
    return -1;
  }
  /* Our own writes would otherwise come back as outgoing frames. */
  int one = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
    fprintf(stderr, "delay line: no PACKET_IGNORE_OUTGOING, filtering by packet type\n");
  /* Room for a burst while the loop sleeps; as root beyond rmem_max. */
  int buffer = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  struct sockaddr_ll address;
  memset(&address, 0, sizeof address);
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = (int)index;
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("delay line: bind");
    close(fd);
    return -1;
  }
  /* Frames for the far end's address, not this interface's, must come up. */
  struct packet_mreq promiscuous;
  memset(&promiscuous, 0, sizeof promiscuous);
  promiscuous.mr_ifindex = (int)index;
  promiscuous.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0) {
    perror("delay line: promiscuous mode");
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads every frame waiting on the direction's interface into its queue. */
static void take_frames(struct direction* d, uint64_t delay_ms, uint64_t jitter_ms) {
  for (;;) {
    uint8_t scratch[kSlotBytes];
    struct slot* slot = NULL;
    uint8_t* into = scratch;
    if (d->count < d->capacity) {
      slot = &d->slots[(d->head + d->count) % d->capacity];
      into = slot->bytes;
    }
    struct sockaddr_ll from;
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(d->from, into, kSlotBytes, MSG_TRUNC, (struct sockaddr*)&from, &from_length);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        fprintf(stderr, "delay line: read from %s: %s\n", d->from_name, strerror(errno));
      return;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    if (n > kSlotBytes) {
      d->oversize_drops++;
      continue;
    }
    if (slot == NULL) {
      d->full_drops++;
      continue;
    }
    uint64_t due = now_ns() + delay_ns(delay_ms, jitter_ms);
    if (due < d->last_due_ns) due = d->last_due_ns;  /* keep the order */
    d->last_due_ns = due;
    slot->due_ns = due;
    slot->length = (uint16_t)n;
    d->count++;
  }
}

/* Writes every frame whose time has come; returns when the next one is due
 * (UINT64_MAX when none waits). */
static uint64_t release_frames(struct direction* d, uint64_t now) {
  while (d->count > 0) {
    struct slot* slot = &d->slots[d->head];
    if (slot->due_ns > now) return slot->due_ns;
    if (send(d->to, slot->bytes, slot->length, MSG_DONTWAIT) == (ssize_t)slot->length)
      d->relayed++;
    else
      d->send_failures++;
    d->head = (d->head + 1) % d->capacity;
    d->count--;
  }
  return UINT64_MAX;
}

static uint64_t kernel_drops(int fd) {
  struct tpacket_stats stats;
  socklen_t length = sizeof stats;
  if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0) return 0;
  return stats.tp_drops;
}

static void report(const struct direction* d, uint64_t dropped_by_kernel, const char* to_name) {
  fprintf(stderr,
          "delay line %s -> %s: %llu frames relayed, %llu dropped (queue full %llu, "
          "oversize %llu, write failed %llu, socket buffer %llu), %zu still queued\n",
          d->from_name, to_name, (unsigned long long)d->relayed,
          (unsigned long long)(d->full_drops + d->oversize_drops + d->send_failures +
                               dropped_by_kernel),
          (unsigned long long)d->full_drops, (unsigned long long)d->oversize_drops,
          (unsigned long long)d->send_failures, (unsigned long long)dropped_by_kernel,
          d->count);
}

static int usage(void) {
  fprintf(stderr, "usage: wplxnet-delay-line [-d MS] [-j MS] [-q FRAMES] [-s SEED] IFACE_A IFACE_B\n");
  return 2;
}

static int parse_number(const char* text, uint64_t low, uint64_t high, uint64_t* out) {
  char* end = NULL;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return -1;
  *out = value;
  return 0;
}

int main(int argc, char** argv) {
  uint64_t delay_ms = 50, jitter_ms = 20, capacity = 2048, seed = 1;
  int option;
  while ((option = getopt(argc, argv, "d:j:q:s:")) != -1) {
    int bad = 0;
    switch (option) {
      case 'd': bad = parse_number(optarg, 0, 60000, &delay_ms); break;
      case 'j': bad = parse_number(optarg, 0, 60000, &jitter_ms); break;
      case 'q': bad = parse_number(optarg, 1, 1u << 20, &capacity); break;
      case 's': bad = parse_number(optarg, 0, UINT64_MAX, &seed); break;
      default: return usage();
    }
    if (bad) return usage();
  }
  if (argc - optind != 2 || jitter_ms > delay_ms) return usage();
  if (seed != 0) random_state = seed;  /* xorshift must not start at 0 */

  /* Signals are taken only inside ppoll, so none is lost between checks. */
  sigset_t stop_signals, while_waiting;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, &while_waiting);
  sigdelset(&while_waiting, SIGINT);
  sigdelset(&while_waiting, SIGTERM);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  const char* name_a = argv[optind];
  const char* name_b = argv[optind + 1];
  int fd_a = open_interface(name_a);
  int fd_b = fd_a < 0 ? -1 : open_interface(name_b);
  struct slot* slots = calloc(2 * (size_t)capacity, sizeof(struct slot));
  if (fd_a < 0 || fd_b < 0 || slots == NULL) {
    if (slots == NULL) fprintf(stderr, "delay line: no memory for %llu frames\n",
                               (unsigned long long)capacity);
    return 1;
  }
  struct direction ways[2] = {
    {.from_name = name_a, .from = fd_a, .to = fd_b, .slots = slots, .capacity = capacity},
    {.from_name = name_b, .from = fd_b, .to = fd_a, .slots = slots + capacity,
     .capacity = capacity},
  };
  fprintf(stderr, "delay line listening: %s <-> %s, %llu ms +- %llu ms, %llu frames a way\n",
          name_a, name_b, (unsigned long long)delay_ms, (unsigned long long)jitter_ms,
          (unsigned long long)capacity);

  while (!stop_requested) {
    uint64_t now = now_ns();
    uint64_t next = UINT64_MAX;
    for (int i = 0; i < 2; i++) {
      uint64_t due = release_frames(&ways[i], now);
      if (due < next) next = due;
    }
    struct pollfd waiting[2] = {{.fd = fd_a, .events = POLLIN}, {.fd = fd_b, .events = POLLIN}};
    struct timespec timeout;
    struct timespec* until = NULL;
    if (next != UINT64_MAX) {
      uint64_t wait = next > now ? next - now : 0;
      timeout.tv_sec = (time_t)(wait / 1000000000u);
      timeout.tv_nsec = (long)(wait % 1000000000u);
      until = &timeout;
    }
    int ready = ppoll(waiting, 2, until, &while_waiting);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("delay line: poll");
      break;
    }
    for (int i = 0; i < 2; i++)
      if (waiting[i].revents != 0) take_frames(&ways[i], delay_ms, jitter_ms);  /* errors too */
  }

  report(&ways[0], kernel_drops(fd_a), name_b);
  report(&ways[1], kernel_drops(fd_b), name_a);
  close(fd_a);
  close(fd_b);
  free(slots);
  return 0;
}
