/*
 * Drives the simulator's devices through the kernel interfaces only (no
 * module): the GPIO character device (v1) and spidev. It prints one JSON
 * object a line, {"case": NAME, "ret": R, "errno": "EXXX" | null, ...}, for
 * the test to compare with what the kernel and the chip would do. Faults
 * and topologies are set, and the simulator's view is read back, through its
 * control interface (sim/include/kavra_sim.h), looked up in the running
 * process; its answers are printed as {"case": NAME, "answer": {"ok": true,
 * "result": ...}} in the shapes of the JavaScript control API.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "../include/kavra_sim.h"

/* Exercises a simulated GPIO chip and SPI radios one case at a time: a scenario opens its own
   descriptors, issues raw ioctls and prints what came back. Results take two routes, `report` for
   the return value and errno of a kernel call, and the `answer_` helpers for state read through
   `sim`, which `main` fills in before any scenario runs. The scenarios share one simulator, so
   those that load another topology end with `reset(NULL)`, and `faults` clears what it injected
   before returning. Their order in `main` therefore matters to cases that expect a fresh chip. */
enum {
  R_REGISTER = 0x00,
  W_REGISTER = 0x20,
  ACTIVATE = 0x50,
  R_RX_PAYLOAD = 0x61,
  W_TX_PAYLOAD = 0xA0,
  FLUSH_TX = 0xE1,
  NOP = 0xFF,
  ACTIVATE_KEY = 0x73,
  REG_STATUS = 0x07,
  REG_FIFO_STATUS = 0x17,
  REG_FEATURE = 0x1D,
};

/* Stays null until `main` has looked it up. `need` also reads the refusal text through it, so no
   helper that uses it may run earlier. */
static const struct kavra_sim_api_v1* sim;

/* Ends the program when the simulator refuses a call. */
static void need(int status, const char* what) {
  if (status != 0) {
    fprintf(stderr, "%s refused: %s\n", what, sim->error());
    exit(1);
  }
}

/* Leaves two braces open for `answer_end` to close; the caller prints exactly one JSON value in
   between. "ok" can be a constant because a refused call ends the program in `need`. */
static void answer_begin(const char* name) {
  printf("{\"case\":\"%s\",\"answer\":{\"ok\":true,\"result\":", name);
}

static void answer_end(void) { printf("}}\n"); }

static void print_hex(const uint8_t* b, size_t n) {
  putchar('"');
  for (size_t i = 0; i < n; ++i) printf("%02x", b[i]);
  putchar('"');
}

/* Used in pairs around a step, so that the difference between two answers is the simulated time
   the step took. */
static void answer_now(const char* name) {
  answer_begin(name);
  printf("%llu", (unsigned long long)sim->now());
  answer_end();
}

static void answer_radio_state(const char* name, const char* radio) {
  struct kavra_sim_radio_state s;
  /* Asked before the line is begun, so a refusal leaves no half-printed JSON on standard output. */
  need(sim->radio_state(radio, &s), "radio_state");
  answer_begin(name);
  printf("{\"ce\":%s,\"mode\":\"%s\",\"carrier\":%s,\"variant\":\"%s\"}", s.ce ? "true" : "false",
         s.mode, s.carrier ? "true" : "false", s.variant == KAVRA_SIM_PLUS ? "plus" : "older");
  answer_end();
}

/* Visitors print the records of a list as a JSON array; *first starts it. */
static void separate(void* first) {
  if (!*(int*)first) putchar(',');
  *(int*)first = 0;
}

static void print_log_entry(void* first, const struct kavra_sim_log_entry* e) {
  /* Indexed directly by the entry's kind, so the order must match the enum in the control header;
     a kind added there needs its name here. */
  static const char* const kinds[] = {"spi",  "spi-config", "ce",    "sleep",
                                      "gpio", "open",       "close", "opendir"};
  separate(first);
  printf("{\"t\":%llu,\"kind\":\"%s\"", (unsigned long long)e->t, kinds[e->kind]);
  /* Only SPI messages print a device and bytes; the other kinds get just time, kind and outcome. */
  if (e->kind == KAVRA_SIM_LOG_SPI) {
    printf(",\"device\":\"%s\",\"tx\":", e->device);
    print_hex(e->tx, e->tx_length);
    printf(",\"rx\":");
    print_hex(e->rx, e->rx_length);
  }
  printf(",\"ok\":%s}", e->ok ? "true" : "false");
}

static void print_fifo_entry(void* first, const struct kavra_sim_fifo_entry* e) {
  separate(first);
  printf("{\"payload\":");
  print_hex(e->payload, e->length);
  printf(",\"pipe\":%d,\"noAck\":%s,\"ackPayload\":%s}", e->pipe, e->no_ack ? "true" : "false",
         e->ack_payload ? "true" : "false");
}

static void answer_log(const char* name) {
  int first = 1;
  answer_begin(name);
  putchar('[');
  /* `first` travels through the simulator as the visitor's context pointer, which keeps the comma
     state between records. With no records the result is an empty array. */
  need(sim->log(print_log_entry, &first), "log");
  putchar(']');
  answer_end();
}

