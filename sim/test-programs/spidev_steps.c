/*
 * Runs spidev requests given on the command line against one device and
 * prints, for each, what the program sees and what happened meanwhile:
 *
 *   spidev_steps DEVICE STEP...
 *
 * {"step": STEP, "ret": R, "errno": "EXXX" | null, "rx": HEX | null,
 *  "frames": [[TX, RX], ...], "failed": [TX, ...], "ns": N,
 *  "config": {"mode32", "mode", "bits", "speed", "lsb"}, "regs": HEX}
 *
 * `frames` are the chip-select frames the simulator logged (its
 * control interface, sim/include/kavra_sim.h), `failed` the messages a
 * fault failed, `ns` the virtual time that passed, `config` the device's
 * configuration read back afterwards and `regs` the chip's registers 0x00
 * to 0x07 as the control interface reads them (nothing clocked on the bus).
 *
 * Steps:
 *   wr-mode=V wr-mode32=V wr-bits=V wr-speed=V wr-lsb=V   the SPI_IOC_WR_* requests
 *   read=N[@ADDR]         read() of N bytes (into ADDR: a bad address)
 *   write=DATA | write=N@ADDR                            write()
 *   msg=XFER;XFER...      SPI_IOC_MESSAGE; XFER is comma-separated fields:
 *                         tx=DATA, tx@ADDR, rx, rx@ADDR, len=N, bpw=N,
 *                         hz=N, txn=N, rxn=N, cs (cs_change), us=N (delay)
 *   nonblock              O_NONBLOCK on the descriptor
 *   reopen                closes the descriptor and opens the device again
 *   open2, dup2           a second open file of the device, or a duplicate
 *                         of the descriptor, kept open until close2
 *   close2                closes it
 *   state                 nothing: the state as it is
 *   defaults              mode 0, 8 bits per word, 125 MHz, as the device starts
 *   fault                 the next SPI message fails (a spiMessage fault)
 * DATA is hex ("2003") or N*HH (N bytes of HH).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "../include/kavra_sim.h"

#define MAX_XFERS 64
#define MAX_BYTES 8192

static const struct kavra_sim_api_v1* sim;
static const char* radio;
static char path[64];
static int other = -1; /* open2, dup2 */

static void fail(const char* what) {
  fprintf(stderr, "spidev_steps: %s\n", what);
  exit(2);
}

static const char* errno_name(int e) {
  switch (e) {
    case EINVAL:
      return "EINVAL";
    case EMSGSIZE:
      return "EMSGSIZE";
    case EFAULT:
      return "EFAULT";
    case EIO:
      return "EIO";
    case ENOTTY:
      return "ENOTTY";
    default:
      return "OTHER";
  }
}

static void print_hex(const uint8_t* b, size_t n) {
  putchar('"');
  for (size_t i = 0; i < n; ++i) printf("%02x", b[i]);
  putchar('"');
}

/* Parses DATA into out; returns the number of bytes. */
static size_t parse_data(const char* s, uint8_t* out) {
  const char* star = strchr(s, '*');
  if (star != NULL && star < s + strcspn(s, ",;")) {
    size_t n = strtoul(s, NULL, 10);
    unsigned v = (unsigned)strtoul(star + 1, NULL, 16);
    if (n > MAX_BYTES) fail("data too long");
    memset(out, (int)v, n);
    return n;
  }
  size_t n = 0;
  for (; s[0] != '\0' && s[0] != ',' && s[0] != ';' && s[1] != '\0'; s += 2) {
    char two[3] = {s[0], s[1], 0};
    if (n == MAX_BYTES) fail("data too long");
    out[n++] = (uint8_t)strtoul(two, NULL, 16);
  }
  return n;
}

struct log_view {
  int first_frame;
  int first_failed;
  int failed;
};

static void print_frame(void* context, const struct kavra_sim_log_entry* e) {
  struct log_view* v = context;
  if (e->kind != KAVRA_SIM_LOG_SPI || !e->ok || v->failed) return;
  if (!v->first_frame) putchar(',');
  v->first_frame = 0;
  putchar('[');
  print_hex(e->tx, e->tx_length);
  putchar(',');
  print_hex(e->rx, e->rx_length);
  putchar(']');
}

static void print_failed(void* context, const struct kavra_sim_log_entry* e) {
  struct log_view* v = context;
  if (e->kind != KAVRA_SIM_LOG_SPI || e->ok) return;
  if (!v->first_failed) putchar(',');
  v->first_failed = 0;
  print_hex(e->tx, e->tx_length);
}

