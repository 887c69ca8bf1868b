// Two transceivers driven by raw register traffic through the kernel
// interfaces (GPIO character device for CE, spidev for the chip), without
// the module. Run on the simulator; each scenario prints one JSON object.
//
//   air_radios exchange | max-rt | dynamic | duplicate | shockburst | rpd | collision | timing
//              | reuse
//   air_radios loss LOSS CORRUPT SEED
//
// The simulator's clock, capture, loss model and foreign transmitter are
// reached through its control interface (sim/include/kavra_sim.h).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "../include/kavra_sim.h"

enum {
  CONFIG = 0x00,
  EN_AA = 0x01,
  EN_RXADDR = 0x02,
  SETUP_AW = 0x03,
  SETUP_RETR = 0x04,
  RF_CH = 0x05,
  RF_SETUP = 0x06,
  STATUS = 0x07,
  OBSERVE_TX = 0x08,
  RPD = 0x09,
  RX_ADDR_P0 = 0x0A,
  RX_ADDR_P1 = 0x0B,
  RX_ADDR_P2 = 0x0C,
  TX_ADDR = 0x10,
  RX_PW_P0 = 0x11,
  FIFO_STATUS = 0x17,
  DYNPD = 0x1C,
  FEATURE = 0x1D,
};
enum {
  R_REGISTER = 0x00,
  W_REGISTER = 0x20,
  R_RX_PL_WID = 0x60,
  R_RX_PAYLOAD = 0x61,
  W_TX_PAYLOAD = 0xA0,
  W_ACK_PAYLOAD = 0xA8,
  FLUSH_TX = 0xE1,
  FLUSH_RX = 0xE2,
  REUSE_TX_PL = 0xE3,
  NOP = 0xFF,
};
enum { RX_DR = 0x40, TX_DS = 0x20, MAX_RT = 0x10, FLAGS = 0x70 };
enum { PWR_UP_TX_CRC16 = 0x0E, PWR_UP_RX_CRC16 = 0x0F };
enum { EN_DPL = 0x04, EN_ACK_PAY = 0x02 };
enum { CONT_WAVE_PLL_LOCK = 0x90, RATE_1MBPS_0DBM = 0x06 };
enum { CHANNEL = 40 };

static const uint8_t ADDRESS[5] = {0x11, 0x22, 0x33, 0x44, 0x55};

static const struct kavra_sim_api_v1* sim;

static void die(const char* what) {
  perror(what);
  exit(1);
}

// Ends the program when the simulator refuses a call.
static void need(int status, const char* what) {
  if (status != 0) {
    fprintf(stderr, "%s refused: %s\n", what, sim->error());
    exit(1);
  }
}

struct radio {
  int spi;
  int ce;
};