static void answer_fifo(const char* name, int transmit_side) {
  int first = 1;
  answer_begin(name);
  putchar('[');
  /* Both queues are read from radio 0.0 only; a non-zero `transmit_side` picks the transmit queue. */
  need(transmit_side ? sim->tx_fifo("0.0", print_fifo_entry, &first)
                     : sim->rx_fifo("0.0", print_fifo_entry, &first),
       "fifo");
  putchar(']');
  answer_end();
}

/* A fault of `kind` with every argument not given. */
static struct kavra_sim_fault fault(enum kavra_sim_fault_kind kind) {
  struct kavra_sim_fault f;
  memset(&f, 0, sizeof f);
  f.kind = kind;
  /* Zero is a real chip, line and call number, so zeroed memory cannot stand for "not given" in
     these four. The device pointer stays null from the `memset`. */
  f.chip = f.line = f.nth = f.count = KAVRA_SIM_UNSET;
  return f;
}

static void inject(struct kavra_sim_fault f) { need(sim->inject(&f), "inject"); }

/* Returns NULL for 0, which `report` turns into a bare JSON null. A code not listed here comes out
   as OTHER, so a case that must tell a new errno apart needs an entry. */
static const char* errno_name(int e) {
  switch (e) {
    case 0:
      return NULL;
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case EIO:
      return "EIO";
    case EBADF:
      return "EBADF";
    case EACCES:
      return "EACCES";
    case EBUSY:
      return "EBUSY";
    case ENODEV:
      return "ENODEV";
    case ENOTDIR:
      return "ENOTDIR";
    case EINVAL:
      return "EINVAL";
    case ENOTTY:
      return "ENOTTY";
    case EMSGSIZE:
      return "EMSGSIZE";
    case EFAULT:
      return "EFAULT";
    default:
      return "OTHER";
  }
}

/* Prints a result line; `extra` is more JSON members (without braces) or NULL. */
static void report(const char* name, int ret, int err, const char* extra) {
  /* errno means something only after a failure; a successful call may leave an old code there, so
     it is ignored unless `ret` is negative. */
  const char* e = ret < 0 ? errno_name(err) : NULL;
  /* The quotes are separate arguments so that null is printed without them: -1 with EBUSY gives
     "ret":-1,"errno":"EBUSY", while 0 gives "ret":0,"errno":null. */
  printf("{\"case\":\"%s\",\"ret\":%d,\"errno\":%s%s%s%s%s}\n", name, ret, e ? "\"" : "",
         e ? e : "null", e ? "\"" : "", extra ? "," : "", extra ? extra : "");
}

/* The call runs before errno is read (argument order is unspecified in C). */
#define CHECK(name, expr)           \
  do {                              \
    int ret_ = (expr);              \
    int err_ = errno;               \
    report(name, ret_, err_, NULL); \
  } while (0)

static int gpio_open(int chip) {
  char path[64];
  snprintf(path, sizeof path, "/dev/gpiochip%d", chip);
  return open(path, O_RDONLY | O_CLOEXEC);
}

static int spi_open(const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/dev/spidev%s", name);
  return open(path, O_RDWR | O_CLOEXEC);
}

/* Asks for a single line and returns its handle, which the caller closes, or the negative ioctl
   result with errno set. The handle comes back in the request structure, since the ioctl itself
   returns 0 on success. */
static int request_line(int chip_fd, unsigned offset, unsigned flags, int value,
                        const char* label) {
  struct gpiohandle_request req;
  memset(&req, 0, sizeof req);
  req.lineoffsets[0] = offset;
  req.flags = flags;
  req.default_values[0] = (unsigned char)value;
  req.lines = 1;
  /* Copies at most one byte less than the field, which was zeroed above, so a long label is cut
     but still terminated. */
  strncpy(req.consumer_label, label, sizeof req.consumer_label - 1);
  int r = ioctl(chip_fd, GPIO_GET_LINEHANDLE_IOCTL, &req);
  return r < 0 ? r : req.fd;
}

static void report_line_info(const char* name, int chip_fd, unsigned offset) {
  struct gpioline_info info;
  memset(&info, 0, sizeof info);
  info.line_offset = offset;
  int r = ioctl(chip_fd, GPIO_GET_LINEINFO_IOCTL, &info);
  /* Saved before `snprintf`, which may change errno. */
  int err = errno;
  char extra[160];
  snprintf(extra, sizeof extra, "\"flags\":%u,\"name\":\"%s\",\"consumer\":\"%s\"", info.flags,
           info.name, info.consumer);
  report(name, r, err, r < 0 ? NULL : extra);
}

static int set_value(int handle, int value) {
  struct gpiohandle_data data;
  memset(&data, 0, sizeof data);
  data.values[0] = (unsigned char)value;
  return ioctl(handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data);
}

