/* The public header used from plain C99 (and compiled as C++ as well): a
 * host's first steps, and every named constant of the interface. */
#include <wplxnet.h>
#include <stdio.h>
#include <string.h>

/* A cancel check that returns 0 lets the running call continue. */
static int keep_going(void) { return 0; }

/* Each named result with the number it stands for; the numbers are
 * permanent. */
static const struct {
  /* `value` comes from the header under test and `expected` is written out by hand, so renumbering
     a constant makes the two differ. Both are `long` to match the `%ld` that reports a mismatch. */
  const char *name;
  long value;
  long expected;
} names[] = {
    {"XPRN_OK", XPRN_OK, 0},
    {"XPRN_FAILED", XPRN_FAILED, 1},
    {"XPRN_SESSION_STARTED", XPRN_SESSION_STARTED, 0},
    {"XPRN_SESSION_NOT_STARTED", XPRN_SESSION_NOT_STARTED, 2},
    {"XPRN_DATAWRITE_ALL", XPRN_DATAWRITE_ALL, 0},
    {"XPRN_DATAWRITE_PARTIAL", XPRN_DATAWRITE_PARTIAL, 2},
    {"XPRN_JOB_RUNNING", XPRN_JOB_RUNNING, 0},
    {"XPRN_JOB_NO_STATUS", XPRN_JOB_NO_STATUS, 1},
    {"XPRN_JOB_ENDED", XPRN_JOB_ENDED, 3},
    {"XPRN_JOB_ENDED_STANDBY", XPRN_JOB_ENDED_STANDBY, 4},
    {"XPRN_COMMAND_TYPE_IVEC", XPRN_COMMAND_TYPE_IVEC, 0},
    {"XPRN_COMMAND_TYPE_OTHER", XPRN_COMMAND_TYPE_OTHER, 1},
    {"XPRN_API_LEVEL_DEFAULT", XPRN_API_LEVEL_DEFAULT, 0},
    {"XPRN_API_LEVEL_CALLER_LIMITS", XPRN_API_LEVEL_CALLER_LIMITS, 110},
    {"XPRN_PORT_DEFAULT", XPRN_PORT_DEFAULT, 0},
    {"XPRN_PORT_KIND_1", XPRN_PORT_KIND_1, 1},
    {"XPRN_PORT_KIND_2", XPRN_PORT_KIND_2, 2},
    {"XPRN_PORT_KIND_3", XPRN_PORT_KIND_3, 3},
    {"XPRN_SEARCH_BROADCAST", XPRN_SEARCH_BROADCAST, 0},
    {"XPRN_SEARCH_UNICAST", XPRN_SEARCH_UNICAST, 1},
    {"XPRN_SEARCH_COMBINED", XPRN_SEARCH_COMBINED, 2},
    {"XPRN_SEARCH_CACHE_LIST", XPRN_SEARCH_CACHE_LIST, 3},
    {"XPRN_SEARCH_CACHE_VERIFIED", XPRN_SEARCH_CACHE_VERIFIED, 4},
    {"XPRN_OPTION_API_LEVEL", XPRN_OPTION_API_LEVEL, 0},
    {"XPRN_OPTION_CANCEL_CHECK", XPRN_OPTION_CANCEL_CHECK, 1},
    {"XPRN_OPTION_CANCEL_INTERVAL", XPRN_OPTION_CANCEL_INTERVAL, 2},
    {"XPRN_REASON_NONE", XPRN_REASON_NONE, 0},
    {"XPRN_REASON_TIMEOUT", XPRN_REASON_TIMEOUT, 1},
    {"XPRN_REASON_REFUSED", XPRN_REASON_REFUSED, 2},
    {"XPRN_REASON_SESSION_MISMATCH", XPRN_REASON_SESSION_MISMATCH, 3},
    {"XPRN_REASON_REPLY_TOO_LARGE", XPRN_REASON_REPLY_TOO_LARGE, 4},
    {"XPRN_REASON_ABORTED", XPRN_REASON_ABORTED, 5},
    {"XPRN_REASON_CANCELLED", XPRN_REASON_CANCELLED, 6},
    {"XPRN_REASON_CONNECTION_REFUSED", XPRN_REASON_CONNECTION_REFUSED, 7},
    {"XPRN_REASON_CONNECTION_LOST", XPRN_REASON_CONNECTION_LOST, 8},
    {"XPRN_REASON_NO_MEMORY", XPRN_REASON_NO_MEMORY, 9},
    {"XPRN_REASON_BAD_ARGUMENT", XPRN_REASON_BAD_ARGUMENT, 10},
    {"XPRN_REASON_CACHE_FILE", XPRN_REASON_CACHE_FILE, 11},
    {"XPRN_REASON_BAD_REPLY", XPRN_REASON_BAD_REPLY, 12},
    {"XPRN_REASON_NOT_OPEN", XPRN_REASON_NOT_OPEN, 13},
    {"XPRN_REASON_SOCKET", XPRN_REASON_SOCKET, 14},
    {"XPRN_REASON_NO_PORT", XPRN_REASON_NO_PORT, 15},
    {"XPRN_REASON_UNSUPPORTED", XPRN_REASON_UNSUPPORTED, 16},
    {"XPRN_REASON_NOT_READY", XPRN_REASON_NOT_READY, 17},
    {"XPRN_REASON_NOT_FOUND", XPRN_REASON_NOT_FOUND, 18},
    {"XPRN_REASON_NO_INTERFACE", XPRN_REASON_NO_INTERFACE, 19},
};

