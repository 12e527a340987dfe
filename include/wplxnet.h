/*
 * wplxnet.h: client library for network printers on local IPv4 networks.
 *
 * Rules of this interface:
 * - A PrinterLink is opaque. XPRN_Init creates one, XPRN_Terminate releases
 *   it. Everything else takes the link as its first argument and gives 1
 *   when it is missing.
 * - Results are plain signed 32-bit numbers: 0 success, 1 failure, with the
 *   few further values named below. No failure carries a message; right
 *   after a failure XPRN_GetLastReason tells why. The library writes no log,
 *   creates no thread and reads no environment.
 * - Caller buffers are filled in place. Text buffers are cleared over their
 *   whole size first and always end with a zero byte (XPRN_DataRead copies
 *   raw bytes and may fill its buffer completely). No memory allocated by
 *   the library is ever handed to the caller.
 * - The last two arguments of every call that talks to a printer are the
 *   attempt count and the total time limit in milliseconds.
 * - One link is used by one thread at a time. XPRN_Abort is the exception:
 *   it may be called while another call on the same link waits, from the
 *   link's CancelCheck callback or from another thread. Separate links may
 *   be used on separate threads at the same time.
 */
#ifndef WPLXNET_H
#define WPLXNET_H

#include <stdint.h>

/*
 * The version of this interface. The build reads these three lines, so they
 * are the one place where the version is set. XPRN_GetVersion gives the
 * version of the library actually loaded.
 */
#define WPLXNET_VERSION_MAJOR 1
#define WPLXNET_VERSION_MINOR 1
#define WPLXNET_VERSION_PATCH 0
#define WPLXNET_VERSION "1.1.0"
/* One number for comparisons: 0x010100 for 1.1.0. */
#define WPLXNET_VERSION_NUMBER                                            \
  ((WPLXNET_VERSION_MAJOR << 16) | (WPLXNET_VERSION_MINOR << 8) |          \
   WPLXNET_VERSION_PATCH)

#if defined(WPLXNET_BUILDING)
#define XPRN_API __attribute__((visibility("default")))
#else
#define XPRN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The per-printer context. */
typedef struct PrinterLink PrinterLink;

/*
 * Called by the library while it waits, at most every cancel interval
 * (XPRN_Config option 2). A negative result stops the wait in progress,
 * whatever the call: also the waits of XPRN_SessionEnd. To stop a job and
 * still end its session, call XPRN_Abort from the callback and return 0.
 * A wait wakes to ask it when the interval has passed (every millisecond
 * for interval 0); without a callback a wait sleeps until the printer's
 * data, its deadline or XPRN_Abort, so a host that only needs to stop
 * calls can set none and call XPRN_Abort (from a signal handler, say).
 */
typedef int (*CancelCheck)(void);

/*
 * A printer found by a search: its MAC address and its IPv4 address, both
 * in network order (mac[0] is the first pair of the MAC text, ipv4[0] the
 * first number of the dotted text). 10 bytes, no padding.
 */
typedef struct PrinterAddress {
  uint8_t mac[6];
  uint8_t ipv4[4];
} PrinterAddress;

/* Results shared by every call: 0 success, 1 failure. */
#define XPRN_OK 0
#define XPRN_FAILED 1

/* Further results of XPRN_SessionStart. */
#define XPRN_SESSION_STARTED 0     /* started, or the printer had started it */
#define XPRN_SESSION_NOT_STARTED 2 /* a job number came back, no session */

/* Further result of XPRN_DataWrite. */
#define XPRN_DATAWRITE_ALL 0       /* the printer took every byte */
#define XPRN_DATAWRITE_PARTIAL 2   /* it took *acceptedOut bytes: send the rest */

/* Results of XPRN_CheckPrint: the state of the job in the printer's status
 * record. */
#define XPRN_JOB_RUNNING 0       /* printing, idle before the end, or unknown */
#define XPRN_JOB_NO_STATUS 1     /* no status could be read */
#define XPRN_JOB_ENDED 3         /* the printer reports the job done */
#define XPRN_JOB_ENDED_STANDBY 4 /* ended: the printer reports its standby
                                    states (DBS: SL or SD) */

/* *commandType of XPRN_GetCommandType. */
#define XPRN_COMMAND_TYPE_IVEC 0  /* the printer lists the IVEC command set */
#define XPRN_COMMAND_TYPE_OTHER 1

