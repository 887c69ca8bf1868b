#include "sim/preload/spidev.hpp"

#include <linux/spi/spidev.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "sim/preload/topology.hpp"

namespace kavra::sim {

namespace {

// spidev's bounce buffers (its `bufsiz`, 4096 unless the module is loaded
// with another): a message may move at most this many bytes each way, and
// read() and write() at most this many.
constexpr std::size_t kSpidevBufferSize = 4096;
// spidev places each transfer of a message in its bounce buffers at a
// multiple of the kernel's kmalloc alignment (ARCH_KMALLOC_MINALIGN: 128 on
// the Pi's 64-bit kernel), so a transfer of 1 byte takes 128 of the 4096.
constexpr std::size_t kBounceAlignment = 128;

// The mode bits spidev lets a program set (its SPI_MODE_MASK); others are
// refused before the controller is asked.
constexpr std::uint32_t kSpidevModeMask = SPI_MODE_X_MASK | SPI_CS_HIGH | SPI_LSB_FIRST |
                                          SPI_3WIRE | SPI_LOOP | SPI_NO_CS | SPI_READY |
                                          SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL |
                                          SPI_RX_QUAD | SPI_RX_OCTAL | SPI_RX_CPHA_FLIP;

// The Raspberry Pi's SPI controller: clock phase and polarity, an
// active-high chip select, no chip select and 3-wire mode; words of 8 bits
// only (bit n - 1 set: n bits per word).
constexpr std::uint32_t kControllerModeBits =
    SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_NO_CS | SPI_3WIRE;
constexpr std::uint32_t kControllerWordSizes = 1u << (8 - 1);

// Bus widths beyond one wire: spi_setup drops those the controller lacks
// instead of refusing them.
constexpr std::uint32_t kWideBusBits =
    SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL;

// The controller's check of a word size (__spi_validate_bits_per_word).
constexpr bool word_size_ok(unsigned bits) {
  return bits >= 1 && bits <= 32 && (kControllerWordSizes & (1u << (bits - 1))) != 0;
}

// The word size the device starts with and spi_setup gives for 0.
constexpr std::uint8_t kDefaultWordBits = SpiSettings::kDefaultBits;
static_assert(word_size_ok(kDefaultWordBits));

// spi_setup's check of a device's mode: false to refuse it (EINVAL);
// otherwise `mode` is what the device keeps, without the bus widths the
// controller lacks.
bool setup_mode(std::uint32_t& mode) {
  if (std::popcount(mode & (SPI_TX_DUAL | SPI_TX_QUAD)) > 1 ||
      std::popcount(mode & (SPI_RX_DUAL | SPI_RX_QUAD)) > 1) {
    return false;
  }
  if ((mode & SPI_3WIRE) != 0 && (mode & kWideBusBits) != 0) return false;
  // SPI_CS_WORD is emulated by the core whatever the controller does.
  std::uint32_t bad = mode & ~(kControllerModeBits | SPI_CS_WORD);
  mode &= ~(bad & kWideBusBits);
  bad &= ~kWideBusBits;
  return bad == 0;
}

// A transfer's place in spidev's bounce buffer.
constexpr std::size_t bounce_size(std::size_t len) {
  return (len + kBounceAlignment - 1) / kBounceAlignment * kBounceAlignment;
}

// A transfer's tx_nbits / rx_nbits: the wires it uses one way (the
// kernel's SPI_NBITS_SINGLE, _DUAL, _QUAD; 0 is one wire).
constexpr unsigned kOneWire = 1;
constexpr unsigned kTwoWires = 2;
constexpr unsigned kFourWires = 4;

// The SPI core's check of a transfer's bus width for one direction.
bool nbits_ok(unsigned nbits, std::uint32_t mode, std::uint32_t dual, std::uint32_t quad) {
  switch (nbits) {
    case 0:
    case kOneWire:
      return true;
    case kTwoWires:
      return (mode & (dual | quad)) != 0;
    case kFourWires:
      return (mode & quad) != 0;
    default:
      return false;
  }
}

struct ConfigRequest {
  unsigned long request;
  SpiRequest kind;
};

constexpr ConfigRequest kConfigRequests[] = {
    {SPI_IOC_WR_MODE, SpiRequest::WrMode},
    {SPI_IOC_RD_MODE, SpiRequest::RdMode},
    {SPI_IOC_WR_BITS_PER_WORD, SpiRequest::WrBitsPerWord},
    {SPI_IOC_RD_BITS_PER_WORD, SpiRequest::RdBitsPerWord},
    {SPI_IOC_WR_MAX_SPEED_HZ, SpiRequest::WrMaxSpeedHz},
    {SPI_IOC_RD_MAX_SPEED_HZ, SpiRequest::RdMaxSpeedHz},
    {SPI_IOC_WR_MODE32, SpiRequest::WrMode32},
    {SPI_IOC_RD_MODE32, SpiRequest::RdMode32},
    {SPI_IOC_WR_LSB_FIRST, SpiRequest::WrLsbFirst},
    {SPI_IOC_RD_LSB_FIRST, SpiRequest::RdLsbFirst},
};

bool is_message_request(unsigned long request) {
  return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
         _IOC_DIR(request) == _IOC_WRITE;
}

const void* user_ptr(std::uint64_t address) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
}

// A transfer clocks its bytes only when it has a buffer: the controller
// skips one with neither (its length still counts in what the message
// returns).
bool clocked(const spi_ioc_transfer& x) { return x.tx_buf != 0 || x.rx_buf != 0; }

}  // namespace

