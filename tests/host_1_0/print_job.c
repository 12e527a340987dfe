/* The example as hosts built it against the 1.0 header (this folder holds
 * that header, unchanged): the install check builds it so and runs it on
 * the current library, which must serve it unchanged.
 *
 * print_job: a typical print job through libwplxnet, in plain C.
 *
 *   print_job HOST FILE
 *
 * Opens a link to the printer at HOST (dotted IPv4), starts a session,
 * waits until the printer is ready, sends FILE in pieces (sending again
 * what the printer did not take), waits for the end of the job, ends the
 * session. Exit code 0 when the job went through.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wplxnet.h>

enum { kAttempts = 3, kPieceSize = 64 * 1024 };
static const uint32_t kTimeoutMs = 3000;       /* each request */
static const uint32_t kWaitReadyMs = 60000;    /* until the printer is ready */
static const uint32_t kWaitEndMs = 300000;     /* until the job has ended */

/* Interface level 110: the wait limits given below are the ones used. It
 * is declared again after every XPRN_Close. */
static int declare_level(PrinterLink *link) {
  int32_t level = 110;
  int32_t four = 4;
  return XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four);
}

/* Sends all of data; the printer may take part of a piece (result 2). */
static int send_all(PrinterLink *link, const unsigned char *data, size_t length) {
  int idle = 0; /* answers in a row that took nothing, 40 ms apart */
  while (length > 0) {
    uint32_t accepted = 0;
    int32_t result = XPRN_DataWrite(link, data, (int32_t)length, &accepted, kAttempts,
                                    kTimeoutMs);
    if (result != 0 && result != 2) return 1;
    if (accepted > length) return 1;
    idle = accepted == 0 ? idle + 1 : 0;
    if (idle > 750) return 1; /* about 30 s without progress */
    data += accepted;
    length -= accepted;
  }
  return 0;
}

static int print_file(PrinterLink *link, FILE *file, unsigned long long *sent) {
  static unsigned char piece[kPieceSize];
  size_t got;
  int failed = 0;

  if (XPRN_SessionStart(link, "example", "print_job", "print_job.c", kAttempts, kTimeoutMs) != 0) {
    fprintf(stderr, "print_job: the printer did not start a session\n");
    return 1;
  }
  if (XPRN_StartPrint(link, 0, kWaitReadyMs) != 0) {
    fprintf(stderr, "print_job: the printer did not become ready\n");
    failed = 1;
  }
  while (!failed && (got = fread(piece, 1, sizeof piece, file)) > 0) {
    if (send_all(link, piece, got) != 0) {
      fprintf(stderr, "print_job: sending failed after %llu bytes\n", *sent);
      failed = 1;
    }
    *sent += got;
  }
  if (!failed && ferror(file)) {
    fprintf(stderr, "print_job: cannot read the file\n");
    failed = 1;
  }
  if (!failed && XPRN_EndPrint(link, 0, kWaitEndMs) != 0) {
    fprintf(stderr, "print_job: the printer did not report the end of the job\n");
    failed = 1;
  }
  /* Always end a started session, also after a failure. */
  if (XPRN_SessionEnd(link, kAttempts, kTimeoutMs) != 0) {
    fprintf(stderr, "print_job: the printer did not confirm the session end\n");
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
  if (XPRN_Open(link, argv[1]) != 0) {
    fprintf(stderr, "print_job: cannot open a link to %s\n", argv[1]);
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