/* Interface levels for XPRN_Config option 0. From 110 on, XPRN_StartPrint
 * and XPRN_EndPrint wait at most their timeoutMs instead of 5 minutes; above
 * 100, a combined lookup of one MAC splits its timeoutMs between broadcast
 * and scan instead of fixed shares. */
#define XPRN_API_LEVEL_DEFAULT 0
#define XPRN_API_LEVEL_CALLER_LIMITS 110

/* Port kinds for XPRN_OpenEx. 0 is the default port 8611; the printer's
 * port table says which port serves kinds 1 to 3 (channel classes 0x0100,
 * 0x0200, 0x0300). */
#define XPRN_PORT_DEFAULT 0
#define XPRN_PORT_KIND_1 1
#define XPRN_PORT_KIND_2 2
#define XPRN_PORT_KIND_3 3

/* Search methods for the search and lookup calls. */
#define XPRN_SEARCH_BROADCAST 0
#define XPRN_SEARCH_UNICAST 1
#define XPRN_SEARCH_COMBINED 2
#define XPRN_SEARCH_CACHE_LIST 3
#define XPRN_SEARCH_CACHE_VERIFIED 4

/* Options of XPRN_Config. */
#define XPRN_OPTION_API_LEVEL 0       /* value: const int32_t*, length: 4 */
#define XPRN_OPTION_CANCEL_CHECK 1    /* value: the CancelCheck itself */
#define XPRN_OPTION_CANCEL_INTERVAL 2 /* value: const uint32_t* ms, length: 4 */

/*
 * Why a call failed (XPRN_GetLastReason). The numbers are permanent; new
 * reasons are only ever added at the end.
 */
#define XPRN_REASON_NONE 0              /* no call on the link has failed */
#define XPRN_REASON_TIMEOUT 1           /* no reply within the time limit */
#define XPRN_REASON_REFUSED 2           /* the printer refused: status word
                                           in *statusWord */
#define XPRN_REASON_SESSION_MISMATCH 3  /* the reply belongs to another
                                           session (or status word 0x8200) */
#define XPRN_REASON_REPLY_TOO_LARGE 4   /* the reply does not fit the buffer
                                           or the library's limit */
#define XPRN_REASON_ABORTED 5           /* XPRN_Abort was called */
#define XPRN_REASON_CANCELLED 6         /* the CancelCheck callback said stop */
#define XPRN_REASON_CONNECTION_REFUSED 7 /* the printer refused the connection
                                            (or the datagram port) */
#define XPRN_REASON_CONNECTION_LOST 8   /* the session's connection broke */
#define XPRN_REASON_NO_MEMORY 9
#define XPRN_REASON_BAD_ARGUMENT 10     /* a missing or out-of-range argument */
#define XPRN_REASON_CACHE_FILE 11       /* the address cache file could not be
                                           read, locked or written */
#define XPRN_REASON_BAD_REPLY 12        /* a reply of the wrong form */
#define XPRN_REASON_NOT_OPEN 13         /* the link, or its session stream,
                                           is not open */
#define XPRN_REASON_SOCKET 14           /* a local socket could not be made,
                                           bound or used */
#define XPRN_REASON_NO_PORT 15          /* no port of the asked kind */
#define XPRN_REASON_UNSUPPORTED 16      /* the printer speaks another protocol
                                           version, or an IVEC printer was
                                           asked for print status */
#define XPRN_REASON_NOT_READY 17        /* the wait limit ran out before the
                                           printer was ready / done */
#define XPRN_REASON_NOT_FOUND 18        /* no printer with that MAC answered */
#define XPRN_REASON_NO_INTERFACE 19     /* no usable network interface */

/* ---- Lifecycle ---------------------------------------------------------- */

/* *handle must be NULL on entry; receives the new link. */
XPRN_API int32_t XPRN_Init(PrinterLink **handle);
/* length points to the int32_t 4 for options 0 and 2; not read for 1. */
XPRN_API int32_t XPRN_Config(PrinterLink *link, int32_t option, void *value,
                             const int32_t *length);
/*
 * Stops every wait of the link for good; only XPRN_SessionEnd and
 * XPRN_SoftReset still run on it afterwards. A call waiting on the link's
 * sockets wakes at once (within a millisecond), also one that sleeps
 * without a CancelCheck. XPRN_Abort is async-signal-safe: it only stores
 * two flags and writes to an eventfd of the link, so a SIGINT or SIGTERM
 * handler may call it for a link that exists (not during XPRN_Init or
 * XPRN_Terminate of that link).
 */
