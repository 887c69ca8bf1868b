/*
 * The simulator's control interface, for code that runs on the simulator
 * (the kavra_sim.so preload library): the topology, the virtual clock, the
 * log, faults, the chips' registers and FIFOs, and the air. The JavaScript
 * control API (require('kavra/sim')) is built on it; so are C test programs.
 *
 * The library exports one entry point, found in the running process:
 *
 *     kavra_sim_api_fn get = (kavra_sim_api_fn)dlsym(RTLD_DEFAULT, "kavra_sim_api");
 *     const struct kavra_sim_api_v1 *sim = get != NULL ? get(1) : NULL;
 *
 * No entry point: the program does not run on the simulator. A version the
 * library does not provide gives NULL. The table lives as long as the process.
 *
 * Conventions:
 *  - A call that can refuse returns 0, or -1 having changed nothing; error()
 *    then tells the calling thread why (for instance "addr must be an
 *    integer from 0 to 31"), until its next refused call, and failure()
 *    tells it in full (the errno, call and file when the operating system
 *    refused).
 *  - Times are virtual nanoseconds. Radios are named by their spidev, "B.C".
 *  - Integer arguments are int64_t. KAVRA_SIM_UNSET stands for an argument
 *    that is not given: a required one is refused ("<name> is required"),
 *    an optional one takes the default its comment names.
 *    KAVRA_SIM_NOT_INTEGER stands for a value that is no integer (a binding
 *    passes it for a fraction or a string); every argument refuses it with
 *    its range. Real-valued arguments take NaN for not given.
 *  - Strings are NUL-terminated; NULL is not given. Byte sequences are a
 *    pointer and a length; the call copies what it keeps.
 *  - Lists are handed to a visitor, one record at a time, in order. The
 *    visits run after the simulator's lock is released, so a visitor may call
 *    this interface; a record, and what it points to, lasts for its visit.
 *  - Every call is thread-safe. The allocations of a call, its visits
 *    included, are the simulator's and not counted by allocations(); now()
 *    and allocations() never allocate, so native code may read them around
 *    work that must not allocate.
 *
 * Valid C99 and C++.
 */
#ifndef KAVRA_SIM_H
#define KAVRA_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRA_SIM_API_VERSION 1

#define KAVRA_SIM_UNSET INT64_MIN
#define KAVRA_SIM_NOT_INTEGER (INT64_MIN + 1)

enum kavra_sim_variant { KAVRA_SIM_PLUS = 0, KAVRA_SIM_OLDER = 1 };

/* Numbered as the module's DataRate. */
enum kavra_sim_rate { KAVRA_SIM_1MBPS = 0, KAVRA_SIM_2MBPS = 1, KAVRA_SIM_250KBPS = 2 };

/* ---- The log ---- */

enum kavra_sim_log_kind {
  KAVRA_SIM_LOG_SPI,        /* one SPI message (one chip-select frame) */
  KAVRA_SIM_LOG_SPI_CONFIG, /* an SPI configuration request */
  KAVRA_SIM_LOG_CE,         /* GPIOHANDLE_SET_LINE_VALUES (or its v2 form) on a line */
  KAVRA_SIM_LOG_SLEEP,      /* a sleep of the radio thread */
  KAVRA_SIM_LOG_GPIO,       /* a request on a GPIO chip or line handle */
  KAVRA_SIM_LOG_OPEN,       /* open of a virtual device */
  KAVRA_SIM_LOG_CLOSE,      /* close of a virtual descriptor */
  KAVRA_SIM_LOG_OPENDIR     /* a listing of /dev */
};

/* The spidev configuration requests, as <linux/spi/spidev.h> names them
   after SPI_IOC_. */
enum kavra_sim_spi_request {
  KAVRA_SIM_WR_MODE,
  KAVRA_SIM_RD_MODE,
  KAVRA_SIM_WR_BITS_PER_WORD,
  KAVRA_SIM_RD_BITS_PER_WORD,
  KAVRA_SIM_WR_MAX_SPEED_HZ,
  KAVRA_SIM_RD_MAX_SPEED_HZ,
  KAVRA_SIM_WR_MODE32,
  KAVRA_SIM_RD_MODE32,
  KAVRA_SIM_WR_LSB_FIRST,
  KAVRA_SIM_RD_LSB_FIRST
};

