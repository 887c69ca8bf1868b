// spi_messages MESSAGES BYTES: the simulator's work per SPI message, for
// callgrind. Runs MESSAGES SPI_IOC_MESSAGE(1) requests of BYTES NOP bytes
// on /dev/spidev0.0 with the simulator's log on (message_loop_logged), as
// many with it off (message_loop), and as many calls of a plain,
// non-inlined function (plain_loop), each loop a function of its own so
// that callgrind's inclusive counts of the three compare in one run.
// Started on the simulator (its preload library and C interface); exits 1
// when a message fails or the simulator is not there.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/include/kavra_sim.h"

namespace {

constexpr std::uint8_t kNop = 0xFF;

extern "C" __attribute__((noipa)) std::uint32_t plain_function(std::uint32_t x) {
  asm volatile("" : "+r"(x));
  return x * 2654435761u;
}

__attribute__((noipa)) std::uint32_t plain_loop(std::uint32_t count) {
  std::uint32_t acc = 0;
  for (std::uint32_t i = 0; i < count; ++i) acc = plain_function(acc ^ i);
  return acc;
}

// The messages carry NOP bytes afresh each time, as the received bytes
// overwrite them (the driver sends from and receives into one buffer).
__attribute__((noipa)) std::uint32_t messages(int fd, std::uint32_t count, std::uint32_t len) {
  std::uint8_t buffer[64];
  spi_ioc_transfer message;
  std::memset(&message, 0, sizeof message);
  message.tx_buf = reinterpret_cast<std::uintptr_t>(buffer);
  message.rx_buf = reinterpret_cast<std::uintptr_t>(buffer);
  message.len = len;
  std::uint32_t failures = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memset(buffer, kNop, len);
    if (ioctl(fd, SPI_IOC_MESSAGE(1), &message) < 0) ++failures;
  }
  return failures;
}

__attribute__((noipa)) std::uint32_t message_loop_logged(int fd, std::uint32_t count,
                                                         std::uint32_t len) {
  return messages(fd, count, len);
}

__attribute__((noipa)) std::uint32_t message_loop(int fd, std::uint32_t count, std::uint32_t len) {
  return messages(fd, count, len);
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  const long len = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (argc != 3 || count < 1 || len < 1 || len > 64) {
    std::fprintf(stderr, "usage: spi_messages MESSAGES BYTES (1 to 64 bytes)\n");
    return 2;
  }
  auto get = reinterpret_cast<kavra_sim_api_fn>(dlsym(RTLD_DEFAULT, "kavra_sim_api"));
  const kavra_sim_api_v1* sim = get != nullptr ? get(KAVRA_SIM_API_VERSION) : nullptr;
  if (sim == nullptr) {
    std::fprintf(stderr, "spi_messages: not on the simulator\n");
    return 1;
  }
  const int fd = open("/dev/spidev0.0", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("spi_messages: /dev/spidev0.0");
    return 1;
  }
  const auto n = static_cast<std::uint32_t>(count);
  const auto bytes = static_cast<std::uint32_t>(len);
  // Warm-up: the log's ring and the caches grow once, outside the loops.
  sim->set_logging(1);
  std::uint32_t failures = messages(fd, 1000, bytes);
  sim->clear_log();
  failures += message_loop_logged(fd, n, bytes);
  sim->set_logging(0);
  sim->clear_log();
  failures += message_loop(fd, n, bytes);
  const std::uint32_t acc = plain_loop(n);
  close(fd);
  std::printf("%u\n", acc & 1);
  if (failures != 0) {
    std::fprintf(stderr, "spi_messages: %u messages failed\n", failures);
    return 1;
  }
  return 0;
}