XPRN_API int32_t XPRN_Abort(PrinterLink *link);
/* Releases the link and sets *handle to NULL. 0 for a NULL handle address,
 * 1 when *handle is NULL. End a session and close the link first. */
XPRN_API int32_t XPRN_Terminate(PrinterLink **handle);

/* ---- Opening ------------------------------------------------------------ */

/*
 * Opens the link on UDP port 8611 of the printer at hostText (dotted IPv4,
 * at most 127 characters); sends nothing. A NULL hostText gives 1.
 * A link whose datagram socket is still open (no XPRN_Close since the last
 * opening) has that socket closed first, and its peer is taken afresh from
 * hostText. A link whose session stream is still open (XPRN_SessionEnd was
 * not called, or the printer did not answer it) has that stream closed too
 * and its session value cleared: the session is abandoned rather than kept
 * toward the old printer, so the link can always be opened again. End the
 * session first when the printer should be told.
 */
XPRN_API int32_t XPRN_Open(PrinterLink *link, const char *hostText);
/* As XPRN_Open; a non-zero portKind asks the printer's port table and opens
 * on the port that serves that kind. */
XPRN_API int32_t XPRN_OpenEx(PrinterLink *link, const char *hostText,
                             int32_t portKind, int32_t attempts,
                             uint32_t timeoutMs);
/* Closes the datagram socket and resets the per-printer state, including
 * the interface level declared with XPRN_Config option 0. */
XPRN_API int32_t XPRN_Close(PrinterLink *link);
/* 0 when the printer speaks protocol version 1.0. */
XPRN_API int32_t XPRN_CheckVersion(PrinterLink *link, int32_t attempts,
                                   uint32_t timeoutMs);

/* ---- Identity ----------------------------------------------------------- */

/* Device ID record (two length bytes, then KEY:value; text) into buffer. */
XPRN_API int32_t XPRN_GetDeviceID(PrinterLink *link, void *buffer,
                                  int32_t *lengthOut, int32_t bufferSize,
                                  int32_t attempts, uint32_t timeoutMs);
XPRN_API int32_t XPRN_GetModelName(PrinterLink *link, char *nameBuffer,
                                   int32_t nameSize, int32_t attempts,
                                   uint32_t timeoutMs);
/* *commandType: 0 when the printer lists the IVEC command set, else 1. */
XPRN_API int32_t XPRN_GetCommandType(PrinterLink *link, int32_t *commandType,
                                     int32_t attempts, uint32_t timeoutMs);
/* At most size - 2 characters are written: the MAC text needs macSize 19,
 * the address text ipSize 17. */
XPRN_API int32_t XPRN_GetNICInfo(PrinterLink *link, char *macText,
                                 int32_t macSize, char *ipText, int32_t ipSize,
                                 int32_t attempts, uint32_t timeoutMs);

/* ---- Session ------------------------------------------------------------ */

/*
 * UTF-8 texts of at most 63, 63 and 255 bytes. 0 started, 2 the printer
 * returned a job number without starting, 1 failure.
 * A started session has a TCP stream to the printer. Its connection is made
 * without blocking, in up to three attempts 100 ms apart, within what is
 * left of timeoutMs but never less than 2 seconds (so that a short limit
 * still reaches a printer whose first SYN was lost); XPRN_Abort, or a
 * negative CancelCheck, ends it at once. When it fails the result is 1 and
 * the printer's job number is kept; the reason is
 * XPRN_REASON_CONNECTION_REFUSED, XPRN_REASON_TIMEOUT, XPRN_REASON_ABORTED
 * or XPRN_REASON_CANCELLED.
 */
XPRN_API int32_t XPRN_SessionStart(PrinterLink *link, const char *text1,
                                   const char *text2, const char *text3,
                                   int32_t attempts, uint32_t timeoutMs);
/* Ends the session over UDP and closes its stream in the ordinary way.
 * A session left without it (the link opened again, or terminated) has its
 * stream reset, so that nothing of it still queued reaches the printer. */
XPRN_API int32_t XPRN_SessionEnd(PrinterLink *link, int32_t attempts,
                                 uint32_t timeoutMs);
XPRN_API int32_t XPRN_GetSessionInfo(PrinterLink *link, int32_t *number1,
                                     int32_t *number2, char *text1,
                                     int32_t size1, char *text2, int32_t size2,
                                     char *text3, int32_t size3,
                                     int32_t attempts, uint32_t timeoutMs);