/* GPIO_GET_CHIPINFO_IOCTL, GPIO_GET_LINEINFO_IOCTL, GPIO_GET_LINEHANDLE_IOCTL,
   GPIOHANDLE_SET_CONFIG_IOCTL, GPIO_GET_LINEEVENT_IOCTL and a read() of a
   line-event handle. */
enum kavra_sim_gpio_request {
  KAVRA_SIM_GPIO_CHIPINFO,
  KAVRA_SIM_GPIO_LINEINFO,
  KAVRA_SIM_GPIO_LINEHANDLE,
  KAVRA_SIM_GPIO_SETCONFIG,
  KAVRA_SIM_GPIO_LINEEVENT,
  KAVRA_SIM_GPIO_EVENTREAD
};

enum kavra_sim_sleep_call { KAVRA_SIM_CLOCK_NANOSLEEP, KAVRA_SIM_NANOSLEEP };

/* One entry; each field names the kinds that fill it. */
struct kavra_sim_log_entry {
  uint64_t t; /* the virtual time at which it started */
  enum kavra_sim_log_kind kind;
  int ok;    /* all but close and sleep: 1, or 0 when the request failed */
  int error; /* the errno of a failed request */

  const char* device; /* spi, spi config: the spidev, "B.C" */
  /* spi: the bytes sent and received; a failed message received none. */
  const uint8_t* tx;
  size_t tx_length;
  const uint8_t* rx;
  size_t rx_length;
  enum kavra_sim_spi_request spi_request; /* spi config */
  uint32_t value; /* spi config: the value written or read; ce: the value written;
                     gpio LINEEVENT: the event flags (GPIOEVENT_REQUEST_*);
                     gpio EVENTREAD: the records read */

  int chip;          /* ce, gpio: the GPIO chip's number */
  int line;          /* ce: the line; gpio LINEINFO: the offset asked for; EVENTREAD: the line */
  int level;         /* ce: the physical pin level */
  int ce;            /* ce: the chip's CE input, 0 or 1; -1 when no radio is wired there */
  const char* radio; /* ce: that radio's spidev; NULL when none */

  uint64_t ns;                    /* sleep: the time asked for */
  enum kavra_sim_sleep_call call; /* sleep */
  int clock;                      /* sleep: the clock id (CLOCK_REALTIME, ...) */

  enum kavra_sim_gpio_request gpio_request; /* gpio */
  /* gpio LINEHANDLE, SETCONFIG: the request's offsets, flags and default values;
     LINEEVENT: its one offset and handle flags (no default values) */
  const uint32_t* offsets;
  size_t offset_count;
  uint32_t flags;
  const uint8_t* defaults;
  size_t default_count;
  const char* consumer; /* gpio LINEHANDLE, LINEEVENT */

  /* gpio LINEHANDLE, LINEEVENT: the handle (-1 when none was made); EVENTREAD: the
     handle read; open, close: the descriptor (-1 when none was made) */
  int fd;
  const char* path; /* open, close, opendir */
};

typedef void (*kavra_sim_log_fn)(void* context, const struct kavra_sim_log_entry* entry);

enum kavra_sim_descriptor_kind {
  KAVRA_SIM_FD_GPIOCHIP = 1,   /* /dev/gpiochipN */
  KAVRA_SIM_FD_LINEHANDLE = 2, /* a GPIO line handle, "anon_inode:gpio-linehandle" */
  KAVRA_SIM_FD_SPIDEV = 3,     /* /dev/spidevB.C */
  KAVRA_SIM_FD_LINEEVENT = 4,  /* a GPIO line event handle, "anon_inode:gpio-event" */
  KAVRA_SIM_FD_LINEREQUEST = 5 /* a GPIO v2 line request, "anon_inode:gpio-line" */
};

struct kavra_sim_descriptor {
  int fd;
  const char* path;
  enum kavra_sim_descriptor_kind kind;
  int stale; /* its device went away with a reset() */
};

typedef void (*kavra_sim_descriptor_fn)(void* context, const struct kavra_sim_descriptor* d);

/* ---- Faults ---- */

/* What a fault kind takes besides its kind: a chip, a line, a device, an
   SPI configuration request; a counted kind also takes nth and count (the
   window of matching events it fails), and its other members then only
   narrow which events count (not given: any). The other kinds require
   every member they take. */
#define KAVRA_SIM_TAKES_CHIP 1
#define KAVRA_SIM_TAKES_LINE 2
#define KAVRA_SIM_TAKES_DEVICE 4
#define KAVRA_SIM_TAKES_REQUEST 8
#define KAVRA_SIM_COUNTED 16

