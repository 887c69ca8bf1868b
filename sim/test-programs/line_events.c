/*
 * Waits for GPIO line events the way a program on a board does: the GPIO
 * character device (v1 and v2) and spidev only, no module. It runs the commands of
 * its command line in order and prints one JSON object a line for each:
 * {"cmd": C, "ret": R, "errno": "EXXX" | null, "t": virtual time after it, ...}.
 *
 *   spiN:HEX          one SPI message on /dev/spidev0.N; "rx": the bytes received
 *   ceN:V             CE of radio N (line 22 or 24 of gpiochip0) to V
 *   sleep:NS          nanosleep (virtual on this thread)
 *   ev:LINE:EFLAGS:HFLAGS[:LABEL]
 *                     GPIO_GET_LINEEVENT_IOCTL; the new handle becomes the current one
 *   handle:LINE:FLAGS GPIO_GET_LINEHANDLE_IOCTL of one line, kept open
 *   nonblock          O_NONBLOCK on the current event handle
 *   fionbio, fioclex  ioctl FIONBIO (on) or FIOCLEX on it, the generic
 *                     requests libuv makes; "flags": F_GETFL, "fd": F_GETFD
 *   epoll:MS, poll:MS, ppoll:MS, select:MS
 *                     waits for the current event handle (the chip's with "chip"
 *                     after the colon: epoll:chip:MS); "ready": how many are
 *   spin:MS           looks at the current event handle with epoll_wait and a
 *                     zero timeout, again and again, until it is readable or
 *                     MS of real time have passed; "ready", "looks"
 *   mono              "mono": the thread's CLOCK_MONOTONIC (the virtual clock
 *                     on the main thread of the deterministic model)
 *   read:SIZE         read() of the current event handle; "events": [{t, id}]
 *   value             GPIOHANDLE_GET_LINE_VALUES_IOCTL on it; "value"
 *   ioctl:REQ         an ioctl request number (hex) on it
 *   close             closes it
 *   dupclose          dup() of it, then close() of the original: the copy
 *                     becomes the current event handle
 *   dupchip           the same for the chip's descriptor
 *   closehandle       closes the last line handle
 *   config:FLAGS      GPIOHANDLE_SET_CONFIG_IOCTL on the last line handle
 *   log               the simulator's LINEEVENT and EVENTREAD log entries: "entries"
 *   irq:RADIO         the control interface's irq() of "0.0" or "0.1": "asserted"
 *   watch:LINE, unwatch:LINE
 *                     the line-info watch ioctls on the chip; "flags", "consumer"
 *   readinfo:SIZE     read() of the chip; "infos": [{offset, type, t, flags, consumer}]
 *   badaddr:ev        GPIO_GET_LINEEVENT_IOCTL with a NULL argument
 *   openchip[:nonblock]
 *                     opens the chip again (O_NONBLOCK with "nonblock"), as
 *                     the chip's descriptor from now on; "flags": F_GETFL
 *   revents[:chip|:handle]
 *                     poll() of the current event handle (of the chip, the
 *                     last line handle) for every event at once, no wait:
 *                     "revents"
 *   name[:chip|:handle]
 *                     readlink of its /proc/self/fd entry: "name"
 *
 * The v2 ABI (":req" names the current line request in revents, name and
 * nonblock):
 *   req:OFFSETS:FLAGS[:OPTION...]
 *                     GPIO_V2_GET_LINE_IOCTL of the lines OFFSETS (comma-
 *                     separated) with the configuration's FLAGS (hex); the
 *                     new request becomes the current one. OPTIONs: f=MASK/FLAGS,
 *                     v=MASK/VALUES, d=MASK/US (the flags, output values and
 *                     debounce attributes, hex but US), b=N (event_buffer_size),
 *                     l=LABEL, pad (nonzero padding of the request), cpad (of
 *                     the configuration), apad (of an attribute), unused (an
 *                     unused attribute that is not zero), attrs=N (num_attrs),
 *                     n=N (num_lines)
 *   reqcfg:FLAGS[:OPTION...]
 *                     GPIO_V2_LINE_SET_CONFIG_IOCTL on it (the configuration's
 *                     options)
 *   get:MASK          GPIO_V2_LINE_GET_VALUES_IOCTL (hex): "bits"
 *   set:MASK:BITS     GPIO_V2_LINE_SET_VALUES_IOCTL (hex)
 *   readev:SIZE       read() of it; "events": [{t, id, offset, seqno, lseqno}]
 *   closereq          closes it
 *   info2:LINE[:pad], watch2:LINE
 *                     GPIO_V2_GET_LINEINFO_IOCTL (with nonzero padding) and the
 *                     v2 watch: "flags", "consumer", "debounce" (-1: none)
 *   readinfo2:SIZE    read() of the chip's v2 records: "infos"
 *   v2ioctl:REQ       an ioctl request number (hex) on the current request
 *
 *   fault:KIND:CHIP:LINE
 *                     the control interface's inject() of a standing fault
 *                     kind (its JavaScript name: lineEvent, lineBusy, ...),
 *                     or of a counted one (ceWrite, ...) for the next event
 *   ce:RADIO          the chip's CE input, as the control interface reads it: "ce"
 *   writes            the simulator's ce and LINEINFO log entries: "entries"
 *                     [{line, value, level, ok, error}, {info: offset, ok, error}]
 *   thread:NS:HEX     a second thread sleeps NS of real time then sends the
 *                     SPI message on spidev0.0 (while this thread blocks in a read)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "../include/kavra_sim.h"

static const struct kavra_sim_api_v1* sim;
static int chip = -1;
static int spi[2] = {-1, -1};
static int ce[2] = {-1, -1};
static int event_fd = -1;
static int handle_fd = -1;
static int request_fd = -1;

static const char* errno_name(int e) {
  switch (e) {
    case EINVAL:
      return "EINVAL";
    case EBUSY:
      return "EBUSY";
    case EAGAIN:
      return "EAGAIN";
    case EFAULT:
      return "EFAULT";
    case EPERM:
      return "EPERM";
    case EBADF:
      return "EBADF";
    case ENOTTY:
      return "ENOTTY";
    case ENODEV:
      return "ENODEV";
    case EINTR:
      return "EINTR";
    case ENXIO:
      return "ENXIO";
    case EIO:
      return "EIO";
    case EOPNOTSUPP:
      return "EOPNOTSUPP";
    default:
      return "other";
  }
}

static int open_chip(void) {
  if (chip < 0) chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
  return chip;
}

static int spi_message(int n, const uint8_t* tx, uint8_t* rx, size_t len) {
  if (spi[n] < 0) {
    char path[32];
    snprintf(path, sizeof path, "/dev/spidev0.%d", n);
    spi[n] = open(path, O_RDWR);
  }
  struct spi_ioc_transfer t;
  memset(&t, 0, sizeof t);
  t.tx_buf = (uintptr_t)tx;
  t.rx_buf = (uintptr_t)rx;
  t.len = (uint32_t)len;
  t.speed_hz = 8000000;
  t.bits_per_word = 8;
  return ioctl(spi[n], SPI_IOC_MESSAGE(1), &t);
}

static size_t parse_hex(const char* s, uint8_t* out, size_t max) {
  size_t n = 0;
  while (s[0] && s[1] && n < max) {
    unsigned v = 0;
    sscanf(s, "%2x", &v);
    out[n++] = (uint8_t)v;
    s += 2;
  }
  return n;
}

static void print_head(const char* cmd, long ret, int err) {
  printf("{\"cmd\":\"%s\",\"ret\":%ld,\"errno\":", cmd, ret);
  if (ret < 0) {
    printf("\"%s\"", errno_name(err));
  } else {
    printf("null");
  }
  printf(",\"t\":%llu", (unsigned long long)sim->now());
}

struct delayed {
  long ns;
  uint8_t tx[64];
  size_t len;
};

static uint64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Zero-timeout looks until the handle is readable or `ms` of real time
   (the thread's clock, which is real outside the deterministic model). */