Spidev::Spidev(Kernel& kernel, int index, int bus, int cs, int radio, bool attached)
    : kernel_(kernel),
      index_(index),
      bus_(bus),
      radio_(radio),
      attached_(attached),
      name_(spidev_name(bus, cs)),
      settings_(&kernel.board.spi(name_)) {}

int Spidev::open(const std::string& path, int flags) {
  auto file = std::make_shared<SpidevFile>(shared_from_this(), path, kernel_.files.generation());
  const int fd = kernel_.files.add(std::move(file), flags);
  if (fd >= 0) kernel_.board.open_spi(name_);
  return fd;
}

void Spidev::released() { kernel_.board.close_spi(name_); }

int Spidev::ioctl(unsigned long request, void* arg) {
  // Messages first: they are nearly every request a program makes.
  if (is_message_request(request)) return message(request, arg);
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC) {
    return refused(ENOTTY);
  }
  for (const ConfigRequest& c : kConfigRequests) {
    if (c.request != request) continue;
    if (unmapped(arg)) {
      return refused(EFAULT);
    }
    return config(c.kind, arg);
  }
  errno = ENOTTY;
  return -1;
}

int Spidev::config(SpiRequest request, void* arg) {
  SpiSettings s = settings();
  bool changed = false;
  std::uint32_t value = 0;
  int err = 0;
  bool write = false;
  switch (request) {
    case SpiRequest::WrMode:
    case SpiRequest::WrLsbFirst:
    case SpiRequest::WrBitsPerWord: {
      std::uint8_t b = 0;
      std::memcpy(&b, arg, 1);
      value = b;
      write = true;
      break;
    }
    case SpiRequest::WrMode32:
    case SpiRequest::WrMaxSpeedHz:
      std::memcpy(&value, arg, 4);
      write = true;
      break;
    default:
      break;
  }
  if (const int failed = kernel_.faults.strike(FaultPoint::SpiConfig,
                                               device_target(name_, static_cast<int>(request)))) {
    err = failed;
  } else if (write) {
    // Each write asks spi_setup whether the device may work so; a refusal
    // keeps the configuration as it was.
    switch (request) {
      case SpiRequest::WrMode:
      case SpiRequest::WrMode32: {
        std::uint32_t mode = value;
        if ((mode & ~kSpidevModeMask) != 0 || !setup_mode(mode)) {
          err = EINVAL;
        } else {
          s.mode = mode;
          changed = true;
        }
        break;
      }
      case SpiRequest::WrLsbFirst: {
        std::uint32_t mode = value != 0 ? (s.mode | SPI_LSB_FIRST)
                                        : (s.mode & ~static_cast<std::uint32_t>(SPI_LSB_FIRST));
        if (!setup_mode(mode)) {
          err = EINVAL;
        } else {
          s.mode = mode;
          changed = true;
        }
        break;
      }
      case SpiRequest::WrBitsPerWord:
        // 0 selects the default word.
        if (value != 0 && !word_size_ok(value)) {
          err = EINVAL;
        } else {
          s.bits = value == 0 ? kDefaultWordBits : static_cast<std::uint8_t>(value);
          changed = true;
        }
        break;
      case SpiRequest::WrMaxSpeedHz:
        // The device keeps the clock asked for, also above the
        // controller's fastest (the controller clamps each transfer).
        if (value == 0) {
          err = EINVAL;
        } else {
          s.speed_hz = value;
          changed = true;
        }
        break;
      default:
        break;
    }
  } else {
    switch (request) {
      case SpiRequest::RdMode: {
        auto b = static_cast<std::uint8_t>(s.mode & kSpidevModeMask);
        std::memcpy(arg, &b, 1);
        value = b;
        break;
      }
      case SpiRequest::RdMode32:
        value = s.mode & kSpidevModeMask;
        std::memcpy(arg, &value, 4);
        break;
      case SpiRequest::RdLsbFirst: {
        std::uint8_t b = (s.mode & SPI_LSB_FIRST) != 0 ? 1 : 0;
        std::memcpy(arg, &b, 1);
        value = b;
        break;
      }
      case SpiRequest::RdBitsPerWord:
        std::memcpy(arg, &s.bits, 1);
        value = s.bits;
        break;
      case SpiRequest::RdMaxSpeedHz:
        value = s.speed_hz;
        std::memcpy(arg, &value, 4);
        break;
      default:
        break;
    }
  }
  if (changed) kernel_.board.set_spi(name_, s);
  if (LogRecord* e = kernel_.log.add(LogKind::SpiConfig, kernel_.world.now(), 0)) {
    e->device = index_;
    e->request = static_cast<std::uint8_t>(request);
    e->value = value;
    e->set_result(err);
  }
  if (err != 0) return refused(err);
  return 0;
}