/* The fault kinds, one row each, in the order of enum kavra_sim_fault_kind:
   X(KIND, "name", Point, ERRNO, members). "name" is the kind's name in the
   JavaScript API (inject({ fault: 'name', ... })); Point the place in the
   simulator where it strikes (Open: open() of a device node; DeviceNode:
   the node itself, in open(), stat(), the /dev listing and sysfs;
   LineHolder: the line's holder, in line information and requests; the
   others the request or call of that name); ERRNO what the failing call
   answers; members the KAVRA_SIM_TAKES_ and KAVRA_SIM_COUNTED bits. A fault
   at Open with EACCES refuses access() too, as a device without permission
   does. */
#define KAVRA_SIM_FAULT_KINDS(X)                                                                  \
  /* opendir of /dev fails */                                                                     \
  X(LIST_DEV, "listDev", ListDev, EACCES, 0)                                                      \
  /* opening /dev/gpiochip<chip> fails */                                                         \
  X(CHIP_OPEN, "chipOpen", Open, EACCES, KAVRA_SIM_TAKES_CHIP)                                    \
  /* GPIO_GET_CHIPINFO_IOCTL on <chip> fails */                                                   \
  X(CHIP_INFO, "chipInfo", ChipInfo, EIO, KAVRA_SIM_TAKES_CHIP)                                   \
  /* <line> of <chip> is held by another consumer ("kavra-sim-busy") */                           \
  X(LINE_BUSY, "lineBusy", LineHolder, EBUSY, KAVRA_SIM_TAKES_CHIP | KAVRA_SIM_TAKES_LINE)        \
  /* GPIO_GET_LINEINFO_IOCTL (v1 or v2) on <chip> fails */                                        \
  X(LINE_INFO, "lineInfo", LineInfo, EIO, KAVRA_SIM_TAKES_CHIP)                                   \
  /* <request> on <device> fails and changes nothing */                                           \
  X(SPI_CONFIG, "spiConfig", SpiConfig, EINVAL, KAVRA_SIM_TAKES_DEVICE | KAVRA_SIM_TAKES_REQUEST) \
  /* <device> is absent: not listed, and opening it fails */                                      \
  X(MISSING_SPIDEV, "missingSpidev", DeviceNode, ENOENT, KAVRA_SIM_TAKES_DEVICE)                  \
  /* the <nth> SPI message from now and <count> - 1 after it fail (of <device>) */                \
  X(SPI_MESSAGE, "spiMessage", SpiMessage, EIO, KAVRA_SIM_COUNTED | KAVRA_SIM_TAKES_DEVICE)       \
  /* the <nth> line-value write (v1 or v2) from now and <count> - 1 after it fail */              \
  X(CE_WRITE, "ceWrite", LineValues, EIO,                                                         \
    KAVRA_SIM_COUNTED | KAVRA_SIM_TAKES_CHIP | KAVRA_SIM_TAKES_LINE)                              \
  /* GPIO_GET_LINEEVENT_IOCTL for <line> of <chip> fails after its checks; v2 edges: ENXIO */     \
  X(LINE_EVENT, "lineEvent", LineEvent, ENODEV, KAVRA_SIM_TAKES_CHIP | KAVRA_SIM_TAKES_LINE)      \
  /* the <nth> read() of a line-event handle from now and <count> - 1 after it fail */            \
  X(EVENT_READ, "eventRead", EventRead, EIO,                                                      \
    KAVRA_SIM_COUNTED | KAVRA_SIM_TAKES_CHIP | KAVRA_SIM_TAKES_LINE)                              \
  /* opening /dev/spidev<device> fails, as for a user outside the spi group */                    \
  X(SPIDEV_OPEN, "spidevOpen", Open, EACCES, KAVRA_SIM_TAKES_DEVICE)                              \
  /* opening /dev/spidev<device> fails, as while another user has it */                           \
  X(SPIDEV_BUSY, "spidevBusy", Open, EBUSY, KAVRA_SIM_TAKES_DEVICE)                               \
  /* (the end of the table) */

#define KAVRA_SIM_FAULT_ENUMERATOR(kind, name, point, error, members) KAVRA_SIM_##kind,
enum kavra_sim_fault_kind { KAVRA_SIM_FAULT_KINDS(KAVRA_SIM_FAULT_ENUMERATOR) };
#undef KAVRA_SIM_FAULT_ENUMERATOR