/* Each failed check returns a number of its own, so the exit status tells which one it was; 0
   together with "ok" means that none failed. Order matters from `XPRN_Init` on: the reason of a
   fresh link is read before a refused option changes it, and `XPRN_Terminate` comes last because
   it takes the link away. */
int main(void) {
  PrinterLink *link = NULL;
  /* Size in bytes of the option values passed below; `level` and `interval` are both 32-bit. */
  int32_t four = 4;
  int32_t level = XPRN_API_LEVEL_CALLER_LIMITS;
  uint32_t interval = 50;
  int32_t percent = -1;
  /* The outputs start at values the checks do not accept, here -1 and for `word` 1, so a call that
     reports success without writing them is noticed. */
  int32_t major = -1, minor = -1, patch = -1, reason = -1;
  uint32_t word = 1;
  size_t i;
  char expected[32];
  const char *version;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (names[i].value != names[i].expected) {
      printf("%s is %ld\n", names[i].name, names[i].value);
      return 20;
    }
  }
  /* The version text and the numbers agree, in the header and at run
   * time, and the library loaded is the one built with this header. */
  snprintf(expected, sizeof expected, "%d.%d.%d", WPLXNET_VERSION_MAJOR,
           WPLXNET_VERSION_MINOR, WPLXNET_VERSION_PATCH);
  if (strcmp(expected, WPLXNET_VERSION) != 0) return 21;
  /* Major sits above bit 16, minor in bits 8 to 15 and patch in the low byte: 1.2.3 would be
     0x010203. Numbers packed this way can be compared as integers as long as minor and patch stay
     below 256. */
  if (WPLXNET_VERSION_NUMBER != ((WPLXNET_VERSION_MAJOR << 16) |
                                 (WPLXNET_VERSION_MINOR << 8) |
                                 WPLXNET_VERSION_PATCH))
    return 22;
  version = XPRN_GetVersion(&major, &minor, &patch);
  if (version == NULL || strcmp(version, WPLXNET_VERSION) != 0) return 23;
  if (major != WPLXNET_VERSION_MAJOR || minor != WPLXNET_VERSION_MINOR ||
      patch != WPLXNET_VERSION_PATCH)
    return 24;
  /* The three outputs are optional, and the pointers themselves are compared: the text has one
     fixed address, so a caller has nothing to free. */
  if (XPRN_GetVersion(NULL, NULL, NULL) != version) return 25;
  /* Every reason has a text of its own; unknown numbers have one too. */
  for (i = XPRN_REASON_NONE; i <= XPRN_REASON_NO_INTERFACE; ++i) {
    const char *text = XPRN_ReasonText((int32_t)i);
    if (text == NULL || text[0] == '\0') return 26;
    /* Compares with the text of the number before. `i > 0` keeps the first pass from asking for
       -1, and `text` is read after a second call, so a returned text has to stay valid across
       calls. */
    if (i > 0 && strcmp(text, XPRN_ReasonText((int32_t)i - 1)) == 0) return 27;
  }
  if (XPRN_ReasonText(-1) == NULL || XPRN_ReasonText(1000) == NULL) return 28;

  if (XPRN_Init(&link) != 0 || link == NULL) return 1;
  if (XPRN_GetLastReason(link, &reason, &word) != 0) return 29;
  if (reason != XPRN_REASON_NONE || word != 0) return 30;
  /* A null link is refused with 1, not a crash; the null passed for the word shows that this
     output may be left out, as the later call on a real link does too. */
  if (XPRN_GetLastReason(NULL, &reason, NULL) != 1) return 31;
  if (XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four) != 0) return 2;
  /* The function pointer travels as `void *`, a conversion that POSIX systems support although
     plain C99 does not define it. No size is needed for this option. */
  if (XPRN_Config(link, XPRN_OPTION_CANCEL_CHECK, (void *)keep_going, NULL) != 0) return 3;
  if (XPRN_Config(link, XPRN_OPTION_CANCEL_INTERVAL, &interval, &four) != 0) return 4;
  /* A refused option is a bad argument, and the reason says so. */
  if (XPRN_Config(link, 9, &level, &four) != XPRN_FAILED) return 32;
  /* The reason query itself must succeed and still report the refusal that came before it. */
  if (XPRN_GetLastReason(link, &reason, NULL) != 0 ||
      reason != XPRN_REASON_BAD_ARGUMENT)
    return 33;
  if (XPRN_GetSearchProgress(link, &percent) != 0 || percent != 0) return 5;
  /* Six bytes of MAC and four of IPv4 without padding; hosts pass arrays of this type, so its size
     is part of the binary interface. */
  if (sizeof(PrinterAddress) != 10) return 6;
  if (XPRN_Abort(link) != 0) return 7;
  /* Takes the address of the pointer so that it can set the caller's copy to null, which keeps the
     ended link from being used again through it. */
  if (XPRN_Terminate(&link) != 0 || link != NULL) return 8;
  puts("ok");
  return 0;
}
