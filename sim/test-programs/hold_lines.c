/*
 * A library preloaded behind the simulator into a standard tool (gpioinfo,
 * gpioget, ...), so that the tool runs next to requests of another user of
 * the same board, in the same process and so the same simulated world.
 *
 * KAVRA_TEST_HOLD="CHIP:OFFSET:FLAGS:CONSUMER[:DEFAULT];..." requests each
 * line (GPIO character device v1) before the tool's main() and holds it to
 * the end; FLAGS is a number (GPIOHANDLE_REQUEST_*). A request
 * "v2:CHIP:OFFSET:FLAGS:CONSUMER[:DEBOUNCE]" makes it with the v2 ABI
 * (FLAGS: GPIO_V2_LINE_FLAG_*, DEBOUNCE a period in microseconds). A
 * process without the simulator (the launcher) is left alone.
 * KAVRA_TEST_LINE_BUFFERED=1 makes the tool's standard output line-buffered
 * (a test reads it line by line through a pipe).
 * KAVRA_TEST_REPORT="RADIO;..." prints, when the tool exits, one JSON line a
 * radio to standard error: {"radio": "0.0", "ce": true | false}, the chip's
 * CE input as the simulator's control interface reads it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "../include/kavra_sim.h"

static void fail(const char* chip, const char* line) {
  fprintf(stderr, "hold_lines: request %s:%s failed: %s\n", chip, line, strerror(errno));
  _exit(3);
}

static void hold_v2(char** fields, int n) {
  char path[64];
  snprintf(path, sizeof path, "/dev/gpiochip%s", fields[0]);
  int chip = open(path, O_RDWR | O_CLOEXEC);
  struct gpio_v2_line_request req;
  memset(&req, 0, sizeof req);
  req.offsets[0] = (unsigned)strtoul(fields[1], NULL, 10);
  req.num_lines = 1;
  req.config.flags = strtoull(fields[2], NULL, 0);
  if (n > 3) strncpy(req.consumer, fields[3], sizeof req.consumer - 1);
  if (n > 4) {
    req.config.num_attrs = 1;
    req.config.attrs[0].mask = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
    req.config.attrs[0].attr.debounce_period_us = (unsigned)strtoul(fields[4], NULL, 10);
  }
  if (chip < 0 || ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) != 0) fail(fields[0], fields[1]);
  close(chip);  // the request holds the line
}

static void hold(char* request) {
  char* fields[6] = {0};
  int n = 0;
  for (char *save = NULL, *f = strtok_r(request, ":", &save); f != NULL && n < 6;
       f = strtok_r(NULL, ":", &save)) {
    fields[n++] = f;
  }
  if (n > 3 && strcmp(fields[0], "v2") == 0) {
    hold_v2(fields + 1, n - 1);
    return;
  }
  if (n < 3) {
    fprintf(stderr, "hold_lines: bad request %s\n", request);
    _exit(3);
  }
  char path[64];
  snprintf(path, sizeof path, "/dev/gpiochip%s", fields[0]);
  int chip = open(path, O_RDWR | O_CLOEXEC);
  struct gpiohandle_request req;
  memset(&req, 0, sizeof req);
  req.lineoffsets[0] = (unsigned)strtoul(fields[1], NULL, 10);
  req.lines = 1;
  req.flags = (unsigned)strtoul(fields[2], NULL, 0);
  if (n > 3) strncpy(req.consumer_label, fields[3], sizeof req.consumer_label - 1);
  if (n > 4) req.default_values[0] = (unsigned char)strtoul(fields[4], NULL, 10);
  if (chip < 0 || ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) != 0) fail(fields[0], fields[1]);
  close(chip);  // the handle holds the line
}

static void report(void) {
  const char* radios = getenv("KAVRA_TEST_REPORT");
  kavra_sim_api_fn get = (kavra_sim_api_fn)dlsym(RTLD_DEFAULT, "kavra_sim_api");
  const struct kavra_sim_api_v1* sim = get ? get(KAVRA_SIM_API_VERSION) : NULL;
  if (radios == NULL || sim == NULL) return;
  char* copy = strdup(radios);
  for (char *save = NULL, *r = strtok_r(copy, ";", &save); r != NULL;
       r = strtok_r(NULL, ";", &save)) {
    struct kavra_sim_radio_state s;
    if (sim->radio_state(r, &s) == 0) {
      fprintf(stderr, "{\"radio\":\"%s\",\"ce\":%s}\n", r, s.ce ? "true" : "false");
    }
  }
  free(copy);
}

__attribute__((constructor)) static void hold_lines(void) {
  /* The launcher runs with it too, without the simulator. */
  if (dlsym(RTLD_DEFAULT, "kavra_sim_api") == NULL) return;
  const char* buffered = getenv("KAVRA_TEST_LINE_BUFFERED");
  if (buffered != NULL && strcmp(buffered, "1") == 0) setvbuf(stdout, NULL, _IOLBF, 0);
  const char* request = getenv("KAVRA_TEST_HOLD");
  if (request != NULL) {
    char* copy = strdup(request);
    for (char *save = NULL, *s = strtok_r(copy, ";", &save); s != NULL;
         s = strtok_r(NULL, ";", &save)) {
      hold(s);
    }
    free(copy);
  }
}

/* The report is registered when main() starts: exit() runs it before the
 * handler the C library registers after the libraries' constructors, the
 * one that finalizes the libraries (the simulator's world with them). */
typedef int (*main_fn)(int, char**, char**);
static main_fn real_main;

static int main_with_report(int argc, char** argv, char** envp) {
  atexit(report);
  return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void),
                          void*);
  start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return real(main_with_report, argc, argv, init, fini, rtld_fini, stack_end);
}