/* The counted kinds disarm themselves after their last failure; the others
   stay armed until cleared. */
struct kavra_sim_fault {
  enum kavra_sim_fault_kind kind;
  int64_t chip;                       /* 0 to 255; a counted kind: UNSET for any chip */
  int64_t line;                       /* 0 to 65535; a counted kind: UNSET for any line */
  const char* device;                 /* a spidev, "B.C"; a counted kind: NULL for any device */
  enum kavra_sim_spi_request request; /* the kinds that take a request */
  int64_t nth;                        /* 0 (the next) to 10^15; UNSET: 0 */
  int64_t count;                      /* 1 to 10^15; UNSET: 1 */
};

/* ---- Radios ---- */

struct kavra_sim_radio_state {
  int ce;           /* the chip's CE input */
  const char* mode; /* "power-down", "starting", "standby-I", "standby-II", "tx", "rx", ... */
  int carrier;      /* emitting a constant carrier */
  enum kavra_sim_variant variant;
};

/* A FIFO entry, head first. pipe: the receive pipe it arrived on, or the
   pipe of an acknowledgement payload. */
struct kavra_sim_fifo_entry {
  const uint8_t* payload;
  size_t length;
  int pipe;
  int no_ack;      /* transmit FIFO: written with W_TX_PAYLOAD_NO_ACK */
  int ack_payload; /* transmit FIFO: written with W_ACK_PAYLOAD */
};

typedef void (*kavra_sim_fifo_fn)(void* context, const struct kavra_sim_fifo_entry* entry);

/* ---- The air ---- */

/* A packet from an emulated foreign transmitter. */
struct kavra_sim_foreign_packet {
  int64_t channel;        /* 0 to 127 */
  int64_t data_rate;      /* enum kavra_sim_rate */
  const uint8_t* address; /* 2 to 5 bytes, least significant first (register order) */
  size_t address_length;
  const uint8_t* payload; /* 0 to 32 bytes */
  size_t payload_length;
  int64_t crc_length; /* 0 to 2 bytes; UNSET: 2 */
  int64_t pid;        /* 0 to 3; UNSET: 0 */
  int no_ack;
  int shockburst; /* the old format, without the control field */
};

/* A packet that went on air. */
struct kavra_sim_packet {
  uint64_t start;
  uint64_t end;
  int channel;
  enum kavra_sim_rate data_rate;
  const uint8_t* address; /* register order */
  size_t address_length;
  const uint8_t* payload;
  size_t payload_length;
  int pid;
  int no_ack;
  int ack; /* an acknowledgement sent by a receiver */
  int shockburst;
  int crc_length;
  unsigned crc;
  /* The bits as they went on air, first bit = most significant bit of
     raw[0]: preamble, address, control field, payload, CRC, zero-padded. */
  const uint8_t* raw;
  size_t raw_length;
  const char* source; /* the sender's spidev, or "foreign" */
  int lost;           /* dropped by the loss model */
  int corrupted;      /* a bit flipped by the corruption model (raw shows it) */
};

typedef void (*kavra_sim_packet_fn)(void* context, const struct kavra_sim_packet* packet);

/* ---- Refusals ---- */

/* Why a call was refused. When the operating system refused (the pcap file
   cannot be opened or written), `error` is its errno, `syscall` the call
   that failed ("open", "write") and `path` the file; when an argument was
   refused, `error` is 0 and both are NULL. */
struct kavra_sim_failure {
  const char* message; /* as error() gives it */
  int error;
  const char* syscall;
  const char* path;
};

/* A JSON text and its length. */
typedef void (*kavra_sim_text_fn)(void* context, const char* text, size_t length);

struct kavra_sim_api_v1 {
  /* Why the calling thread's last refused call was refused. */
  const char* (*error)(void);

  /* Topology and clock. */

  /* Replaces the topology with a JSON document (the default for NULL) and
     clears the log, the capture, faults and loss settings; the clock runs on. */
  int (*reset)(const char* topology);
  /* The current topology with defaults filled in, and the default one, as JSON. */
  int (*topology)(kavra_sim_text_fn visit, void* context);
  int (*default_topology)(kavra_sim_text_fn visit, void* context);
  uint64_t (*now)(void);
  /* Lets ns (0 to 2^53 - 1) of virtual time pass; radio events happen. */
  int (*advance)(int64_t ns);

  /* The log of what the program did to the virtual devices. */

