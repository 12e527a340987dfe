/* The public header used from plain C99: a host's first steps. */
#include <wplxnet.h>
#include <stdio.h>

static int keep_going(void) { return 0; }

int main(void) {
  PrinterLink *link = NULL;
  int32_t four = 4;
  int32_t level = 110;
  uint32_t interval = 50;
  int32_t percent = -1;
  if (XPRN_Init(&link) != 0 || link == NULL) return 1;
  if (XPRN_Config(link, XPRN_OPTION_API_LEVEL, &level, &four) != 0) return 2;
  if (XPRN_Config(link, XPRN_OPTION_CANCEL_CHECK, (void *)keep_going, NULL) != 0) return 3;
  if (XPRN_Config(link, XPRN_OPTION_CANCEL_INTERVAL, &interval, &four) != 0) return 4;
  if (XPRN_GetSearchProgress(link, &percent) != 0 || percent != 0) return 5;
  if (sizeof(PrinterAddress) != 10) return 6;
  if (XPRN_Abort(link) != 0) return 7;
  if (XPRN_Terminate(&link) != 0 || link != NULL) return 8;
  puts("ok");
  return 0;
}