static int spin(int ms, long* looks) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data = {.fd = event_fd}};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, event_fd, &ev) != 0) return -1;
  const uint64_t end = monotonic_ns() + (uint64_t)ms * 1000000ull;
  struct epoll_event out[4];
  int r = 0;
  *looks = 0;
  do {
    r = epoll_wait(ep, out, 4, 0);
    ++*looks;
  } while (r == 0 && monotonic_ns() < end);
  close(ep);
  return r;
}

static void* send_later(void* arg) {
  struct delayed* d = arg;
  struct timespec ts = {d->ns / 1000000000L, d->ns % 1000000000L};
  nanosleep(&ts, NULL); /* not the radio thread: real time */
  uint8_t rx[64];
  spi_message(0, d->tx, rx, d->len);
  return NULL;
}

static void visit_entry(void* context, const struct kavra_sim_log_entry* e) {
  int* first = context;
  if (e->kind != KAVRA_SIM_LOG_GPIO) return;
  if (e->gpio_request == KAVRA_SIM_GPIO_EVENTREAD) {
    printf(
        "%s{\"read\":true,\"t\":%llu,\"chip\":%d,\"line\":%d,\"fd\":%d,\"events\":%u,"
        "\"ok\":%d,\"error\":%d}",
        *first ? "" : ",", (unsigned long long)e->t, e->chip, e->line, e->fd, e->value, e->ok,
        e->error);
    *first = 0;
    return;
  }
  if (e->gpio_request != KAVRA_SIM_GPIO_LINEEVENT) return;
  printf("%s{\"chip\":%d,\"offsets\":[", *first ? "" : ",", e->chip);
  for (size_t k = 0; k < e->offset_count; ++k) printf("%s%u", k ? "," : "", e->offsets[k]);
  printf(
      "],\"defaults\":%zu,\"flags\":%u,\"eventFlags\":%u,\"consumer\":\"%s\",\"fd\":%d,"
      "\"ok\":%d,\"error\":%d}",
      e->default_count, e->flags, e->value, e->consumer, e->fd, e->ok, e->error);
  *first = 0;
}

