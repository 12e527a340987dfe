/* A plain printer in C, the limit that the library and the simulated
 * printer are measured against: blocking sockets, one thread per socket,
 * no records, no scripts. The responder answers every datagram on UDP
 * port 8611 with a canned reply; the receiver takes streams on TCP port
 * 8611, reads each packet by its length, discards DataWrite payloads and
 * answers with the count taken. */
#ifndef WPLXNET_BENCH_PLAIN_PEER_H_
#define WPLXNET_BENCH_PLAIN_PEER_H_

#ifdef __cplusplus
extern "C" {
#endif

struct plain_peer;

/* Serves on the IPv4 address (port 8611, UDP and TCP); NULL when it
 * cannot bind. */
struct plain_peer* plain_peer_start(const char* address);
/* Stops every thread and closes every socket. */
void plain_peer_stop(struct plain_peer* peer);
/* DataWrite payload bytes taken so far. */
unsigned long long plain_peer_received(const struct plain_peer* peer);

#ifdef __cplusplus
}
#endif

#endif /* WPLXNET_BENCH_PLAIN_PEER_H_ */