static void* address(const char* at) { return (void*)(uintptr_t)strtoull(at + 1, NULL, 0); }

static uint8_t tx_data[MAX_XFERS][MAX_BYTES];
static uint8_t rx_data[MAX_XFERS][MAX_BYTES];

/* One SPI_IOC_MESSAGE; the received bytes of every receive buffer go to rx. */
static int message(int fd, const char* spec, uint8_t* rx, size_t* rx_len) {
  struct spi_ioc_transfer x[MAX_XFERS];
  int own_rx[MAX_XFERS];
  memset(x, 0, sizeof x);
  size_t n = 0;
  for (const char* p = spec; *p != '\0' && n < MAX_XFERS; ++n) {
    own_rx[n] = 0;
    for (;;) {
      if (strncmp(p, "tx=", 3) == 0) {
        x[n].len = (uint32_t)parse_data(p + 3, tx_data[n]);
        x[n].tx_buf = (uintptr_t)tx_data[n];
      } else if (strncmp(p, "tx@", 3) == 0) {
        x[n].tx_buf = (uintptr_t)address(p + 2);
      } else if (strncmp(p, "rx@", 3) == 0) {
        x[n].rx_buf = (uintptr_t)address(p + 2);
      } else if (strncmp(p, "len=", 4) == 0) {
        x[n].len = (uint32_t)strtoul(p + 4, NULL, 0);
      } else if (strncmp(p, "bpw=", 4) == 0) {
        x[n].bits_per_word = (uint8_t)strtoul(p + 4, NULL, 0);
      } else if (strncmp(p, "hz=", 3) == 0) {
        x[n].speed_hz = (uint32_t)strtoul(p + 3, NULL, 0);
      } else if (strncmp(p, "txn=", 4) == 0) {
        x[n].tx_nbits = (uint8_t)strtoul(p + 4, NULL, 0);
      } else if (strncmp(p, "rxn=", 4) == 0) {
        x[n].rx_nbits = (uint8_t)strtoul(p + 4, NULL, 0);
      } else if (strncmp(p, "rx", 2) == 0) {
        x[n].rx_buf = (uintptr_t)rx_data[n];
        own_rx[n] = 1;
      } else if (strncmp(p, "us=", 3) == 0) {
        x[n].delay_usecs = (uint16_t)strtoul(p + 3, NULL, 0);
      } else if (strncmp(p, "cs", 2) == 0) {
        x[n].cs_change = 1;
      } else {
        fail("unknown transfer field");
      }
      p += strcspn(p, ",;");
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ';') ++p;
      break;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (own_rx[i]) memset(rx_data[i], 0xAA, x[i].len < MAX_BYTES ? x[i].len : MAX_BYTES);
  }
  int r = ioctl(fd, SPI_IOC_MESSAGE(n), x);
  int err = errno;
  *rx_len = 0;
  for (size_t i = 0; i < n && r >= 0; ++i) {
    if (!own_rx[i]) continue;
    memcpy(rx + *rx_len, rx_data[i], x[i].len);
    *rx_len += x[i].len;
  }
  errno = err;
  return r;
}

static void config(int fd) {
  uint32_t mode32 = 0, speed = 0;
  uint8_t mode = 0, bits = 0, lsb = 0;
  if (ioctl(fd, SPI_IOC_RD_MODE32, &mode32) < 0 || ioctl(fd, SPI_IOC_RD_MODE, &mode) < 0 ||
      ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0 ||
      ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0 || ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb) < 0) {
    fail("cannot read the configuration back");
  }
  printf("\"config\":{\"mode32\":%u,\"mode\":%u,\"bits\":%u,\"speed\":%u,\"lsb\":%u}", mode32, mode,
         bits, speed, lsb);
}

static int write_request(int fd, unsigned long request, const char* value, int wide) {
  uint32_t v32 = (uint32_t)strtoul(value, NULL, 0);
  uint8_t v8 = (uint8_t)v32;
  return ioctl(fd, request, wide ? (void*)&v32 : (void*)&v8);
}

