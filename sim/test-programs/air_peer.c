/*
 * A raw peer of an air server, speaking its protocol by hand (host byte
 * order, a 32-bit length in front of every message), to show what the
 * server does with peers that are no well-behaved program:
 *
 *   air_peer AIR UID MODE [ARG]
 *
 * connects to the air AIR of the user UID (the socket
 * "\0kavra-air-UID-AIR") and then, by MODE:
 *
 *   hello VERSION   sends a Hello of that protocol version; prints the
 *                   server's answer: "accepted" or "refused REASON"
 *   stall BOARD     joins as a program on BOARD (empty: a board of its
 *                   own), requests line 5 of chip 0 and prints "held ERRNO",
 *                   sends the first bytes of a request and nothing more
 *   noread          joins as a program and sends requests without reading
 *                   a reply
 *   request BOARD   joins on BOARD, requests line 5 of chip 0, prints
 *                   "errno ERRNO" and exits
 *   idle N          opens N connections that say nothing
 *
 * The stalling modes then print "dropped MS" once the server closed the
 * connection (MS: milliseconds since the stall began), or "kept" when it
 * did not within 10 s; idle prints "open N" and waits for its standard
 * input to close. Exit status 0, or 1 when the peer could not connect.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kHello = 1, kNow = 6, kRequestLines = 26 };
static const uint32_t kMagic = 0x7276616b;
static const uint32_t kVersion = 2;

static const char* air;
static const char* uid;

static int connect_air(void) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "kavra-air-%s-%s", uid, air);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, len) < 0) return -1;
  return fd;
}

struct msg {
  uint8_t bytes[512];
  size_t n;
};
static void put(struct msg* m, const void* p, size_t n) {
  memcpy(m->bytes + m->n, p, n);
  m->n += n;
}
static void put8(struct msg* m, uint8_t v) { put(m, &v, 1); }
static void put32(struct msg* m, uint32_t v) { put(m, &v, 4); }
static void put64(struct msg* m, uint64_t v) { put(m, &v, 8); }
static void put_string(struct msg* m, const char* s) {
  put32(m, (uint32_t)strlen(s));
  put(m, s, strlen(s));
}
static void begin(struct msg* m, uint8_t op) {
  m->n = 4;
  put8(m, op);
}
static void finish(struct msg* m) {
  const uint32_t n = (uint32_t)(m->n - 4);
  memcpy(m->bytes, &n, 4);
}
static int send_msg(int fd, struct msg* m) {
  finish(m);
  return send(fd, m->bytes, m->n, MSG_NOSIGNAL) == (ssize_t)m->n ? 0 : -1;
}

static int read_all(int fd, void* p, size_t n) {
  uint8_t* at = p;
  while (n > 0) {
    const ssize_t k = recv(fd, at, n, 0);
    if (k <= 0) return -1;
    at += k;
    n -= (size_t)k;
  }
  return 0;
}
// One whole message into buf (at most cap bytes kept); its length, or -1.
static long receive(int fd, uint8_t* buf, size_t cap) {
  uint32_t n = 0;
  if (read_all(fd, &n, 4) < 0) return -1;
  uint8_t scratch[256];
  for (uint32_t got = 0; got < n;) {
    const size_t want = n - got < sizeof scratch ? n - got : sizeof scratch;
    if (read_all(fd, scratch, want) < 0) return -1;
    if (got < cap) memcpy(buf + got, scratch, want < cap - got ? want : cap - got);
    got += (uint32_t)want;
  }
  return n;
}

static int hello(int fd, uint32_t version, const char* board, char* reason, size_t cap) {
  struct msg m;
  begin(&m, kHello);
  put32(&m, kMagic);
  put32(&m, version);
  put_string(&m, air);
  put_string(&m, board);
  put64(&m, (uint64_t)getpid());
  (void)send_msg(fd, &m);  // a refusal may have closed it already
  uint8_t reply[512];
  const long n = receive(fd, reply, sizeof reply);
  if (n < 9) {
    snprintf(reason, cap, "no answer");
    return -1;
  }
  if (reply[8] == 0) return 0;
  uint32_t len = 0;
  memcpy(&len, reply + 9, 4);
  if (len > cap - 1) len = (uint32_t)cap - 1;
  if (len > (uint32_t)(n - 13)) len = (uint32_t)(n - 13);
  memcpy(reason, reply + 13, len);
  reason[len] = '\0';
  return -1;
}

static void join(int fd, const char* board) {
  char reason[512];
  if (hello(fd, kVersion, board, reason, sizeof reason) < 0) {
    printf("refused %s\n", reason);
    exit(0);
  }
}

// Line 5 of chip 0 as an input; the errno of the answer.
static int request_line(int fd) {
  struct msg m;
  begin(&m, kRequestLines);
  put32(&m, 0);  // chip
  put32(&m, 1);  // one line
  put32(&m, 5);  // offset
  put8(&m, 1);   // input
  put32(&m, 0);  // flags
  put32(&m, 0);  // debounce
  put_string(&m, "air-peer");
  if (send_msg(fd, &m) < 0) return -1;
  uint8_t reply[512];
  const long n = receive(fd, reply, sizeof reply);
  if (n < 16) return -1;
  int32_t err = 0;
  memcpy(&err, reply + 12, 4);  // after the clock and the answer's length
  return err;
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// Waits until the server closes the connection; with `flood`, sends
// requests meanwhile as fast as the socket takes them, reading nothing.
static void until_dropped(int fd, int flood) {
  const double start = now_ms();
  struct msg m;
  begin(&m, kNow);
  finish(&m);
  while (now_ms() - start < 10000) {
    if (flood) {
      const ssize_t k = send(fd, m.bytes, m.n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed
    }
    struct pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, flood ? 1 : 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      break;
    }
  }
  const double waited = now_ms() - start;
  if (waited >= 10000) {
    printf("kept\n");
  } else {
    printf("dropped %.0f\n", waited);
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: air_peer AIR UID MODE [ARG]\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  air = argv[1];
  uid = argv[2];
  const char* mode = argv[3];
  const char* arg = argc > 4 ? argv[4] : "";
  if (strcmp(mode, "idle") == 0) {
    const int n = atoi(arg);
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    int opened = 0;
    while (opened < n && connect_air() >= 0) ++opened;
    printf("open %d\n", opened);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }
  const int fd = connect_air();
  if (fd < 0) {
    perror("air_peer: connect");
    return 1;
  }
  if (strcmp(mode, "hello") == 0) {
    char reason[512];
    if (hello(fd, (uint32_t)strtoul(arg, NULL, 10), "", reason, sizeof reason) == 0) {
      printf("accepted\n");
    } else {
      printf("refused %s\n", reason);
    }
    return 0;
  }
  if (strcmp(mode, "request") == 0) {
    join(fd, arg);
    printf("errno %d\n", request_line(fd));
    return 0;
  }
  if (strcmp(mode, "stall") == 0) {
    join(fd, arg);
    printf("held %d\n", request_line(fd));
    // Four bytes of a length and one of an operation, of a message of ten.
    const uint8_t half[5] = {10, 0, 0, 0, kNow};
    if (send(fd, half, sizeof half, MSG_NOSIGNAL) != (ssize_t)sizeof half) return 1;
    until_dropped(fd, 0);
    return 0;
  }
  if (strcmp(mode, "noread") == 0) {
    join(fd, "");
    until_dropped(fd, 1);
    return 0;
  }
  fprintf(stderr, "air_peer: unknown mode %s\n", mode);
  return 2;
}