// Makes room for a chip-select frame of len bytes in the frame buffers.
void Spidev::reserve_frame(std::size_t len) {
  if (frame_tx_.size() >= len) return;
  frame_tx_.resize(len);
  frame_rx_.resize(len);
}

// One chip-select frame: the bytes clocked while chip select is asserted.
// frame_tx_ holds the bytes the program sends; the chip's answer lands in
// frame_rx_, so both are at hand for the log.
void Spidev::frame(std::size_t len, std::uint32_t speed_hz) {
  World& w = kernel_.world;
  const Nanos start = w.now();
  const std::uint8_t* tx = frame_tx_.data();
  std::uint8_t* rx = frame_rx_.data();
  w.spi_message(radio_, tx, rx, len, speed_hz);
  const std::size_t kept = std::min(len, Log::kMaxFrameBytes);
  if (LogRecord* e = kernel_.log.add(LogKind::Spi, start, 2 * kept)) {
    e->device = index_;
    std::memcpy(e->data(), tx, kept);
    std::memcpy(e->data() + kept, rx, kept);
  }
}

int Spidev::message(unsigned long request, void* arg) {
  std::size_t size = _IOC_SIZE(request);
  if (size % sizeof(spi_ioc_transfer) != 0) {
    return refused(EINVAL);
  }
  std::size_t n = size / sizeof(spi_ioc_transfer);
  if (n == 0) return 0;
  if (unmapped(arg)) {
    return refused(EFAULT);
  }
  const auto* xfers = static_cast<const spi_ioc_transfer*>(arg);
  const SpiSettings& s = settings();
  if (n == 1 && !kernel_.faults.armed(FaultPoint::SpiMessage)) {
    // The message nearly every program sends: one full-duplex transfer of
    // whole 8-bit words on one wire, sent and received in one frame.
    // Anything else (several transfers, a missing buffer, an armed fault, a
    // field to check) takes the general path, which gives the same answer
    // for this one.
    const spi_ioc_transfer& x = xfers[0];
    const std::size_t len = x.len;
    if (len != 0 && len <= kSpidevBufferSize && !unmapped(x.tx_buf) && !unmapped(x.rx_buf) &&
        (x.bits_per_word == 0 || x.bits_per_word == kDefaultWordBits) &&
        (x.tx_nbits | x.rx_nbits) == 0 && s.bits == kDefaultWordBits && (s.mode & SPI_3WIRE) == 0) {
      reserve_frame(len);
      std::memcpy(frame_tx_.data(), user_ptr(x.tx_buf), len);
      frame(len, x.speed_hz != 0 ? x.speed_hz : s.speed_hz);
      std::memcpy(const_cast<void*>(user_ptr(x.rx_buf)), frame_rx_.data(), len);
      if (x.delay_usecs != 0) kernel_.world.advance(static_cast<Nanos>(x.delay_usecs) * 1000);
      return static_cast<int>(len);
    }
  }
  return transfers(xfers, n);
}