static void step(int* descriptor, const char* s) {
  int fd = *descriptor;
  static uint8_t buf[MAX_BYTES];
  static uint8_t rx[MAX_XFERS * MAX_BYTES];
  size_t rx_len = 0;
  int has_rx = 0;
  long r = 0;
  sim->clear_log();
  uint64_t before = sim->now();
  errno = 0;
  if (strncmp(s, "wr-mode32=", 10) == 0) {
    r = write_request(fd, SPI_IOC_WR_MODE32, s + 10, 1);
  } else if (strncmp(s, "wr-mode=", 8) == 0) {
    r = write_request(fd, SPI_IOC_WR_MODE, s + 8, 0);
  } else if (strncmp(s, "wr-bits=", 8) == 0) {
    r = write_request(fd, SPI_IOC_WR_BITS_PER_WORD, s + 8, 0);
  } else if (strncmp(s, "wr-speed=", 9) == 0) {
    r = write_request(fd, SPI_IOC_WR_MAX_SPEED_HZ, s + 9, 1);
  } else if (strncmp(s, "wr-lsb=", 7) == 0) {
    r = write_request(fd, SPI_IOC_WR_LSB_FIRST, s + 7, 0);
  } else if (strncmp(s, "read=", 5) == 0) {
    size_t n = strtoul(s + 5, NULL, 10);
    const char* at = strchr(s, '@');
    memset(buf, 0xAA, sizeof buf);
    r = read(fd, at != NULL ? address(at) : buf, n);
    if (r >= 0 && at == NULL) {
      memcpy(rx, buf, (size_t)r);
      rx_len = (size_t)r;
      has_rx = 1;
    }
  } else if (strncmp(s, "write=", 6) == 0) {
    const char* at = strchr(s, '@');
    if (at != NULL) {
      r = write(fd, address(at), strtoul(s + 6, NULL, 10));
    } else {
      size_t n = parse_data(s + 6, buf);
      r = write(fd, buf, n);
    }
  } else if (strncmp(s, "msg=", 4) == 0) {
    r = message(fd, s + 4, rx, &rx_len);
    has_rx = r >= 0;
  } else if (strcmp(s, "nonblock") == 0) {
    r = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  } else if (strcmp(s, "reopen") == 0) {
    r = close(fd);
    fd = *descriptor = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("cannot open the device again");
  } else if (strcmp(s, "open2") == 0 || strcmp(s, "dup2") == 0) {
    r = other = s[0] == 'o' ? open(path, O_RDWR | O_CLOEXEC) : dup(fd);
  } else if (strcmp(s, "close2") == 0) {
    r = close(other);
    other = -1;
  } else if (strcmp(s, "state") == 0) {
    r = 0;
  } else if (strcmp(s, "defaults") == 0) {
    r = write_request(fd, SPI_IOC_WR_MODE32, "0", 1) |
        write_request(fd, SPI_IOC_WR_BITS_PER_WORD, "8", 0) |
        write_request(fd, SPI_IOC_WR_MAX_SPEED_HZ, "125000000", 1);
  } else if (strcmp(s, "fault") == 0) {
    struct kavra_sim_fault f;
    memset(&f, 0, sizeof f);
    f.kind = KAVRA_SIM_SPI_MESSAGE;
    f.chip = f.line = f.count = KAVRA_SIM_UNSET;
    f.nth = 0;
    if (sim->inject(&f) != 0) fail(sim->error());
  } else {
    fail("unknown step");
  }
  int err = errno;
  uint64_t ns = sim->now() - before;
  printf("{\"step\":\"%.60s\",\"ret\":%ld,\"errno\":", s, r);
  if (r < 0) {
    printf("\"%s\"", errno_name(err));
  } else {
    printf("null");
  }
  printf(",\"rx\":");
  if (has_rx) {
    print_hex(rx, rx_len);
  } else {
    printf("null");
  }
  struct log_view v = {1, 1, 0};
  printf(",\"frames\":[");
  if (sim->log(print_frame, &v) != 0) fail(sim->error());
  printf("],\"failed\":[");
  if (sim->log(print_failed, &v) != 0) fail(sim->error());
  printf("],\"ns\":%llu,", (unsigned long long)ns);
  config(fd);
  uint8_t regs[8];
  for (int a = 0; a < 8; ++a) {
    size_t width = 0;
    if (sim->read_register(radio, a, &regs[a], 1, &width) != 0) fail(sim->error());
  }
  printf(",\"regs\":");
  print_hex(regs, sizeof regs);
  printf("}\n");
  fflush(stdout);
}

int main(int argc, char** argv) {
  kavra_sim_api_fn get = (kavra_sim_api_fn)dlsym(RTLD_DEFAULT, "kavra_sim_api");
  sim = get != NULL ? get(KAVRA_SIM_API_VERSION) : NULL;
  if (sim == NULL) fail("not running on the simulator");
  if (argc < 2) fail("usage: spidev_steps DEVICE STEP...");
  radio = argv[1];
  snprintf(path, sizeof path, "/dev/spidev%s", argv[1]);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("cannot open the device");
  for (int i = 2; i < argc; ++i) step(&fd, argv[i]);
  close(fd);
  return 0;
}