static void visit_write(void* context, const struct kavra_sim_log_entry* e) {
  int* first = context;
  if (e->kind == KAVRA_SIM_LOG_CE) {
    printf("%s{\"line\":%d,\"value\":%u,\"level\":%d,\"ok\":%d,\"error\":%d}", *first ? "" : ",",
           e->line, e->value, e->level, e->ok, e->error);
  } else if (e->kind == KAVRA_SIM_LOG_GPIO && e->gpio_request == KAVRA_SIM_GPIO_LINEINFO) {
    printf("%s{\"info\":%d,\"ok\":%d,\"error\":%d}", *first ? "" : ",", e->line, e->ok, e->error);
  } else {
    return;
  }
  *first = 0;
}

static void need_log(int* first) {
  if (sim->log(visit_entry, first) != 0) {
    fprintf(stderr, "log refused: %s\n", sim->error());
    exit(1);
  }
}

// The descriptor a command names after its colon: the chip's, the last line
// handle's, else the current event handle's.
static int named_fd(const char* arg) {
  if (strcmp(arg, "chip") == 0) return chip;
  if (strcmp(arg, "handle") == 0) return handle_fd;
  if (strcmp(arg, "req") == 0) return request_fd;
  return event_fd;
}

/* A v2 configuration from FLAGS[:OPTION...]; the request's own options
 * (b=, l=, pad) go to `req` when it is given. */
