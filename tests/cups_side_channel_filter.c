/* A CUPS filter for the backend's side channel test: asks the backend for
 * the device ID with libcups, writes "DEVICE-ID <status> <id>" as the first
 * line of the job, then the job itself (the file argument or stdin). */
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char id[1024];
  int length = (int)sizeof(id) - 1;
  cups_sc_status_t status = cupsSideChannelDoRequest(CUPS_SC_CMD_GET_DEVICE_ID, id, &length, 30.0);
  if (status != CUPS_SC_STATUS_OK || length < 0) length = 0;
  id[length] = '\0';
  printf("DEVICE-ID %d %s\n", (int)status, id);
  fflush(stdout);
  int in = argc > 6 ? open(argv[6], O_RDONLY) : 0;
  if (in < 0) return 1;
  char buffer[4096];
  ssize_t n;
  while ((n = read(in, buffer, sizeof(buffer))) > 0) {
    if (write(1, buffer, (size_t)n) != n) return 1;
  }
  return n < 0 ? 1 : 0;
}