/* Full duplex in place: the bytes received overwrite the bytes sent, so a caller that needs its
   command again must keep a copy. On success spidev returns the number of bytes moved, not 0. */
static int transfer(int fd, uint8_t* buf, size_t len) {
  struct spi_ioc_transfer x;
  memset(&x, 0, sizeof x);
  x.tx_buf = (uintptr_t)buf;
  x.rx_buf = (uintptr_t)buf;
  x.len = (uint32_t)len;
  return ioctl(fd, SPI_IOC_MESSAGE(1), &x);
}

/* `out` needs 2 * n + 1 bytes, the last one for the terminator. */
static void hex(char* out, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) sprintf(out + 2 * i, "%02x", b[i]);
  out[2 * n] = '\0';
}

/* One command and its data bytes; prints the bytes received. */
static void command(const char* name, int fd, const uint8_t* tx, size_t len) {
  /* Limits a command to 40 bytes. Those become 80 hex digits and a terminator, which fit the 90
     bytes of `h`. */
  uint8_t buf[40];
  /* Works on a copy so that callers can send the same array several times, as `fifo_limits` does
     with its status read. */
  memcpy(buf, tx, len);
  int r = transfer(fd, buf, len);
  int err = errno;
  char extra[128];
  char h[90];
  hex(h, buf, len);
  snprintf(extra, sizeof extra, "\"rx\":\"%s\"", h);
  report(name, r, err, r < 0 ? NULL : extra);
}

/* The first byte received is the chip's status, so the register value is in the second. */
static uint8_t read_reg(int fd, uint8_t addr) {
  uint8_t buf[2] = {(uint8_t)(R_REGISTER | addr), 0};
  transfer(fd, buf, 2);
  return buf[1];
}

/* The address is merged into the command byte: FEATURE, 0x1D, is written with 0x3D. */
static void write_reg(int fd, uint8_t addr, uint8_t value) {
  uint8_t buf[2] = {(uint8_t)(W_REGISTER | addr), value};
  transfer(fd, buf, 2);
}

static void activate(int fd) {
  uint8_t buf[2] = {ACTIVATE, ACTIVATE_KEY};
  transfer(fd, buf, 2);
}

/* ---- scenarios ---- */

static void listing(const char* name) {
  DIR* d = opendir("/dev");
  int err = errno;
  if (d == NULL) {
    report(name, -1, err, NULL);
    return;
  }
  char extra[1024] = "\"names\":[";
  int first = 1;
  struct dirent* e;
  int saw_null = 0;
  while ((e = readdir(d)) != NULL) {
    /* Looked for before the filter below, which would skip it. Finding it shows that the real
       entries of /dev are listed beside the simulated ones. */
    if (strcmp(e->d_name, "null") == 0) saw_null = 1;
    /* Only device names of the two simulated kinds are kept, in the order `readdir` gives them,
       which is not sorted. */
    if (strncmp(e->d_name, "gpiochip", 8) != 0 && strncmp(e->d_name, "spidev", 6) != 0) continue;
    if (strlen(extra) + strlen(e->d_name) + 8 >= sizeof extra) break;
    strcat(extra, first ? "\"" : ",\"");
    strcat(extra, e->d_name);
    strcat(extra, "\"");
    first = 0;
  }
  closedir(d);
  char tail[32];
  snprintf(tail, sizeof tail, "],\"realEntries\":%s", saw_null ? "true" : "false");
  strcat(extra, tail);
  report(name, 0, 0, extra);
}

static void chip_info(void) {
  int fd = gpio_open(0);
  struct gpiochip_info info;
  memset(&info, 0, sizeof info);
  int r = ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
  int err = errno;
  char extra[160];
  snprintf(extra, sizeof extra, "\"name\":\"%s\",\"label\":\"%s\",\"lines\":%u", info.name,
           info.label, info.lines);
  report("chipinfo", r, err, extra);
  close(fd);
  /* Cleared so that a code reported for chip 5 comes from that open and not from an earlier call. */
  errno = 0;
  fd = gpio_open(5);
  CHECK("open-missing-chip", fd);
}