/* value 0..65535; needs a started session. */
XPRN_API int32_t XPRN_SetTimeout(PrinterLink *link, uint32_t value,
                                 int32_t attempts, uint32_t timeoutMs);
XPRN_API int32_t XPRN_GetTimeout(PrinterLink *link, uint32_t *valueOut,
                                 int32_t attempts, uint32_t timeoutMs);
XPRN_API int32_t XPRN_SoftReset(PrinterLink *link, int32_t attempts,
                                uint32_t timeoutMs);

/* ---- Data --------------------------------------------------------------- */

/* bufferSize 0 asks for the length only; data that does not fit stays on
 * the link for the next call. */
XPRN_API int32_t XPRN_DataRead(PrinterLink *link, void *buffer,
                               uint32_t *lengthOut, uint32_t bufferSize,
                               int32_t attempts, uint32_t timeoutMs);
/*
 * 0 all bytes taken, 2 the printer took *acceptedOut bytes only (send the
 * rest again), 1 failure. After XPRN_Abort a partial take also gives 0,
 * without the pause: compare *acceptedOut with length.
 *
 * On the session's stream a write is one packet, never sent twice: the
 * attempts share the time until it starts, and once part of it is out the
 * rest has all that is left of timeoutMs. The session's stream is given
 * up in the cases below: the call that meets the case fails with 1, and
 * every later call that uses the stream (XPRN_DataWrite, XPRN_SetTimeout,
 * XPRN_GetTimeout, XPRN_DataRead, the status waits during the session)
 * fails at once with 1, reason XPRN_REASON_CONNECTION_LOST, until a new
 * XPRN_SessionStart:
 * - the printer closed or reset the stream (noticed at once, not at the
 *   deadline);
 * - the time ran out, or a negative CancelCheck came, while a packet was
 *   part-way out, or part-way in;
 * - XPRN_Abort came while a packet was part-way out;
 * - a write failed without the printer's answer (time, abort, cancel)
 *   while some of its data had not yet reached the printer.
 * A stream given up on is reset (TCP RST): the printer sees the unfinished
 * packet's first part and then the reset, never any other byte after it,
 * and nothing the library had queued arrives later. End the session with
 * XPRN_SessionEnd as always: it goes over UDP and tells the printer.
 */
XPRN_API int32_t XPRN_DataWrite(PrinterLink *link, const void *data,
                                int32_t length, uint32_t *acceptedOut,
                                int32_t attempts, uint32_t timeoutMs);

/* ---- Job status --------------------------------------------------------- */

/* Wait until the printer is ready for a job / has ended it. The second
 * argument is not used. The wait limit is timeoutMs once the interface level
 * is 110 or more, else 5 minutes. */
XPRN_API int32_t XPRN_StartPrint(PrinterLink *link, int32_t unused,
                                 uint32_t timeoutMs);
XPRN_API int32_t XPRN_EndPrint(PrinterLink *link, int32_t unused,
                               uint32_t timeoutMs);
/* One poll: 0 printing or unknown, 1 no status, 3 or 4 the job has ended. */
XPRN_API int32_t XPRN_CheckPrint(PrinterLink *link, int32_t attempts,
                                 uint32_t timeoutMs);

/* ---- Discovery ----------------------------------------------------------
 *
 * What a host can rely on when it searches:
 * - Searches at once. Any number of broadcast searches may run at the same
 *   time on one host, in separate processes (of any user) or on separate
 *   links of separate threads. They take turns at the listening port (UDP
 *   8611) through an abstract Unix socket of the network namespace; a
 *   search that finds the port taken sends its own request and is handed
 *   every answer the listening search collects, then listens itself once
 *   that one is done. Each search finds every printer that answers within
 *   its own time and returns within it. Searches of other programs are not
 *   coordinated: a program that holds port 8611 exclusively makes the
 *   broadcast search pass the interface over (it does not wait for it),
 *   and a holder of the turn that hands nothing on (a stopped process, or
 *   another program on the turn's name) leaves the waiting searches
 *   without answers until their own time is up, never longer.
 * - Time. A broadcast search returns within its budget (raised to at least
 *   1000 ms and at most 10000 ms per usable interface) plus a few
 *   milliseconds per interface, plus the time it takes to record what it
 *   found: one pass over the cache file per 1024 printers, after waiting
 *   at most 500 ms for the file's lock (per interface; a unicast scan, per
 *   printer it finds).
 * - What counts as an answer. Packets that are not answers (other hosts'
 *   own requests), datagrams that cannot hold the packet they announce,
 *   answers for addresses no printer can have (0.x.x.x, broadcast,
 *   multicast) and repeated answers of one printer are passed over; each
 *   printer is stored once per search.
 * - The cache file. Lines of 576 bytes, rewritten in place; memory stays
 *   flat whatever its size. The library adds no new entry once the file
 *   holds 65536 entries and never removes one, so a flood of made-up
 *   answers cannot grow it past about 37 MiB nor push out a printer's
 *   entry. A file locked by another program is waited for (500 ms per
 *   store) before the answers are left unrecorded; a search that could not
 *   record everything it found still succeeds, and XPRN_GetLastReason then
 *   gives XPRN_REASON_CACHE_FILE. A listing (method 3 or 4) reads the file
 *   once, in order.
 */