static struct radio radio_open(int chip, const char* device, unsigned line) {
  struct radio r;
  r.spi = open(device, O_RDWR);
  if (r.spi < 0) die(device);
  uint8_t mode = SPI_MODE_0;
  uint8_t bits = 8;
  uint32_t speed = 10000000;
  if (ioctl(r.spi, SPI_IOC_WR_MODE, &mode) < 0 ||
      ioctl(r.spi, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
      ioctl(r.spi, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
    die("spi setup");
  }
  struct gpiohandle_request request;
  memset(&request, 0, sizeof request);
  request.lineoffsets[0] = line;
  request.lines = 1;
  request.flags = GPIOHANDLE_REQUEST_OUTPUT;
  strcpy(request.consumer_label, "air-radios");
  if (ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) die("line request");
  r.ce = request.fd;
  return r;
}

static void transfer(const struct radio* r, uint8_t* buffer, size_t length) {
  struct spi_ioc_transfer t;
  memset(&t, 0, sizeof t);
  t.tx_buf = (uintptr_t)buffer;
  t.rx_buf = (uintptr_t)buffer;
  t.len = (uint32_t)length;
  if (ioctl(r->spi, SPI_IOC_MESSAGE(1), &t) < 0) die("spi message");
}

static uint8_t command(const struct radio* r, uint8_t byte) {
  transfer(r, &byte, 1);
  return byte;
}

static uint8_t read_reg(const struct radio* r, uint8_t addr) {
  uint8_t buffer[2] = {(uint8_t)(R_REGISTER | addr), 0};
  transfer(r, buffer, 2);
  return buffer[1];
}

static void write_bytes(const struct radio* r, uint8_t cmd, const uint8_t* data, size_t count) {
  uint8_t buffer[33];
  buffer[0] = cmd;
  memcpy(buffer + 1, data, count);
  transfer(r, buffer, count + 1);
}

static void write_reg(const struct radio* r, uint8_t addr, uint8_t value) {
  write_bytes(r, (uint8_t)(W_REGISTER | addr), &value, 1);
}

static void set_ce(const struct radio* r, int level) {
  struct gpiohandle_data data;
  memset(&data, 0, sizeof data);
  data.values[0] = (uint8_t)level;
  if (ioctl(r->ce, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) die("CE write");
}

static void sleep_us(long us) {
  struct timespec t = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, NULL);
}

// Reads the head of the receive FIFO: width, then the payload.
static int read_payload(const struct radio* r, uint8_t* out, int* pipe) {
  *pipe = (command(r, NOP) >> 1) & 7;
  uint8_t buffer[33] = {R_RX_PL_WID, 0};
  transfer(r, buffer, 2);
  int width = buffer[1];
  memset(buffer, 0, sizeof buffer);
  buffer[0] = R_RX_PAYLOAD;
  transfer(r, buffer, (size_t)width + 1);
  memcpy(out, buffer + 1, (size_t)width);
  write_reg(r, STATUS, RX_DR);
  return width;
}

static void print_hex(const uint8_t* data, int count) {
  putchar('"');
  for (int i = 0; i < count; ++i) printf("%02x", data[i]);
  putchar('"');
}

// Every payload in the receive FIFO as {pipe, payload}.
static void print_drain(const char* name, const struct radio* r) {
  printf("\"%s\":[", name);
  for (int first = 1; !(read_reg(r, FIFO_STATUS) & 0x01); first = 0) {
    uint8_t payload[32];
    int pipe = 0;
    int width = read_payload(r, payload, &pipe);
    printf("%s{\"pipe\":%d,\"payload\":", first ? "" : ",", pipe);
    print_hex(payload, width);
    putchar('}');
  }
  printf("]");
}

// Polls STATUS, as a driver does, until the transmission has an outcome.
static uint8_t wait_outcome(const struct radio* r) {
  for (long i = 0; i < 2000000; ++i) {
    uint8_t status = command(r, NOP);
    if (status & (TX_DS | MAX_RT)) return status;
  }
  return command(r, NOP);
}

static uint8_t send(const struct radio* r, const uint8_t* payload, size_t count) {
  write_reg(r, STATUS, TX_DS | MAX_RT);
  write_bytes(r, W_TX_PAYLOAD, payload, count);
  set_ce(r, 1);
  sleep_us(10);
  set_ce(r, 0);
  return wait_outcome(r);
}

static struct radio a, b;

// Both radios on one channel and address; `a` transmits, `b` receives on pipe 1.
static void setup_pair(uint8_t feature, uint8_t retries) {
  const struct radio* both[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    const struct radio* r = both[i];
    set_ce(r, 0);
    write_reg(r, RF_CH, CHANNEL);
    write_reg(r, RF_SETUP, RATE_1MBPS_0DBM);
    write_reg(r, SETUP_AW, 3);
    write_reg(r, FEATURE, feature);
    write_reg(r, DYNPD, feature & EN_DPL ? 0x3F : 0x00);
    for (int pipe = 0; pipe < 6; ++pipe) write_reg(r, (uint8_t)(RX_PW_P0 + pipe), 8);
    command(r, FLUSH_TX);
    command(r, FLUSH_RX);
    write_reg(r, STATUS, FLAGS);
  }
  write_bytes(&a, W_REGISTER | TX_ADDR, ADDRESS, 5);
  write_bytes(&a, W_REGISTER | RX_ADDR_P0, ADDRESS, 5);  // acknowledgements come to pipe 0
  write_reg(&a, SETUP_RETR, retries);
  write_bytes(&b, W_REGISTER | RX_ADDR_P1, ADDRESS, 5);
  write_reg(&a, CONFIG, PWR_UP_TX_CRC16);
  write_reg(&b, CONFIG, PWR_UP_RX_CRC16);
  sleep_us(2000);  // oscillator start
  set_ce(&b, 1);
  sleep_us(200);  // receiver settling
}

static void print_bool(const char* name, int value) {
  printf(",\"%s\":%s", name, value ? "true" : "false");
}

// One captured packet, as the JavaScript control API shows it.
static void print_packet(void* first, const struct kavra_sim_packet* p) {
  printf("%s{\"start\":%llu,\"end\":%llu,\"channel\":%d,\"dataRate\":%d,\"address\":",
         *(int*)first ? "" : ",", (unsigned long long)p->start, (unsigned long long)p->end,
         p->channel, (int)p->data_rate);
  *(int*)first = 0;
  print_hex(p->address, (int)p->address_length);
  printf(",\"payload\":");
  print_hex(p->payload, (int)p->payload_length);
  printf(",\"pid\":%d", p->pid);
  print_bool("noAck", p->no_ack);
  print_bool("ack", p->ack);
  print_bool("shockburst", p->shockburst);
  printf(",\"crcLength\":%d,\"crc\":%u,\"raw\":", p->crc_length, p->crc);
  print_hex(p->raw, (int)p->raw_length);
  printf(",\"source\":\"%s\"", p->source);
  print_bool("lost", p->lost);
  print_bool("corrupted", p->corrupted);
  putchar('}');
}

static void print_capture(void) {
  int first = 1;
  printf("\"capture\":[");
  need(sim->capture(print_packet, &first), "capture");
  putchar(']');
}

static void count_packet(void* count, const struct kavra_sim_packet* p) {
  (void)p;
  ++*(int*)count;
}

static void scenario_exchange(void) {
  setup_pair(EN_DPL | EN_ACK_PAY, 0x15);
  sim->clear_capture();
  static const uint8_t ack[] = "ack-1";
  write_bytes(&b, W_ACK_PAYLOAD | 1, ack, 5);
  static const uint8_t first[] = "hello";
  uint8_t status = send(&a, first, 5);
  sleep_us(100);
  printf("{\"first\":{\"aStatus\":%d,\"aObserve\":%d,\"bStatus\":%d,\"bFifo\":%d,", status,
         read_reg(&a, OBSERVE_TX), command(&b, NOP), read_reg(&b, FIFO_STATUS));
  print_drain("a", &a);
  putchar(',');
  print_drain("b", &b);
  write_reg(&b, STATUS, FLAGS);
  static const uint8_t second[] = "again";
  status = send(&a, second, 5);
  sleep_us(100);
  printf("},\"second\":{\"aStatus\":%d,\"bStatus\":%d,", status, command(&b, NOP));
  print_drain("a", &a);
  putchar(',');
  print_drain("b", &b);
  printf("},");
  print_capture();
  printf("}\n");
}

static void scenario_max_rt(void) {
  setup_pair(0, 0x34);  // ARD 3 (1000 us), ARC 4
  set_ce(&b, 0);        // nobody listens
  sim->clear_capture();
  static const uint8_t payload[] = {1, 2, 3, 4};
  uint8_t status = send(&a, payload, 4);
  printf("{\"first\":{\"status\":%d,\"observe\":%d,\"fifo\":%d},", status, read_reg(&a, OBSERVE_TX),
         read_reg(&a, FIFO_STATUS));
  // While MAX_RT is set nothing more goes out, even with CE high.
  set_ce(&a, 1);
  sleep_us(20000);
  set_ce(&a, 0);
  print_capture();
  // Clearing MAX_RT lets the head payload go again.
  write_reg(&a, STATUS, MAX_RT);
  set_ce(&a, 1);
  sleep_us(10);
  set_ce(&a, 0);
  status = wait_outcome(&a);
  printf(",\"second\":{\"status\":%d,\"observe\":%d},", status, read_reg(&a, OBSERVE_TX));
  // Any write of RF_CH clears PLOS_CNT, ARC_CNT stays.
  write_reg(&a, RF_CH, CHANNEL);
  printf("\"afterRfCh\":{\"observe\":%d},\"total\":", read_reg(&a, OBSERVE_TX));
  int packets = 0;
  need(sim->capture(count_packet, &packets), "capture");
  printf("%d}\n", packets);
}

static void scenario_dynamic(void) {
  setup_pair(EN_DPL, 0x13);
  // Pipe 2 keeps a static width of 4: DYNPD without its bit.
  write_reg(&b, DYNPD, 0x3F & ~0x04);
  write_reg(&b, RX_PW_P0 + 2, 4);
  write_reg(&b, EN_RXADDR, 0x07);
  write_reg(&b, RX_ADDR_P2, 0x99);
  printf("{\"dynamic\":[");
  static const int lengths[] = {1, 7, 32};
  for (int i = 0; i < 3; ++i) {
    uint8_t payload[32];
    for (int j = 0; j < lengths[i]; ++j) payload[j] = (uint8_t)(0x40 + i * 32 + j);
    printf("%s%d", i ? "," : "", send(&a, payload, (size_t)lengths[i]));
  }
  printf("],");
  print_drain("received", &b);
  // The same transmitter towards pipe 2: 5 bytes do not fit its static width of 4.
  uint8_t pipe2[5] = {0x99, 0x22, 0x33, 0x44, 0x55};
  write_bytes(&a, W_REGISTER | TX_ADDR, pipe2, 5);
  write_bytes(&a, W_REGISTER | RX_ADDR_P0, pipe2, 5);
  static const uint8_t five[] = {5, 5, 5, 5, 5};
  static const uint8_t four[] = {4, 4, 4, 4};
  printf(",\"static5\":%d,", send(&a, five, 5));
  command(&a, FLUSH_TX);
  printf("\"static4\":%d,", send(&a, four, 4));
  print_drain("pipe2", &b);
  printf("}\n");
}

static void scenario_duplicate(void) {
  setup_pair(0, 0x03);  // ARD 0, ARC 3
  // With pipe 0 closed the sender cannot hear the acknowledgements and
  // retransmits; the receiver acknowledges every copy and keeps one.
  write_reg(&a, EN_RXADDR, 0x00);
  sim->clear_capture();
  static const uint8_t payload[8] = "dup-dup";
  printf("{\"status\":%d,", send(&a, payload, 8));
  print_drain("received", &b);
  putchar(',');
  print_capture();
  // A new payload is a new packet id: stored again.
  write_reg(&a, EN_RXADDR, 0x01);
  command(&a, FLUSH_TX);
  static const uint8_t next[8] = "new-one";
  printf(",\"next\":%d,", send(&a, next, 8));
  print_drain("nextReceived", &b);
  printf("}\n");
}

static void scenario_rpd(void) {
  setup_pair(0, 0x00);
  sleep_us(1000);
  printf("{\"quiet\":%d,", read_reg(&b, RPD));
  need(sim->carrier(CHANNEL, 1), "carrier");
  sleep_us(30);
  printf("\"after30us\":%d,", read_reg(&b, RPD));
  sleep_us(100);
  printf("\"foreign\":%d,", read_reg(&b, RPD));
  need(sim->carrier(CHANNEL, 0), "carrier");
  printf("\"latched\":%d,", read_reg(&b, RPD));
  set_ce(&b, 0);
  set_ce(&b, 1);
  sleep_us(1000);
  printf("\"reentered\":%d,", read_reg(&b, RPD));
  sim->clear_capture();
  // The other radio's constant carrier, first beside the receiver's channel,
  // then on it; as a driver does it, with a payload reused under the carrier.
  write_reg(&a, RF_CH, CHANNEL + 1);
  write_reg(&a, RF_SETUP, RATE_1MBPS_0DBM | CONT_WAVE_PLL_LOCK);
  uint8_t filler[32];
  memset(filler, 0xFF, sizeof filler);
  write_bytes(&a, W_TX_PAYLOAD, filler, 32);
  command(&a, REUSE_TX_PL);
  set_ce(&a, 1);
  sleep_us(1000);
  printf("\"besideChannel\":%d,", read_reg(&b, RPD));
  write_reg(&a, RF_CH, CHANNEL);
  sleep_us(1000);
  printf("\"onChannel\":%d,\"bFifo\":%d,", read_reg(&b, RPD), read_reg(&b, FIFO_STATUS));
  set_ce(&a, 0);
  print_capture();
  printf("}\n");
}

static void scenario_loss(const char* loss, const char* corrupt, const char* seed) {
  setup_pair(EN_DPL, 0x0F);  // ARD 0, ARC 15
  need(sim->set_loss(strtod(loss, NULL), strtod(corrupt, NULL), strtoll(seed, NULL, 10)),
       "set_loss");
  sim->clear_capture();
  // The receiver is emptied after every packet, so its FIFO never refuses one.
  uint8_t received[20];
  int count = 0;
  printf("{\"outcomes\":[");
  for (int i = 0; i < 20; ++i) {
    uint8_t payload[2] = {0xA0, (uint8_t)i};
    uint8_t status = send(&a, payload, 2);
    printf("%s{\"status\":%d,\"arc\":%d}", i ? "," : "", status, read_reg(&a, OBSERVE_TX) & 0x0F);
    if (status & MAX_RT) command(&a, FLUSH_TX);
    sleep_us(1000);  // the last acknowledgement is out
    while (!(read_reg(&b, FIFO_STATUS) & 0x01) && count < 20) {
      uint8_t got[32];
      int pipe = 0;
      if (read_payload(&b, got, &pipe) == 2) received[count++] = got[1];
    }
  }
  printf("],\"received\":[");
  for (int i = 0; i < count; ++i) printf("%s%d", i ? "," : "", received[i]);
  printf("],");
  print_capture();
  printf("}\n");
}

// The BLE emulation's settings: 4-byte address, no CRC, no acknowledgement,
// no retries, 1 Mbps, static 32-byte payloads. Then one acknowledged packet
// with EN_CRC clear, which still carries a CRC.
static void scenario_shockburst(void) {
  static const uint8_t access_address[4] = {0x71, 0x91, 0x7D, 0x6B};
  const struct radio* both[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    const struct radio* r = both[i];
    write_reg(r, CONFIG, 0x00);
    write_reg(r, EN_AA, 0x00);
    write_reg(r, SETUP_RETR, 0x00);
    write_reg(r, SETUP_AW, 2);
    write_reg(r, RF_CH, 2);
    write_reg(r, RF_SETUP, 0x07);
    write_reg(r, EN_RXADDR, 0x02);
    write_reg(r, RX_PW_P0 + 1, 32);
    write_bytes(r, W_REGISTER | TX_ADDR, access_address, 4);
    write_bytes(r, W_REGISTER | RX_ADDR_P1, access_address, 4);
  }
  write_reg(&a, CONFIG, 0x02);
  write_reg(&b, CONFIG, 0x03);
  sleep_us(2000);
  set_ce(&b, 1);
  sleep_us(200);
  sim->clear_capture();
  uint8_t payload[32];
  for (int i = 0; i < 32; ++i) payload[i] = (uint8_t)(0xC0 + i);
  printf("{\"status\":%d,", send(&a, payload, 32));
  print_drain("received", &b);
  write_reg(&a, EN_AA, 0x01);
  write_bytes(&a, W_REGISTER | RX_ADDR_P0, access_address, 4);
  write_reg(&a, EN_RXADDR, 0x01);
  static const uint8_t small[3] = {1, 2, 3};
  printf(",\"forced\":%d,", send(&a, small, 3));
  print_capture();
  printf("}\n");
}

// REUSE_TX_PL sends the head payload again on each CE pulse, with the same
// packet id, until a new payload is written.
static void scenario_reuse(void) {
  setup_pair(0, 0x13);
  static const uint8_t first[8] = "reuse-me";
  uint8_t sent = send(&a, first, 8);
  write_reg(&a, STATUS, TX_DS | MAX_RT);
  sim->clear_capture();
  command(&a, REUSE_TX_PL);
  uint8_t pulses[2];
  for (int i = 0; i < 2; ++i) {
    set_ce(&a, 1);
    sleep_us(10);
    set_ce(&a, 0);
    pulses[i] = wait_outcome(&a);
    write_reg(&a, STATUS, TX_DS | MAX_RT);
  }
  uint8_t reused_fifo = read_reg(&a, FIFO_STATUS);
  static const uint8_t next[8] = "next-one";
  write_bytes(&a, W_TX_PAYLOAD, next, 8);
  uint8_t written_fifo = read_reg(&a, FIFO_STATUS);
  set_ce(&a, 1);
  sleep_us(10);
  set_ce(&a, 0);
  uint8_t after = wait_outcome(&a);
  printf(
      "{\"sent\":%d,\"pulses\":[%d,%d],\"reusedFifo\":%d,\"writtenFifo\":%d,\"after\":%d,"
      "\"afterFifo\":%d,",
      sent, pulses[0], pulses[1], reused_fifo, written_fifo, after, read_reg(&a, FIFO_STATUS));
  print_drain("received", &b);
  putchar(',');
  print_capture();
  printf("}\n");
}

static unsigned long long now_ns(void) { return (unsigned long long)sim->now(); }

// A foreign packet on the channel while the sender's packet is on air.
static void scenario_collision(void) {
  setup_pair(0, 0x13);  // ARD 1 (500 us), ARC 3
  sim->clear_capture();
  static const uint8_t payload[8] = "collide";
  write_reg(&a, STATUS, TX_DS | MAX_RT);
  write_bytes(&a, W_TX_PAYLOAD, payload, 8);
  set_ce(&a, 1);
  sleep_us(10);
  set_ce(&a, 0);
  sleep_us(150);  // 130 us settling: the packet is on air now
  static const uint8_t foreign_address[3] = {0xA1, 0xA2, 0xA3};
  static const uint8_t foreign_payload[2] = {0x01, 0x02};
  const struct kavra_sim_foreign_packet foreign = {
      .channel = CHANNEL,
      .data_rate = KAVRA_SIM_1MBPS,
      .address = foreign_address,
      .address_length = sizeof foreign_address,
      .payload = foreign_payload,
      .payload_length = sizeof foreign_payload,
      .crc_length = KAVRA_SIM_UNSET,
      .pid = KAVRA_SIM_UNSET,
  };
  need(sim->transmit(&foreign, NULL, NULL), "transmit");
  uint8_t status = wait_outcome(&a);
  printf("{\"status\":%d,\"observe\":%d,", status, read_reg(&a, OBSERVE_TX));
  print_drain("received", &b);
  putchar(',');
  print_capture();
  printf("}\n");
}

// Oscillator start, the 10 us CE pulse and the 130 us settling, in virtual time.
static void scenario_timing(void) {
  set_ce(&b, 0);
  write_reg(&a, EN_AA, 0x00);  // sent without acknowledgement
  write_reg(&a, CONFIG, 0x0C);
  static const uint8_t payload[4] = {7, 7, 7, 7};
  write_bytes(&a, W_TX_PAYLOAD, payload, 4);
  set_ce(&a, 1);
  unsigned long long before_power_up = now_ns();
  write_reg(&a, CONFIG, PWR_UP_TX_CRC16);
  unsigned long long after_power_up = now_ns();
  uint8_t first = wait_outcome(&a);
  set_ce(&a, 0);
  write_reg(&a, STATUS, FLAGS);

  write_bytes(&a, W_TX_PAYLOAD, payload, 4);
  set_ce(&a, 1);
  sleep_us(5);
  set_ce(&a, 0);
  sleep_us(1000);
  uint8_t short_pulse = command(&a, NOP);
  unsigned long long pulse = now_ns();
  set_ce(&a, 1);
  sleep_us(10);
  set_ce(&a, 0);
  uint8_t second = wait_outcome(&a);
  write_reg(&a, STATUS, FLAGS);

  // CE high with nothing to send (standby-II); the payload write starts it.
  set_ce(&a, 1);
  sleep_us(1000);
  unsigned long long written = now_ns();
  write_bytes(&a, W_TX_PAYLOAD, payload, 4);
  uint8_t third = wait_outcome(&a);
  set_ce(&a, 0);
  printf(
      "{\"beforePowerUp\":%llu,\"afterPowerUp\":%llu,\"first\":%d,\"shortPulse\":%d,"
      "\"pulse\":%llu,\"second\":%d,\"written\":%llu,\"third\":%d,",
      before_power_up, after_power_up, first, short_pulse, pulse, second, written, third);
  print_capture();
  printf("}\n");
}

int main(int argc, char** argv) {
  kavra_sim_api_fn get = (kavra_sim_api_fn)dlsym(RTLD_DEFAULT, "kavra_sim_api");
  sim = get != NULL ? get(KAVRA_SIM_API_VERSION) : NULL;
  if (sim == NULL) {
    fprintf(stderr, "not running on the simulator\n");
    return 2;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: air_radios SCENARIO\n");
    return 2;
  }
  int chip = open("/dev/gpiochip0", O_RDWR);
  if (chip < 0) die("/dev/gpiochip0");
  a = radio_open(chip, "/dev/spidev0.0", 22);
  b = radio_open(chip, "/dev/spidev0.1", 24);

  const char* name = argv[1];
  if (strcmp(name, "exchange") == 0) {
    scenario_exchange();
  } else if (strcmp(name, "max-rt") == 0) {
    scenario_max_rt();
  } else if (strcmp(name, "dynamic") == 0) {
    scenario_dynamic();
  } else if (strcmp(name, "duplicate") == 0) {
    scenario_duplicate();
  } else if (strcmp(name, "reuse") == 0) {
    scenario_reuse();
  } else if (strcmp(name, "collision") == 0) {
    scenario_collision();
  } else if (strcmp(name, "timing") == 0) {
    scenario_timing();
  } else if (strcmp(name, "shockburst") == 0) {
    scenario_shockburst();
  } else if (strcmp(name, "rpd") == 0) {
    scenario_rpd();
  } else if (strcmp(name, "loss") == 0 && argc == 5) {
    scenario_loss(argv[2], argv[3], argv[4]);
  } else {
    fprintf(stderr, "unknown scenario %s\n", name);
    return 2;
  }
  return 0;
}