static void line_requests(void) {
  int chip = gpio_open(0);
  report_line_info("lineinfo-free", chip, 22);
  int h = request_line(chip, 22, GPIOHANDLE_REQUEST_OUTPUT, 1, "ctest");
  /* A descriptor number can differ between runs, so success is printed as 0. The requests meant to
     fail are printed as they are. */
  CHECK("request", h < 0 ? h : 0);
  report_line_info("lineinfo-held", chip, 22);
  answer_radio_state("ce-after-request", "0.0");
  int again = request_line(chip, 22, GPIOHANDLE_REQUEST_OUTPUT, 0, "other");
  CHECK("request-twice", again);
  int beyond = request_line(chip, 58, GPIOHANDLE_REQUEST_OUTPUT, 0, "x");
  CHECK("request-beyond", beyond);
  report_line_info("lineinfo-beyond", chip, 58);
  int both = request_line(chip, 23, GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_INPUT, 0, "x");
  CHECK("request-in-and-out", both);
  struct gpiohandle_request none;
  /* A zeroed request names no lines at all. */
  memset(&none, 0, sizeof none);
  int r = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &none);
  CHECK("request-no-lines", r);
  /* The same handle is first refused a write as an input, then given a contradictory
     configuration, then made an output and written again. The last write shows whether the handle
     still works after the refusals. */
  int input = request_line(chip, 23, GPIOHANDLE_REQUEST_INPUT, 0, "in");
  CHECK("set-on-input", set_value(input, 1));
  struct gpiohandle_config config;
  memset(&config, 0, sizeof config);
  config.flags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT;
  CHECK("set-config-bad", ioctl(input, GPIOHANDLE_SET_CONFIG_IOCTL, &config));
  config.flags = GPIOHANDLE_REQUEST_OUTPUT;
  CHECK("set-config-output", ioctl(input, GPIOHANDLE_SET_CONFIG_IOCTL, &config));
  CHECK("set-after-config", set_value(input, 1));
  report_line_info("lineinfo-after-config", chip, 23);
  close(input);
  close(h);
  report_line_info("lineinfo-released", chip, 22);
  h = request_line(chip, 22, GPIOHANDLE_REQUEST_OUTPUT, 0, "ctest");
  CHECK("request-after-close", h < 0 ? h : 0);
  close(h);
  /* Carries the GPIO ioctl type but a number the interface does not define, to see how an unknown
     request is answered. */
  r = ioctl(chip, _IOWR(0xB4, 0x7F, struct gpiochip_info), NULL);
  CHECK("gpio-unknown-ioctl", r);
  CHECK("chipinfo-null", ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, NULL));
  close(chip);
}

/* Here the inversion belongs to the line request: the default value 1 drives the pin low, and
   writing 0 drives it high. The radio state printed after each shows the physical level reaching
   CE. */
