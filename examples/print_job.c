/*
 * print_job: a typical print job through libwplxnet, in plain C.
 *
 *   print_job HOST FILE
 *
 * Opens a link to the printer at HOST (dotted IPv4), starts a session,
 * waits until the printer is ready, sends FILE in pieces (sending again
 * what the printer did not take), waits for the end of the job, ends the
 * session. Exit code 0 when the job went through; otherwise a message says
 * which step failed and why, from the link's failure reason, without asking
 * the printer again.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wplxnet.h>

enum { kAttempts = 3, kPieceSize = 64 * 1024 };
static const uint32_t kTimeoutMs = 3000;       /* each request */
static const uint32_t kWaitReadyMs = 60000;    /* until the printer is ready */
static const uint32_t kWaitEndMs = 300000;     /* until the job has ended */

/* Why the last call on link failed, after what the program was doing. */
static void report(PrinterLink *link, const char *what) {
  int32_t reason = XPRN_REASON_NONE;
  uint32_t word = 0;
  XPRN_GetLastReason(link, &reason, &word);
  if (reason == XPRN_REASON_REFUSED || reason == XPRN_REASON_SESSION_MISMATCH)
    fprintf(stderr, "print_job: %s: %s (status 0x%04x)\n", what,
            XPRN_ReasonText(reason), (unsigned)word);
  else
    fprintf(stderr, "print_job: %s: %s\n", what, XPRN_ReasonText(reason));
}

/* Interface level 110: the wait limits given below are the ones used. It
 * is declared again after every XPRN_Close. */
static int declare_level(PrinterLink *link) {
  int32_t level = XPRN_API_LEVEL_CALLER_LIMITS;
  int32_t four = 4;
  return XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four);
}

/* Sends all of data; the printer may take part of a piece. */
static int send_all(PrinterLink *link, const unsigned char *data, size_t length) {
  int idle = 0; /* answers in a row that took nothing, 40 ms apart */
  while (length > 0) {
    uint32_t accepted = 0;
    int32_t result = XPRN_DataWrite(link, data, (int32_t)length, &accepted, kAttempts,
                                    kTimeoutMs);
    if (result != XPRN_DATAWRITE_ALL && result != XPRN_DATAWRITE_PARTIAL) {
      report(link, "sending failed");
      return 1;
    }
    if (accepted > length) return 1;
    idle = accepted == 0 ? idle + 1 : 0;
    if (idle > 750) { /* about 30 s without progress */
      fprintf(stderr, "print_job: the printer takes no data\n");
      return 1;
    }
    data += accepted;
    length -= accepted;
  }
  return 0;
}

static int print_file(PrinterLink *link, FILE *file, unsigned long long *sent) {
  static unsigned char piece[kPieceSize];
  size_t got;
  int failed = 0;

  int32_t started = XPRN_SessionStart(link, "example", "print_job", "print_job.c",
                                      kAttempts, kTimeoutMs);
  if (started == XPRN_SESSION_NOT_STARTED) {
    fprintf(stderr, "print_job: the printer gave a job number but started no session\n");
    return 1;
  }
  if (started != XPRN_SESSION_STARTED) {
    report(link, "no session");
    return 1;
  }
  if (XPRN_StartPrint(link, 0, kWaitReadyMs) != XPRN_OK) {
    report(link, "the printer is not ready");
    failed = 1;
  }
  while (!failed && (got = fread(piece, 1, sizeof piece, file)) > 0) {
    if (send_all(link, piece, got) != 0) {
      fprintf(stderr, "print_job: stopped after %llu bytes\n", *sent);
      failed = 1;
    }
    *sent += got;
  }
  if (!failed && ferror(file)) {
    fprintf(stderr, "print_job: cannot read the file\n");
    failed = 1;
  }
  if (!failed && XPRN_EndPrint(link, 0, kWaitEndMs) != XPRN_OK) {
    report(link, "no end of the job");
    failed = 1;
  }
  /* Always end a started session, also after a failure. */
  if (XPRN_SessionEnd(link, kAttempts, kTimeoutMs) != XPRN_OK) {
    report(link, "the session end was not confirmed");
    failed = 1;
  }
  return failed;
}

int main(int argc, char **argv) {
  PrinterLink *link = NULL;
  FILE *file;
  unsigned long long sent = 0;
  int failed;

  if (argc != 3) {
    fprintf(stderr, "usage: print_job HOST FILE\n");
    return 2;
  }
  file = fopen(argv[2], "rb");
  if (file == NULL) {
    perror(argv[2]);
    return 2;
  }
  if (XPRN_Init(&link) != 0) {
    fclose(file);
    return 1;
  }
  if (XPRN_Open(link, argv[1]) != XPRN_OK) {
    report(link, "cannot open a link");
    failed = 1;
  } else {
    declare_level(link);
    failed = print_file(link, file, &sent);
    XPRN_Close(link);
  }
  XPRN_Terminate(&link);
  fclose(file);
  if (!failed) printf("sent %llu bytes to %s\n", sent, argv[1]);
  return failed;
}
