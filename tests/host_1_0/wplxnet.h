/* The public header of libwplxnet 1.0, as hosts built against it: kept
 * unchanged so that the install check can prove the current library serves
 * them. Not installed.
 */
/*
 * wplxnet.h: client library for network printers on local IPv4 networks.
 *
 * Rules of this interface:
 * - A PrinterLink is opaque. XPRN_Init creates one, XPRN_Terminate releases
 *   it. Everything else takes the link as its first argument and gives 1
 *   when it is missing.
 * - Results are plain signed 32-bit numbers: 0 success, 1 failure, with the
 *   few further values named at each function. No failure carries a message;
 *   the library writes no log, creates no thread and reads no environment.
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

/* Port kinds for XPRN_OpenEx. 0 is the default port 8611. */
#define XPRN_PORT_DEFAULT 0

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

/* ---- Lifecycle ---------------------------------------------------------- */

/* *handle must be NULL on entry; receives the new link. */
XPRN_API int32_t XPRN_Init(PrinterLink **handle);
/* length points to the int32_t 4 for options 0 and 2; not read for 1. */
XPRN_API int32_t XPRN_Config(PrinterLink *link, int32_t option, void *value,
                             const int32_t *length);
/* Stops every wait of the link for good; only XPRN_SessionEnd and
 * XPRN_SoftReset still run on it afterwards. */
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

/* UTF-8 texts of at most 63, 63 and 255 bytes. 0 started, 2 the printer
 * returned a job number without starting, 1 failure. */
XPRN_API int32_t XPRN_SessionStart(PrinterLink *link, const char *text1,
                                   const char *text2, const char *text3,
                                   int32_t attempts, uint32_t timeoutMs);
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
/* 0 all bytes taken, 2 the printer took *acceptedOut bytes only (send the
 * rest again), 1 failure. After XPRN_Abort a partial take also gives 0,
 * without the pause: compare *acceptedOut with length. */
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

/* ---- Discovery ---------------------------------------------------------- */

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

#ifdef __cplusplus
}
#endif

#endif /* WPLXNET_H */