static void active_low(void) {
  int chip = gpio_open(0);
  int h =
      request_line(chip, 24, GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW, 1, "inv");
  report_line_info("activelow-lineinfo", chip, 24);
  answer_radio_state("activelow-default-1", "0.1");
  set_value(h, 0);
  answer_radio_state("activelow-value-0", "0.1");
  struct gpiohandle_data data;
  /* The filler makes untouched bytes visible. The request holds one line, so "next" is 170 if the
     second entry was left alone and 0 if the whole structure was written back. */
  memset(&data, 0xAA, sizeof data);
  int r = ioctl(h, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
  char extra[40];
  snprintf(extra, sizeof extra, "\"value\":%u,\"next\":%u", data.values[0], data.values[1]);
  report("activelow-get", r, errno, extra);
  close(h);
  close(chip);
}

/* A topology whose CE wiring is active-low: the pin level is inverted at the chip. */
static void wired_active_low(void) {
  need(sim->reset("{\"gpiochips\":[{\"number\":0,\"lines\":8,\"label\":\"t\","
                  "\"names\":[\"A\",\"B\"]}],\"radios\":[{\"spidev\":\"0.0\",\"ce\":{\"chip\":0,"
                  "\"line\":1,\"activeLow\":true}}]}"),
       "reset");
  int chip = gpio_open(0);
  report_line_info("wired-lineinfo", chip, 1);
  report_line_info("wired-lineinfo-named", chip, 0);
  report_line_info("wired-lineinfo-unnamed", chip, 5);
  /* Requested without the active-low flag, so value and pin level agree and only the wiring
     inverts: value 0 gives a low pin and a high CE, value 1 the opposite. */
  int h = request_line(chip, 1, GPIOHANDLE_REQUEST_OUTPUT, 0, "w");
  answer_radio_state("wired-pin-low", "0.0");
  set_value(h, 1);
  answer_radio_state("wired-pin-high", "0.0");
  close(h);
  close(chip);
  /* Brings back the default topology for the next scenario, after the descriptors of this one are
     closed. */
  need(sim->reset(NULL), "reset");
}

static void spi_config(void) {
  int fd = spi_open("0.0");
  uint8_t mode = 0;
  uint8_t bits = 8;
  uint32_t speed = 10000000;
  int r1 = ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits);
  int r2 = ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
  /* A mode other than the default 0, so that reading it back proves the write was kept. */
  mode = SPI_CPHA;
  int r3 = ioctl(fd, SPI_IOC_WR_MODE, &mode);
  /* The starting values differ from what was written, so a read that stores nothing shows up, as
     mode 170 for example. */
  uint8_t rmode = 0xAA;
  uint8_t rbits = 0;
  uint32_t rspeed = 0;
  uint32_t rmode32 = 0xAAAA;
  ioctl(fd, SPI_IOC_RD_MODE, &rmode);
  ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &rbits);
  ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &rspeed);
  ioctl(fd, SPI_IOC_RD_MODE32, &rmode32);
  char extra[160];
  snprintf(extra, sizeof extra,
           "\"writes\":[%d,%d,%d],\"mode\":%u,\"bits\":%u,\"speed\":%u,\"mode32\":%u", r1, r2, r3,
           rmode, rbits, rspeed, rmode32);
  report("spi-config", 0, 0, extra);
  /* Back to mode 0, which the radio uses, before the register read further down. */
  mode = 0;
  ioctl(fd, SPI_IOC_WR_MODE, &mode);
  uint32_t zero = 0;
  CHECK("spi-speed-zero", ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &zero));
  /* Bit 20 lies outside the mode flags spidev accepts. */
  uint32_t bad_mode = 1u << 20;
  CHECK("spi-mode32-bad", ioctl(fd, SPI_IOC_WR_MODE32, &bad_mode));
  CHECK("spi-unknown-ioctl", ioctl(fd, _IOR(SPI_IOC_MAGIC, 9, uint32_t), &zero));
  CHECK("spi-other-magic", ioctl(fd, _IOR('x', 1, uint32_t), &zero));
  /* A message of no transfers has an argument size of 0, so there is no array to read behind the
     null pointer. The later null case announces one transfer and does need it. */
  CHECK("spi-message-0", ioctl(fd, SPI_IOC_MESSAGE(0), NULL));
  /* A transfer structure is 32 bytes, so a size of 33 is not a whole number of them. */
  CHECK("spi-message-odd-size", ioctl(fd, _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, 33), &zero));

  /* LSB first: the controller shifts the most significant bit first only,
     so spi_setup refuses it and the mode stays; R_REGISTER RF_CH then
     reads STATUS 0x0E and RF_CH 0x02 as they are. */
  uint8_t one = 1;
  CHECK("spi-lsb-first", ioctl(fd, SPI_IOC_WR_LSB_FIRST, &one));
  /* Preset to a value that is neither answer, so that 0 can only come from the read. The case name
     below depends on it, and a changed bit order would appear as a differently named case. */
  uint8_t lsb = 0xAA;
  ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb);
  uint8_t rf_ch[2] = {0x05, 0x00};
  command(lsb == 0 ? "spi-msb-first" : "spi-lsb-first-set", fd, rf_ch, 2);

  /* One byte more than spidev's default buffer of 4096. */
  static uint8_t big[4097];
  struct spi_ioc_transfer x;
  memset(&x, 0, sizeof x);
  x.tx_buf = (uintptr_t)big;
  x.len = sizeof big;
  CHECK("spi-message-too-long", ioctl(fd, SPI_IOC_MESSAGE(1), &x));
  /* The length becomes valid again, leaving the unmapped address 8 as the only thing to refuse. */
  x.len = 1;
  x.tx_buf = 8;
  CHECK("spi-message-bad-buffer", ioctl(fd, SPI_IOC_MESSAGE(1), &x));
  CHECK("spi-message-null", ioctl(fd, SPI_IOC_MESSAGE(1), NULL));
  CHECK("spi-config-null", ioctl(fd, SPI_IOC_RD_MODE, NULL));

  answer_now("spi-delay-before");
  uint8_t nop[1] = {NOP};
  /* Drops the bad address and sets up a plain one-byte message whose only peculiarity is the 100
     us delay. The times printed around it show how far the delay moves the simulated clock. */
  memset(&x, 0, sizeof x);
  x.tx_buf = (uintptr_t)nop;
  x.len = 1;
  x.delay_usecs = 100;
  CHECK("spi-delay", ioctl(fd, SPI_IOC_MESSAGE(1), &x));
  answer_now("spi-delay-after");
  /* The same with a receive buffer: the one-transfer path of the simulator. */
  x.rx_buf = (uintptr_t)nop;
  CHECK("spi-delay-rx", ioctl(fd, SPI_IOC_MESSAGE(1), &x));
  answer_now("spi-delay-rx-after");
  close(fd);
  /* Uses the old descriptor number. Nothing may be opened between the close and this call, or the
     number could be valid again. */
  CHECK("ioctl-after-close", ioctl(fd, SPI_IOC_RD_MODE, &rmode));
}

static void spi_frames(void) {
  int fd = spi_open("0.0");
  /* Empties the log so that the answer below holds only the frames of this one message. */
  sim->clear_log();
  /* R_REGISTER TX_ADDR as two transfers in one frame; then a NOP in a
     frame of its own after a chip-select change; tx_buf 0 sends zeros. */
  uint8_t cmd[1] = {R_REGISTER | 0x10};
  uint8_t data[5] = {0};
  uint8_t nop[1] = {NOP};
  uint8_t sink[3] = {0};
  struct spi_ioc_transfer x[4];
  memset(x, 0, sizeof x);
  x[0].tx_buf = (uintptr_t)cmd;
  x[0].rx_buf = (uintptr_t)cmd;
  x[0].len = 1;
  x[1].rx_buf = (uintptr_t)data;
  x[1].len = 5;
  /* Set on a transfer that is not the last, this deselects the chip and ends the frame. The ten
     bytes therefore form three frames: 1 + 5 for the address read, 1 for the NOP and 3 zeros. */
  x[1].cs_change = 1;
  x[2].tx_buf = (uintptr_t)nop;
  x[2].len = 1;
  x[2].cs_change = 1;
  x[3].rx_buf = (uintptr_t)sink;
  x[3].len = 3;
  int r = ioctl(fd, SPI_IOC_MESSAGE(4), x);
  char extra[80];
  char h[16];
  hex(h, data, 5);
  /* `cmd` doubled as receive buffer, so it now holds the status byte instead of the command. */
  snprintf(extra, sizeof extra, "\"status\":%u,\"data\":\"%s\"", cmd[0], h);
  report("spi-frames", r, errno, extra);
  answer_log("spi-frames-log");
  close(fd);
}