  int (*log)(kavra_sim_log_fn visit, void* context);
  void (*clear_log)(void);
  /* Keeps only the newest n (0 to 10^6) entries, in at most 128 * n bytes;
     UNSET: the default, 32768. */
  int (*set_log_limit)(int64_t n);
  void (*set_logging)(int on);
  /* The virtual descriptors the program holds, by number. */
  int (*descriptors)(kavra_sim_descriptor_fn visit, void* context);

  /* Faults. */

  int (*inject)(const struct kavra_sim_fault* fault);
  void (*clear_faults)(void);

  /* Radios: the transceiver on spidev `radio`. */

  int (*radio_state)(const char* radio, struct kavra_sim_radio_state* out);
  /* The register addr (0 to 31) as the chip would read it, at most `size`
     bytes into out; *width is its width: 5 for RX_ADDR_P0, RX_ADDR_P1 and
     TX_ADDR, 1 for the others. */
  int (*read_register)(const char* radio, int64_t addr, uint8_t* out, size_t size, size_t* width);
  /* Presets the stored register, bypassing write masks: 1 byte, or 1 to 5
     for the address registers. */
  int (*set_register)(const char* radio, int64_t addr, const uint8_t* value, size_t length);
  /* Every read of addr returns value until clear_override(). */
  int (*override_register)(const char* radio, int64_t addr, const uint8_t* value, size_t length);
  int (*clear_override)(const char* radio, int64_t addr);
  int (*rx_fifo)(const char* radio, kavra_sim_fifo_fn visit, void* context);
  int (*tx_fifo)(const char* radio, kavra_sim_fifo_fn visit, void* context);
  /* Adds a payload of 1 to 32 bytes; a full FIFO ignores it. pipe 0 to 5
     (push_tx: UNSET: 0). */
  int (*push_rx)(const char* radio, int64_t pipe, const uint8_t* payload, size_t length);
  int (*push_tx)(const char* radio, const uint8_t* payload, size_t length, int no_ack,
                 int ack_payload, int64_t pipe);

  /* The air. */

  /* Each packet is dropped with probability loss (0 to 1; NaN: 0) and
     otherwise has one bit flipped with probability corrupt (likewise), from
     a generator seeded with seed (0 to 2^53 - 1; UNSET: 1). */
  int (*set_loss)(double loss, double corrupt, int64_t seed);
  /* Sends the packet now; *start and *end (either may be NULL) receive its
     time on air. */
  int (*transmit)(const struct kavra_sim_foreign_packet* packet, uint64_t* start, uint64_t* end);
  /* A foreign constant carrier on channel (0 to 127), on or off. */
  int (*carrier)(int64_t channel, int on);
  /* Every packet on air since clear_capture(). */
  int (*capture)(kavra_sim_packet_fn visit, void* context);
  void (*clear_capture)(void);
  /* Writes every packet from now on to a pcapng file, or with NULL closes
     it. The file's header is written at once: a file that cannot be opened
     or written is refused, and a capture open before stays open. A write
     that fails later stops the capture (the process's standard error says
     so); the next pcap(NULL) is then refused with that failure. */
  int (*pcap)(const char* path);

  /* Heap allocations of the radio thread outside the simulator. */
  uint64_t (*allocations)(void);
  void (*reset_allocations)(void);

  /* The calling thread's last refusal in full (error() is its message). */
  const struct kavra_sim_failure* (*failure)(void);

  /* The radio's IRQ output: *asserted is 1 while a STATUS event that CONFIG
     does not mask is set (its active-low pin is low then), else 0. */
  int (*irq)(const char* radio, int* asserted);

  /* The time model the program runs in, chosen when it started
     (KAVRA_SIM_TIME): KAVRA_SIM_TIME_REAL or KAVRA_SIM_TIME_DETERMINISTIC. */
  int (*time_model)(void);
};

/* time_model(): the chips' clock follows the program's monotonic clock and
   never falls behind it (on a shared air: the air's, in real time), or it
   moves only by sleeps, bus time and waits that jump to the next event. */
enum kavra_sim_time_model { KAVRA_SIM_TIME_REAL, KAVRA_SIM_TIME_DETERMINISTIC };

typedef const struct kavra_sim_api_v1* (*kavra_sim_api_fn)(int version);

/* The interface of the given version, or NULL. */
const struct kavra_sim_api_v1* kavra_sim_api(int version);

#ifdef __cplusplus
}
#endif

#endif /* KAVRA_SIM_H */