static void parse_config(char* spec, struct gpio_v2_line_config* config,
                         struct gpio_v2_line_request* req) {
  memset(config, 0, sizeof *config);
  char* save = NULL;
  char* f = strtok_r(spec, ":", &save);
  config->flags = f != NULL ? strtoull(f, NULL, 16) : 0;
  int attrs = -1;
  while ((f = strtok_r(NULL, ":", &save)) != NULL) {
    struct gpio_v2_line_config_attribute* a = &config->attrs[config->num_attrs];
    char* slash = strchr(f, '/');
    if ((f[0] == 'f' || f[0] == 'v' || f[0] == 'd') && f[1] == '=' && slash != NULL) {
      a->mask = strtoull(f + 2, NULL, 16);
      if (f[0] == 'f') {
        a->attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
        a->attr.flags = strtoull(slash + 1, NULL, 16);
      } else if (f[0] == 'v') {
        a->attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        a->attr.values = strtoull(slash + 1, NULL, 16);
      } else {
        a->attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        a->attr.debounce_period_us = (uint32_t)strtoul(slash + 1, NULL, 10);
      }
      config->num_attrs++;
    } else if (strncmp(f, "attrs=", 6) == 0) {
      attrs = atoi(f + 6);
    } else if (strcmp(f, "cpad") == 0) {
      config->padding[4] = 1;
    } else if (strcmp(f, "apad") == 0) {
      config->attrs[0].attr.padding = 1;
    } else if (strcmp(f, "unused") == 0) {
      config->attrs[GPIO_V2_LINE_NUM_ATTRS_MAX - 1].mask = 1;
    } else if (req != NULL && strncmp(f, "b=", 2) == 0) {
      req->event_buffer_size = (uint32_t)atoi(f + 2);
    } else if (req != NULL && strncmp(f, "l=", 2) == 0) {
      strncpy(req->consumer, f + 2, sizeof req->consumer - 1);
    } else if (req != NULL && strcmp(f, "pad") == 0) {
      req->padding[0] = 1;
    } else if (req != NULL && strncmp(f, "n=", 2) == 0) {
      req->num_lines = (uint32_t)atoi(f + 2);
    } else {
      fprintf(stderr, "unknown option %s\n", f);
      exit(2);
    }
  }
  if (attrs >= 0) config->num_attrs = (uint32_t)attrs;
}

static void print_info2(const struct gpio_v2_line_info* info) {
  int debounce = -1;
  for (uint32_t k = 0; k < info->num_attrs && k < GPIO_V2_LINE_NUM_ATTRS_MAX; ++k) {
    if (info->attrs[k].id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE) {
      debounce = (int)info->attrs[k].debounce_period_us;
    }
  }
  printf("\"offset\":%u,\"flags\":%llu,\"consumer\":\"%s\",\"name\":\"%s\",\"debounce\":%d",
         info->offset, (unsigned long long)info->flags, info->consumer, info->name, debounce);
}

static int wait_for(const char* how, const char* arg) {
  int fd = event_fd;
  if (strncmp(arg, "chip:", 5) == 0) {
    fd = chip;
    arg += 5;
  }
  int ms = atoi(arg);
  if (strcmp(how, "epoll") == 0) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data = {.fd = fd}};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
    struct epoll_event out[4];
    int r = epoll_wait(ep, out, 4, ms);
    close(ep);
    return r;
  }
  if (strcmp(how, "poll") == 0) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms);
  }
  if (strcmp(how, "ppoll") == 0) {
    struct pollfd p = {fd, POLLIN, 0};
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    return ppoll(&p, 1, ms < 0 ? NULL : &ts, NULL);
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  return select(fd + 1, &set, NULL, NULL, &tv);
}