/* *count: methods 0, 1, 3, 4 add the number found; method 2 sets it. */
XPRN_API int32_t XPRN_SearchPrinters(PrinterAddress *array,
                                     const char *cachePath, int32_t capacity,
                                     int32_t *count, int32_t method,
                                     int32_t attempts, uint32_t timeoutMs);
XPRN_API int32_t XPRN_SearchPrintersEx(PrinterLink *link,
                                       PrinterAddress *array,
                                       const char *cachePath, int32_t capacity,
                                       int32_t *count, int32_t method,
                                       int32_t attempts, uint32_t timeoutMs);
/* ipText of at least 32 bytes receives the address of the printer whose
 * MAC text (aa-bb-cc-dd-ee-ff, either case) is given. */
XPRN_API int32_t XPRN_GetIPAddress(const char *cachePath, const char *macText,
                                   char *ipText, uint32_t ipTextSize,
                                   int32_t method, int32_t attempts,
                                   uint32_t timeoutMs);
XPRN_API int32_t XPRN_GetIPAddressEx(PrinterLink *link, const char *cachePath,
                                     const char *macText, char *ipText,
                                     uint32_t ipTextSize, int32_t method,
                                     int32_t attempts, uint32_t timeoutMs);

/*
 * Progress in percent (0..100) of the search running on link, for a
 * CancelCheck callback that shows a progress bar. Safe to call while the
 * search waits. 0 when *percent was written, 1 for a NULL argument.
 */
XPRN_API int32_t XPRN_GetSearchProgress(const PrinterLink *link,
                                        int32_t *percent);

/* ---- Version and failure reasons (since 1.1) ---------------------------- */

/*
 * The version of the library that is loaded, as text ("1.1.0"); each of
 * major, minor and patch that is not NULL receives its number. Compare with
 * WPLXNET_VERSION_* to learn whether a newer library than the header runs
 * under a program.
 */
XPRN_API const char *XPRN_GetVersion(int32_t *major, int32_t *minor,
                                     int32_t *patch);

/*
 * Why the last call on link that returned a failure failed: *reason gets
 * one of XPRN_REASON_*, and *statusWord (may be NULL) the printer's reply
 * status word for XPRN_REASON_REFUSED and XPRN_REASON_SESSION_MISMATCH, else
 * 0. A failure is a result of 1 (XPRN_FAILED, for XPRN_CheckPrint
 * XPRN_JOB_NO_STATUS); the further results 2, 3 and 4 are no failures. A
 * call that succeeds leaves both as they were, so read them right after the
 * failure. XPRN_Init, XPRN_Terminate, XPRN_GetSearchProgress and the calls
 * of this group never set them. The discovery calls that take a link (the
 * Ex forms) set the reason on every call: XPRN_REASON_NONE on success, or
 * XPRN_REASON_CACHE_FILE when they succeeded but could not record (or, for
 * the cache methods, read) the cache file. XPRN_SearchPrinters and
 * XPRN_GetIPAddress have no link to report on; use their Ex forms. Reasons
 * are kept per link, so links on separate threads do not mix. 0 when
 * written, 1 for a NULL link or reason.
 */
XPRN_API int32_t XPRN_GetLastReason(const PrinterLink *link, int32_t *reason,
                                    uint32_t *statusWord);

/* A short English text for a reason ("no reply within the time limit");
 * never NULL, also for a number that is not a reason. */
XPRN_API const char *XPRN_ReasonText(int32_t reason);

#ifdef __cplusplus
}
#endif

#endif /* WPLXNET_H */
