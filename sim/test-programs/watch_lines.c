/*
 * watch_lines CHIP COUNT OFFSET...: watches the lines of /dev/gpiochipCHIP
 * (GPIO_GET_LINEINFO_WATCH_IOCTL), says "ready" once they are watched, then
 * prints each of the next COUNT changes as a JSON line:
 * {"event": 1 | 2 | 3, "offset": N, "consumer": "...", "flags": F}
 * (GPIOLINE_CHANGED_REQUESTED, _RELEASED, _CONFIG; the line information
 * after the change). Exits 1 when a request fails.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: watch_lines CHIP COUNT OFFSET...\n");
    return 2;
  }
  char path[64];
  snprintf(path, sizeof path, "/dev/gpiochip%s", argv[1]);
  const int chip = open(path, O_RDWR | O_CLOEXEC);
  if (chip < 0) {
    perror(path);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    struct gpioline_info info;
    memset(&info, 0, sizeof info);
    info.line_offset = (unsigned)strtoul(argv[i], NULL, 10);
    if (ioctl(chip, GPIO_GET_LINEINFO_WATCH_IOCTL, &info) != 0) {
      perror("GPIO_GET_LINEINFO_WATCH_IOCTL");
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  const long count = strtol(argv[2], NULL, 10);
  for (long n = 0; n < count; ++n) {
    struct gpioline_info_changed change;
    if (read(chip, &change, sizeof change) != (ssize_t)sizeof change) {
      perror("read");
      return 1;
    }
    printf("{\"event\": %u, \"offset\": %u, \"consumer\": \"%s\", \"flags\": %u}\n",
           change.event_type, change.info.line_offset, change.info.consumer, change.info.flags);
    fflush(stdout);
  }
  return 0;
}