/* Shows reset values only while nothing has written a register before it. `main` runs it ahead of
   `fifo_limits` and `feature_access`, which change the chip. */
static void reset_values(void) {
  int fd = spi_open("0.0");
  uint8_t regs[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                    0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x16, 0x17, 0x1C, 0x1D};
  for (size_t i = 0; i < sizeof regs; ++i) {
    /* Five data bytes cover the widest registers, the addresses. For a one-byte register the other
       four show what the chip sends past its end. */
    uint8_t tx[6] = {(uint8_t)(R_REGISTER | regs[i]), 0, 0, 0, 0, 0};
    char name[32];
    snprintf(name, sizeof name, "reg-%02x", regs[i]);
    command(name, fd, tx, 6);
  }
  close(fd);
}

/* The chip's FIFOs hold three payloads, so four are offered on each side to see what becomes of
   the last. The receive side is left filled; the scenario after it in `main` starts with a reset. */
static void fifo_limits(void) {
  int fd = spi_open("0.0");
  uint8_t payload[33] = {W_TX_PAYLOAD, 1, 2, 3, 4};
  for (int i = 1; i <= 4; ++i) {
    /* Numbers the payloads, so the FIFO contents printed later tell which of them were kept. */
    payload[1] = (uint8_t)i;
    char name[32];
    snprintf(name, sizeof name, "tx-write-%d", i);
    command(name, fd, payload, 5);
  }
  uint8_t status[2] = {R_REGISTER | REG_FIFO_STATUS, 0};
  command("fifo-status-full", fd, status, 2);
  answer_fifo("tx-fifo", 1);
  uint8_t flush[1] = {FLUSH_TX};
  command("flush-tx", fd, flush, 1);
  command("fifo-status-flushed", fd, status, 2);
  uint8_t rx[5] = {R_RX_PAYLOAD, 0x11, 0x22, 0x33, 0x44};
  command("rx-empty", fd, rx, 5);
  for (int i = 1; i <= 4; ++i) {
    uint8_t payload = (uint8_t)i;
    /* The simulator has to accept the fourth payload too, or `need` ends the program. The status
       and the head read afterwards show what it did with it. */
    need(sim->push_rx("0.0", i % 6, &payload, 1), "push_rx");
  }
  command("fifo-status-rx-full", fd, status, 2);
  /* Asks for two bytes of a one-byte payload, so the second shows what follows its end. */
  uint8_t head[3] = {R_RX_PAYLOAD, 0, 0};
  command("rx-head", fd, head, 3);
  answer_fifo("rx-fifo", 0);
  close(fd);
}

/* Tries the FEATURE register on one chip variant in four steps: before ACTIVATE, after it, after
   sending it again, and after one more write. `main` runs it for both variants, so their answers
   can be compared. */
static void feature_access(const char* prefix, const char* variant) {
  char topology[256];
  snprintf(topology, sizeof topology,
           "{\"gpiochips\":[{\"number\":0,\"lines\":32}],"
           "\"radios\":[{\"spidev\":\"0.0\",\"variant\":\"%s\",\"ce\":{\"line\":22}}]}",
           variant);
  /* A new topology gives a fresh chip, so the first write meets the access state after reset and
     not one left by an earlier case. */
  need(sim->reset(topology), "reset");
  int fd = spi_open("0.0");
  char extra[96];
  uint8_t seen[4];
  write_reg(fd, REG_FEATURE, 0x07);
  seen[0] = read_reg(fd, REG_FEATURE);
  activate(fd);
  write_reg(fd, REG_FEATURE, 0x07);
  seen[1] = read_reg(fd, REG_FEATURE);
  activate(fd);
  seen[2] = read_reg(fd, REG_FEATURE);
  /* Writes 5 rather than 7 again: a 5 read back means the write was taken, a 7 that the old value
     stayed. */
  write_reg(fd, REG_FEATURE, 0x05);
  seen[3] = read_reg(fd, REG_FEATURE);
  snprintf(extra, sizeof extra, "\"feature\":[%u,%u,%u,%u],\"rfSetup\":%u", seen[0], seen[1],
           seen[2], seen[3], read_reg(fd, 0x06));
  char name[32];
  snprintf(name, sizeof name, "%s-activate", prefix);
  report(name, 0, 0, extra);
  close(fd);
  need(sim->reset(NULL), "reset");
}