int main(int argc, char** argv) {
  kavra_sim_api_fn get = (kavra_sim_api_fn)dlsym(RTLD_DEFAULT, "kavra_sim_api");
  sim = get != NULL ? get(KAVRA_SIM_API_VERSION) : NULL;
  if (sim == NULL) {
    fprintf(stderr, "not on the simulator\n");
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    char cmd[512];
    snprintf(cmd, sizeof cmd, "%s", argv[i]);
    char* colon = strchr(cmd, ':');
    const char* arg = colon != NULL ? colon + 1 : "";
    if (colon != NULL) *colon = '\0';
    long ret = 0;
    int err = 0;
    if (open_chip() < 0) {
      perror("open /dev/gpiochip0");
      return 1;
    }
    if (strcmp(cmd, "spi0") == 0 || strcmp(cmd, "spi1") == 0) {
      uint8_t tx[64], rx[64];
      size_t n = parse_hex(arg, tx, sizeof tx);
      ret = spi_message(cmd[3] - '0', tx, rx, n);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"rx\":\"");
      for (size_t k = 0; ret >= 0 && k < n; ++k) printf("%02x", rx[k]);
      printf("\"}\n");
      continue;
    }
    if (strcmp(cmd, "ce0") == 0 || strcmp(cmd, "ce1") == 0) {
      int n = cmd[2] - '0';
      if (ce[n] < 0) {
        struct gpiohandle_request req;
        memset(&req, 0, sizeof req);
        req.lineoffsets[0] = n == 0 ? 22 : 24;
        req.lines = 1;
        req.flags = GPIOHANDLE_REQUEST_OUTPUT;
        strcpy(req.consumer_label, "ce");
        if (ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) == 0) ce[n] = req.fd;
      }
      struct gpiohandle_data data;
      memset(&data, 0, sizeof data);
      data.values[0] = (uint8_t)atoi(arg);
      ret = ioctl(ce[n], GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "sleep") == 0) {
      /* 64 bits: ten seconds of nanoseconds overflow a 32-bit long. */
      long long ns = atoll(arg);
      struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
      ret = nanosleep(&ts, NULL);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "ev") == 0) {
      struct gpioevent_request req;
      memset(&req, 0, sizeof req);
      char label[64] = "";
      sscanf(arg, "%u:%x:%x:%63s", &req.lineoffset, &req.eventflags, &req.handleflags, label);
      strncpy(req.consumer_label, label, sizeof req.consumer_label - 1);
      req.fd = -1;
      ret = ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &req);
      err = errno;
      if (ret == 0) event_fd = req.fd;
      print_head(argv[i], ret, err);
      printf(",\"fd\":%d", ret == 0 ? req.fd : -1);
      if (ret == 0) printf(",\"cloexec\":%d", (fcntl(req.fd, F_GETFD) & FD_CLOEXEC) != 0);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "handle") == 0) {
      struct gpiohandle_request req;
      memset(&req, 0, sizeof req);
      sscanf(arg, "%u:%x", &req.lineoffsets[0], &req.flags);
      req.lines = 1;
      strcpy(req.consumer_label, "handle");
      ret = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req);
      err = errno;
      if (ret == 0) handle_fd = req.fd;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "config") == 0) {
      struct gpiohandle_config config;
      memset(&config, 0, sizeof config);
      config.flags = (uint32_t)strtoul(arg, NULL, 16);
      ret = ioctl(handle_fd, GPIOHANDLE_SET_CONFIG_IOCTL, &config);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "log") == 0) {
      print_head(argv[i], 0, 0);
      printf(",\"entries\":[");
      int first = 1;
      need_log(&first);
      printf("]}\n");
      continue;
    }
    if (strcmp(cmd, "writes") == 0) {
      print_head(argv[i], 0, 0);
      printf(",\"entries\":[");
      int first = 1;
      if (sim->log(visit_write, &first) != 0) {
        fprintf(stderr, "log refused: %s\n", sim->error());
        return 1;
      }
      printf("]}\n");
      continue;
    }
    if (strcmp(cmd, "irq") == 0) {
      int asserted = -1;
      ret = sim->irq(arg, &asserted);
      print_head(argv[i], ret, 0);
      printf(",\"asserted\":%d}\n", asserted);
      continue;
    }
    if (strcmp(cmd, "closehandle") == 0) {
      ret = close(handle_fd);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "nonblock") == 0) {
      int fd = named_fd(arg);
      ret = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "fionbio") == 0 || strcmp(cmd, "fioclex") == 0) {
      int on = 1;
      ret = cmd[3] == 'n' ? ioctl(event_fd, FIONBIO, &on) : ioctl(event_fd, FIOCLEX);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"flags\":%d,\"fd\":%d}\n", fcntl(event_fd, F_GETFL), fcntl(event_fd, F_GETFD));
      continue;
    }
    if (strcmp(cmd, "spin") == 0) {
      long looks = 0;
      ret = spin(atoi(arg), &looks);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"ready\":%ld,\"looks\":%ld}\n", ret, looks);
      continue;
    }
    if (strcmp(cmd, "mono") == 0) {
      print_head(argv[i], 0, 0);
      printf(",\"mono\":%llu}\n", (unsigned long long)monotonic_ns());
      continue;
    }
    if (strcmp(cmd, "epoll") == 0 || strcmp(cmd, "poll") == 0 || strcmp(cmd, "ppoll") == 0 ||
        strcmp(cmd, "select") == 0) {
      ret = wait_for(cmd, arg);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"ready\":%ld}\n", ret);
      continue;
    }
    if (strcmp(cmd, "read") == 0) {
      static unsigned char buf[4096];
      size_t size = (size_t)atol(arg);
      ret = read(event_fd, buf, size);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"events\":[");
      for (long k = 0; ret > 0 && k < ret / (long)sizeof(struct gpioevent_data); ++k) {
        struct gpioevent_data e;
        memcpy(&e, buf + k * sizeof e, sizeof e);
        printf("%s{\"t\":%llu,\"id\":%u}", k ? "," : "", (unsigned long long)e.timestamp, e.id);
      }
      printf("]}\n");
      continue;
    }
    if (strcmp(cmd, "value") == 0) {
      struct gpiohandle_data data;
      memset(&data, 0xAA, sizeof data);
      ret = ioctl(event_fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"value\":%d}\n", data.values[0]);
      continue;
    }
    if (strcmp(cmd, "ioctl") == 0) {
      unsigned long request = strtoul(arg, NULL, 16);
      struct gpiohandle_data data;
      memset(&data, 0, sizeof data);
      ret = ioctl(event_fd, request, &data);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "dupclose") == 0 || strcmp(cmd, "dupchip") == 0) {
      int* which = cmd[3] == 'c' && cmd[4] == 'l' ? &event_fd : &chip;
      int copy = dup(*which);
      ret = copy < 0 ? -1 : close(*which);
      err = errno;
      if (copy >= 0) *which = copy;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "close") == 0) {
      ret = close(event_fd);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "watch") == 0) {
      struct gpioline_info info;
      memset(&info, 0, sizeof info);
      info.line_offset = (uint32_t)atoi(arg);
      ret = ioctl(chip, GPIO_GET_LINEINFO_WATCH_IOCTL, &info);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"flags\":%u,\"consumer\":\"%s\"}\n", ret == 0 ? info.flags : 0,
             ret == 0 ? info.consumer : "");
      continue;
    }
    if (strcmp(cmd, "unwatch") == 0) {
      uint32_t offset = (uint32_t)atoi(arg);
      ret = ioctl(chip, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &offset);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "readinfo") == 0) {
      static unsigned char buf[4096];
      size_t size = (size_t)atol(arg);
      ret = read(chip, buf, size);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"infos\":[");
      for (long k = 0; ret > 0 && k < ret / (long)sizeof(struct gpioline_info_changed); ++k) {
        struct gpioline_info_changed c;
        memcpy(&c, buf + k * sizeof c, sizeof c);
        printf("%s{\"offset\":%u,\"type\":%u,\"t\":%llu,\"flags\":%u,\"consumer\":\"%s\"}",
               k ? "," : "", c.info.line_offset, c.event_type, (unsigned long long)c.timestamp,
               c.info.flags, c.info.consumer);
      }
      printf("]}\n");
      continue;
    }
    if (strcmp(cmd, "openchip") == 0) {
      close(chip);
      chip = open("/dev/gpiochip0",
                  O_RDWR | O_CLOEXEC | (strcmp(arg, "nonblock") == 0 ? O_NONBLOCK : 0));
      ret = chip < 0 ? -1 : 0;
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"flags\":%d}\n", fcntl(chip, F_GETFL));
      continue;
    }
    if (strcmp(cmd, "revents") == 0) {
      struct pollfd p = {
          named_fd(arg),
          POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLRDBAND | POLLWRNORM | POLLWRBAND, 0};
      ret = poll(&p, 1, 0);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"revents\":%d}\n", p.revents);
      continue;
    }
    if (strcmp(cmd, "name") == 0) {
      char link[64], target[128];
      snprintf(link, sizeof link, "/proc/self/fd/%d", named_fd(arg));
      ret = readlink(link, target, sizeof target - 1);
      err = errno;
      target[ret > 0 ? ret : 0] = '\0';
      print_head(argv[i], ret, err);
      printf(",\"name\":\"%s\"}\n", target);
      continue;
    }
    if (strcmp(cmd, "req") == 0) {
      struct gpio_v2_line_request req;
      memset(&req, 0, sizeof req);
      char* rest = strchr(arg, ':');
      if (rest == NULL) {
        fprintf(stderr, "req needs flags\n");
        return 2;
      }
      char offsets[256];
      snprintf(offsets, sizeof offsets, "%.*s", (int)(rest - arg), arg);
      char* save = NULL;
      for (char* o = strtok_r(offsets, ",", &save); o != NULL && req.num_lines < GPIO_V2_LINES_MAX;
           o = strtok_r(NULL, ",", &save)) {
        req.offsets[req.num_lines++] = (uint32_t)strtoul(o, NULL, 10);
      }
      char spec[256];
      snprintf(spec, sizeof spec, "%s", rest + 1);
      parse_config(spec, &req.config, &req);
      req.fd = -1;
      ret = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
      err = errno;
      if (ret == 0) request_fd = req.fd;
      print_head(argv[i], ret, err);
      printf(",\"fd\":%d", ret == 0 ? req.fd : -1);
      if (ret == 0) printf(",\"cloexec\":%d", (fcntl(req.fd, F_GETFD) & FD_CLOEXEC) != 0);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "reqcfg") == 0) {
      struct gpio_v2_line_config config;
      char spec[256];
      snprintf(spec, sizeof spec, "%s", arg);
      parse_config(spec, &config, NULL);
      ret = ioctl(request_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "get") == 0 || strcmp(cmd, "set") == 0) {
      struct gpio_v2_line_values values;
      memset(&values, 0, sizeof values);
      char* colon2 = NULL;
      values.mask = strtoull(arg, &colon2, 16);
      if (cmd[0] == 's' && colon2 != NULL && *colon2 == ':')
        values.bits = strtoull(colon2 + 1, NULL, 16);
      if (cmd[0] == 'g') values.bits = 0xAAAAAAAAAAAAAAAAull;
      ret = ioctl(request_fd,
                  cmd[0] == 'g' ? GPIO_V2_LINE_GET_VALUES_IOCTL : GPIO_V2_LINE_SET_VALUES_IOCTL,
                  &values);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"bits\":%llu}\n", ret == 0 ? (unsigned long long)values.bits : 0ull);
      continue;
    }
    if (strcmp(cmd, "readev") == 0) {
      static unsigned char buf[8192];
      size_t size = (size_t)atol(arg);
      ret = read(request_fd, buf, size);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"events\":[");
      for (long k = 0; ret > 0 && k < ret / (long)sizeof(struct gpio_v2_line_event); ++k) {
        struct gpio_v2_line_event e;
        memcpy(&e, buf + k * sizeof e, sizeof e);
        printf("%s{\"t\":%llu,\"id\":%u,\"offset\":%u,\"seqno\":%u,\"lseqno\":%u}", k ? "," : "",
               (unsigned long long)e.timestamp_ns, e.id, e.offset, e.seqno, e.line_seqno);
      }
      printf("]}\n");
      continue;
    }
    if (strcmp(cmd, "closereq") == 0) {
      ret = close(request_fd);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "info2") == 0 || strcmp(cmd, "watch2") == 0) {
      struct gpio_v2_line_info info;
      memset(&info, 0, sizeof info);
      info.offset = (uint32_t)atoi(arg);
      if (strstr(arg, ":pad") != NULL) info.padding[3] = 1;
      ret =
          ioctl(chip, cmd[0] == 'i' ? GPIO_V2_GET_LINEINFO_IOCTL : GPIO_V2_GET_LINEINFO_WATCH_IOCTL,
                &info);
      err = errno;
      print_head(argv[i], ret, err);
      if (ret == 0) {
        printf(",");
        print_info2(&info);
      }
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "readinfo2") == 0) {
      static unsigned char buf[8192];
      size_t size = (size_t)atol(arg);
      ret = read(chip, buf, size);
      err = errno;
      print_head(argv[i], ret, err);
      printf(",\"infos\":[");
      for (long k = 0; ret > 0 && k < ret / (long)sizeof(struct gpio_v2_line_info_changed); ++k) {
        struct gpio_v2_line_info_changed c;
        memcpy(&c, buf + k * sizeof c, sizeof c);
        printf("%s{\"type\":%u,\"t\":%llu,", k ? "," : "", c.event_type,
               (unsigned long long)c.timestamp_ns);
        print_info2(&c.info);
        printf("}");
      }
      printf("]}\n");
      continue;
    }
    if (strcmp(cmd, "v2ioctl") == 0) {
      unsigned long request = strtoul(arg, NULL, 16);
      struct gpio_v2_line_config config;
      memset(&config, 0, sizeof config);
      ret = ioctl(request_fd, request, &config);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "fault") == 0) {
      static const struct {
        const char* name;
        enum kavra_sim_fault_kind kind;
      } kinds[] = {
#define KIND(kind, name, point, error, members) {name, KAVRA_SIM_##kind},
          KAVRA_SIM_FAULT_KINDS(KIND)
#undef KIND
      };
      char name[64] = "";
      int chip_number = 0, line = 0;
      sscanf(arg, "%63[^:]:%d:%d", name, &chip_number, &line);
      struct kavra_sim_fault f;
      memset(&f, 0, sizeof f);
      f.kind = (enum kavra_sim_fault_kind) - 1;
      for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        if (strcmp(kinds[k].name, name) == 0) f.kind = kinds[k].kind;
      }
      f.chip = chip_number;
      f.line = line;
      f.nth = f.count = KAVRA_SIM_UNSET;
      ret = sim->inject(&f);
      if (ret != 0) fprintf(stderr, "inject refused: %s\n", sim->error());
      print_head(argv[i], ret, 0);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "ce") == 0) {
      struct kavra_sim_radio_state state;
      ret = sim->radio_state(arg, &state);
      print_head(argv[i], ret, 0);
      printf(",\"ce\":%d}\n", ret == 0 ? state.ce : -1);
      continue;
    }
    if (strcmp(cmd, "badaddr") == 0) {
      ret = ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, NULL);
      err = errno;
      print_head(argv[i], ret, err);
      printf("}\n");
      continue;
    }
    if (strcmp(cmd, "thread") == 0) {
      static struct delayed d;
      char hex[200] = "";
      sscanf(arg, "%ld:%199s", &d.ns, hex);
      d.len = parse_hex(hex, d.tx, sizeof d.tx);
      pthread_t t;
      ret = pthread_create(&t, NULL, send_later, &d);
      pthread_detach(t);
      print_head(argv[i], ret == 0 ? 0 : -1, ret);
      printf("}\n");
      continue;
    }
    fprintf(stderr, "unknown command %s\n", argv[i]);
    return 2;
  }
  return 0;
}