// The bytes transfers [first, last] clock, in frame_tx_ (zeros for a
// transfer without a transmit buffer); returns their number.
std::size_t Spidev::gather_frame(const spi_ioc_transfer* xfers, std::size_t first,
                                 std::size_t last) {
  std::size_t len = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (clocked(xfers[i])) len += xfers[i].len;
  }
  reserve_frame(len);
  std::size_t at = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (!clocked(xfers[i])) continue;
    if (xfers[i].tx_buf != 0) {
      std::memcpy(frame_tx_.data() + at, user_ptr(xfers[i].tx_buf), xfers[i].len);
    } else {
      std::memset(frame_tx_.data() + at, 0, xfers[i].len);
    }
    at += xfers[i].len;
  }
  return len;
}

// A message of n transfers (n >= 1) as spidev_message and the SPI core
// take it: spidev's checks transfer by transfer (sizes after its rounding,
// then the transmit buffer), then the core's of the whole message (3-wire,
// word sizes, bus widths); a refused message clocks nothing. A receive
// buffer is written after the whole message, as spidev copies it out: one
// the program cannot take (EFAULT) fails the call after the chip saw it.
int Spidev::transfers(const spi_ioc_transfer* xfers, std::size_t n) {
  const SpiSettings& s = settings();
  std::size_t total = 0;
  std::size_t tx_total = 0;
  std::size_t rx_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const spi_ioc_transfer& x = xfers[i];
    total += x.len;
    if (total > INT_MAX || x.len > INT_MAX) {
      return refused(EMSGSIZE);
    }
    if (x.rx_buf != 0) {
      rx_total += bounce_size(x.len);
      if (rx_total > kSpidevBufferSize) {
        return refused(EMSGSIZE);
      }
    }
    if (x.tx_buf != 0) {
      tx_total += bounce_size(x.len);
      if (tx_total > kSpidevBufferSize) {
        return refused(EMSGSIZE);
      }
      if (unmapped(x.tx_buf)) {
        return refused(EFAULT);
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const spi_ioc_transfer& x = xfers[i];
    // One data line that switches direction: a transfer goes one way.
    const bool duplex_refused = (s.mode & SPI_3WIRE) != 0 && x.tx_buf != 0 && x.rx_buf != 0;
    const unsigned bits = x.bits_per_word != 0 ? x.bits_per_word : s.bits;
    // The length must be whole words of 1, 2 or 4 bytes.
    const std::size_t word = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
    if (duplex_refused || !word_size_ok(bits) || x.len % word != 0 ||
        (x.tx_buf != 0 && !nbits_ok(x.tx_nbits, s.mode, SPI_TX_DUAL, SPI_TX_QUAD)) ||
        (x.rx_buf != 0 && !nbits_ok(x.rx_nbits, s.mode, SPI_RX_DUAL, SPI_RX_QUAD))) {
      return refused(EINVAL);
    }
  }
  if (const int failed = kernel_.faults.strike(FaultPoint::SpiMessage, device_target(name_))) {
    // The bytes the message would have clocked.
    const std::size_t len = gather_frame(xfers, 0, n - 1);
    const std::size_t kept = std::min(len, Log::kMaxFrameBytes);
    if (LogRecord* e = kernel_.log.add(LogKind::Spi, kernel_.world.now(), kept)) {
      e->device = index_;
      e->ok = false;
      e->err = static_cast<std::int16_t>(failed);
      std::memcpy(e->data(), frame_tx_.data(), kept);
    }
    errno = failed;
    return -1;
  }
  // Transfers are gathered into chip-select frames: chip select stays
  // asserted across transfers unless one asks for a change, and rises at the
  // end of the message.
  bool copy_failed = false;
  std::size_t first = 0;
  while (first < n) {
    std::size_t last = first;
    while (last + 1 < n && xfers[last].cs_change == 0) ++last;
    const std::size_t len = gather_frame(xfers, first, last);
    std::uint32_t speed = xfers[first].speed_hz != 0 ? xfers[first].speed_hz : s.speed_hz;
    // A frame without clocks does not reach the chip's command logic.
    if (len != 0) frame(len, speed);
    std::size_t at = 0;
    Nanos delay = 0;
    for (std::size_t i = first; i <= last; ++i) {
      const spi_ioc_transfer& x = xfers[i];
      if (x.rx_buf != 0 && !copy_failed) {
        if (unmapped(x.rx_buf)) {
          copy_failed = true;
        } else {
          std::memcpy(const_cast<void*>(user_ptr(x.rx_buf)), frame_rx_.data() + at, x.len);
        }
      }
      if (clocked(x)) at += x.len;
      delay += static_cast<Nanos>(x.delay_usecs) * 1000;
    }
    if (delay != 0) kernel_.world.advance(delay);
    first = last + 1;
  }
  if (copy_failed) {
    return refused(EFAULT);
  }
  return static_cast<int>(total);
}

// read() and write(): one half-duplex transfer of `count` bytes at the
// device's clock, a message of its own (its frame, bus time, log entry and
// faults). write() sends the bytes and drops the answer; read() clocks
// zeros and returns the answer. O_NONBLOCK changes nothing: spidev always
// waits for the transfer.
long Spidev::read(void* buf, std::size_t count) {
  if (count > kSpidevBufferSize) {
    return refused(EMSGSIZE);
  }
  // The answer lands in a bounce buffer first, as in spidev: a buffer the
  // program cannot take fails the call after the transfer.
  if (read_bounce_.size() < count) read_bounce_.resize(kSpidevBufferSize);
  spi_ioc_transfer x{};
  x.rx_buf = reinterpret_cast<std::uintptr_t>(read_bounce_.data());
  x.len = static_cast<std::uint32_t>(count);
  const int r = transfers(&x, 1);
  if (r <= 0) return r;
  if (unmapped(buf)) {
    return refused(EFAULT);
  }
  std::memcpy(buf, read_bounce_.data(), count);
  return r;
}

long Spidev::write(const void* buf, std::size_t count) {
  if (count > kSpidevBufferSize) {
    return refused(EMSGSIZE);
  }
  if (count != 0 && unmapped(buf)) {
    return refused(EFAULT);
  }
  // A write of nothing still selects the chip for a frame without clocks.
  static const std::uint8_t nothing = 0;
  spi_ioc_transfer x{};
  x.tx_buf = reinterpret_cast<std::uintptr_t>(count != 0 ? buf : &nothing);
  x.len = static_cast<std::uint32_t>(count);
  return transfers(&x, 1);
}

}  // namespace kavra::sim