static void empty_bus(void) {
  need(sim->reset("{\"gpiochips\":[{\"number\":0,\"lines\":8}],\"buses\":[{\"spidev\":\"1.0\","
                  "\"floating\":0},{\"spidev\":\"1.1\",\"floating\":255}]}"),
       "reset");
  listing("bus-listing");
  /* The data bytes are mixed on purpose. Neither bus has a radio, so four bytes of 00 or ff should
     come back, and an echo of the sent bytes would be noticed. */
  uint8_t tx[4] = {R_REGISTER | REG_STATUS, 0x55, 0xAA, 0x01};
  int fd = spi_open("1.0");
  command("bus-zeros", fd, tx, 4);
  close(fd);
  fd = spi_open("1.1");
  command("bus-ones", fd, tx, 4);
  close(fd);
  need(sim->reset(NULL), "reset");
}

/* Each step injects a fault, makes the call it aims at and usually a neighbouring call it should
   leave alone. Faults persist in the simulator, so clearing them keeps one step from disturbing
   the next. */
static void faults(void) {
  inject(fault(KAVRA_SIM_LIST_DEV));
  listing("fault-listDev");
  sim->clear_faults();

  struct kavra_sim_fault f = fault(KAVRA_SIM_CHIP_OPEN);
  f.chip = 1;
  inject(f);
  int fd = gpio_open(1);
  CHECK("fault-chipOpen", fd);
  /* A different chip from the faulty one, to show that the fault is limited to chip 1. */
  fd = gpio_open(0);
  CHECK("fault-chipOpen-other", fd < 0 ? fd : 0);
  close(fd);
  sim->clear_faults();

  f = fault(KAVRA_SIM_CHIP_INFO);
  f.chip = 0;
  inject(f);
  /* This descriptor also serves the line and CE steps below and is closed after them. */
  fd = gpio_open(0);
  struct gpiochip_info info;
  CHECK("fault-chipInfo", ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info));
  sim->clear_faults();

  f = fault(KAVRA_SIM_LINE_BUSY);
  f.chip = 0;
  f.line = 22;
  inject(f);
  int h = request_line(fd, 22, GPIOHANDLE_REQUEST_OUTPUT, 0, "k");
  CHECK("fault-lineBusy", h);
  report_line_info("fault-lineBusy-info", fd, 22);
  sim->clear_faults();

  f = fault(KAVRA_SIM_LINE_INFO);
  f.chip = 0;
  inject(f);
  report_line_info("fault-lineInfo", fd, 22);
  sim->clear_faults();

  /* Requested after the busy fault is cleared, since the next step needs a working handle. */
  h = request_line(fd, 22, GPIOHANDLE_REQUEST_OUTPUT, 0, "k");
  f = fault(KAVRA_SIM_CE_WRITE);
  /* Calls are counted from 0, so 1 selects the second write: setting 1 works, the first attempt at
     0 fails and the repeated one works, which leaves CE low. */
  f.nth = 1;
  inject(f);
  int w0 = set_value(h, 1);
  int w1 = set_value(h, 0);
  /* Taken before the third write can replace it. */
  int e1 = errno;
  int w2 = set_value(h, 0);
  char extra[96];
  snprintf(extra, sizeof extra, "\"results\":[%d,%d,%d],\"failed\":\"%s\"", w0, w1, w2,
           errno_name(e1));
  report("fault-ceWrite", 0, 0, extra);
  answer_radio_state("fault-ceWrite-state", "0.0");
  close(h);
  close(fd);

  f = fault(KAVRA_SIM_MISSING_SPIDEV);
  f.device = "0.1";
  inject(f);
  fd = spi_open("0.1");
  CHECK("fault-missingSpidev", fd);
  /* Checks that the missing device has also gone from the directory, not just that it cannot be
     opened. */
  listing("fault-missingSpidev-listing");
  sim->clear_faults();

  fd = spi_open("0.0");
  f = fault(KAVRA_SIM_SPI_CONFIG);
  f.device = "0.0";
  /* Limits the fault to writing the mode, so the word size set on the same descriptor should still
     succeed. */
  f.request = KAVRA_SIM_WR_MODE;
  inject(f);
  uint8_t mode = 0;
  uint8_t bits = 8;
  int m = ioctl(fd, SPI_IOC_WR_MODE, &mode);
  int em = errno;
  int b = ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits);
  snprintf(extra, sizeof extra, "\"mode\":%d,\"modeErrno\":\"%s\",\"bits\":%d", m, errno_name(em),
           b);
  report("fault-spiConfig", 0, 0, extra);
  sim->clear_faults();

  f = fault(KAVRA_SIM_SPI_MESSAGE);
  f.nth = 1;
  /* Starting at call 1 and lasting for two, the fault hits calls 1 and 2 of 0 to 3. A good
     transfer returns its length, so the results read 1, -1, -1, 1. */
  f.count = 2;
  inject(f);
  int results[4];
  int errs[4];
  for (int i = 0; i < 4; ++i) {
    uint8_t nop[1] = {NOP};
    results[i] = transfer(fd, nop, 1);
    errs[i] = errno;
  }
  snprintf(extra, sizeof extra, "\"results\":[%d,%d,%d,%d],\"failed\":\"%s\"", results[0],
           results[1], results[2], results[3], errno_name(errs[1]));
  report("fault-spiMessage", 0, 0, extra);
  close(fd);
  sim->clear_faults();
}

static uint64_t real_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  /* Seconds are widened before the multiplication so that the product is computed in 64 bits. */
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void* other_thread_sleep(void* arg) {
  (void)arg;
  uint64_t before = real_ns();
  struct timespec ts = {0, 2000000};
  nanosleep(&ts, NULL);
  /* Allocated because the thread's stack is gone once it ends; `sleeps` frees it after the join. */
  uint64_t* elapsed = malloc(sizeof *elapsed);
  *elapsed = real_ns() - before;
  return elapsed;
}

static void sleeps(void) {
  /* Before its first ioctl on a virtual device this thread is an ordinary one. */
  uint64_t start = real_ns();
  /* This first part holds only when the scenario is chosen by name. In a full run the same thread
     has already made ioctls on simulated devices. */
  struct timespec ms = {0, 1000000};
  nanosleep(&ms, NULL);
  char early[48];
  snprintf(early, sizeof early, "\"realNs\":%llu", (unsigned long long)(real_ns() - start));
  report("sleep-not-radio-yet", 0, 0, early);
  answer_now("sleep-not-radio-yet-now");
  int fd = spi_open("0.0");
  /* The value is dropped; the ioctl itself is what turns this thread into one that drives the
     radio. */
  read_reg(fd, REG_STATUS);
  close(fd);
  /* Now it drives the radio. */
  answer_now("sleep-before");
  struct timespec ts = {2, 500000000};
  int r1 = clock_nanosleep(CLOCK_REALTIME, 0, &ts, NULL);
  answer_now("sleep-after-2.5s");
  struct timespec short_ts = {0, 1000};
  int r2 = nanosleep(&short_ts, NULL);
  answer_now("sleep-after-1us");
  /* One more than the largest valid nanosecond count, 999999999. */
  struct timespec bad = {0, 1000000000};
  /* `clock_nanosleep` returns the error number itself, while `nanosleep` returns -1 and sets
     errno, so the two bad sleeps print different results. */
  int r3 = clock_nanosleep(CLOCK_REALTIME, 0, &bad, NULL);
  int r4 = nanosleep(&bad, NULL);
  int e4 = errno;
  char extra[96];
  snprintf(extra, sizeof extra, "\"results\":[%d,%d,%d,%d],\"badErrno\":\"%s\"", r1, r2, r3, r4,
           errno_name(e4));
  report("sleep-results", 0, 0, extra);
  pthread_t t;
  /* The new thread never touches a device, so its 2 ms should pass in real time and leave the
     simulated clock where it was. */
  pthread_create(&t, NULL, other_thread_sleep, NULL);
  void* res = NULL;
  pthread_join(t, &res);
  snprintf(extra, sizeof extra, "\"realNs\":%llu", (unsigned long long)*(uint64_t*)res);
  free(res);
  report("sleep-other-thread", 0, 0, extra);
  answer_now("sleep-after-other-thread");
}

int main(int argc, char** argv) {
  kavra_sim_api_fn get = (kavra_sim_api_fn)dlsym(RTLD_DEFAULT, "kavra_sim_api");
  /* The lookup gives null when the simulator is not loaded in this process, and the call may give
     null for the requested version. Both exit with 2, distinct from the 1 used by `need`. */
  sim = get != NULL ? get(KAVRA_SIM_API_VERSION) : NULL;
  if (sim == NULL) {
    fprintf(stderr, "not running on the simulator\n");
    return 2;
  }
  /* Without an argument every scenario runs in the order below; with one, only the scenario of
     that name. A name that matches none prints nothing and still returns 0. */
  const char* only = argc > 1 ? argv[1] : NULL;
#define RUN(name, call) \
  if (only == NULL || strcmp(only, name) == 0) call
  RUN("listing", listing("listing"));
  RUN("chipinfo", chip_info());
  RUN("lines", line_requests());
  RUN("activelow", active_low());
  RUN("wired", wired_active_low());
  RUN("spiconfig", spi_config());
  RUN("frames", spi_frames());
  RUN("reset", reset_values());
  RUN("fifo", fifo_limits());
  RUN("older", feature_access("older", "older"));
  RUN("plus", feature_access("plus", "plus"));
  RUN("bus", empty_bus());
  RUN("faults", faults());
  RUN("sleeps", sleeps());
  return 0;
}
