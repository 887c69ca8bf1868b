// spidev: the configuration requests and full-duplex messages, with the
// kernel's structures and errors.
#include <linux/spi/spidev.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "sim/preload/simulator.hpp"

namespace kavra::sim {

namespace {

// spidev's default bounce-buffer size: a message may move at most this many
// bytes each way.
constexpr std::size_t kSpidevBufferSize = 4096;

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

std::uint8_t reverse_bits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

bool is_message_request(unsigned long request) {
  return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
         _IOC_DIR(request) == _IOC_WRITE;
}

}  // namespace

int Simulator::spidev_ioctl(Vfd& v, unsigned long request, void* arg) {
  SpiState& s = spis_[static_cast<std::size_t>(v.index)];
  // Messages first: they are nearly every request a program makes.
  if (is_message_request(request)) return spi_message(s, v.index, request, arg);
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC) {
    errno = ENOTTY;
    return -1;
  }
  for (const ConfigRequest& c : kConfigRequests) {
    if (c.request != request) continue;
    if (unmapped(arg)) {
      errno = EFAULT;
      return -1;
    }
    return spi_config(s, c.kind, arg);
  }
  errno = ENOTTY;
  return -1;
}

int Simulator::spi_config(SpiState& s, SpiRequest request, void* arg) {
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
  if (faults_.spi_config.count({s.name, request}) != 0) {
    err = EINVAL;
  } else if (write) {
    switch (request) {
      case SpiRequest::WrMode:
      case SpiRequest::WrMode32:
        if ((value & ~static_cast<std::uint32_t>(SPI_MODE_USER_MASK)) != 0) {
          err = EINVAL;
        } else {
          s.mode = value;
        }
        break;
      case SpiRequest::WrLsbFirst:
        s.mode = value != 0 ? (s.mode | SPI_LSB_FIRST)
                            : (s.mode & ~static_cast<std::uint32_t>(SPI_LSB_FIRST));
        break;
      case SpiRequest::WrBitsPerWord:
        // 0 selects the default word of 8 bits; the controller moves at most 32.
        if (value > 32) {
          err = EINVAL;
        } else {
          s.bits = static_cast<std::uint8_t>(value == 0 ? 8 : value);
        }
        break;
      case SpiRequest::WrMaxSpeedHz:
        if (value == 0) {
          err = EINVAL;
        } else {
          s.speed_hz = value;
        }
        break;
      default:
        break;
    }
  } else {
    switch (request) {
      case SpiRequest::RdMode: {
        auto b = static_cast<std::uint8_t>(s.mode);
        std::memcpy(arg, &b, 1);
        value = b;
        break;
      }
      case SpiRequest::RdMode32:
        value = s.mode;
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
  if (LogRecord* e = log_.add(LogKind::SpiConfig, world().now(), 0)) {
    e->device = static_cast<std::int32_t>(&s - spis_.data());
    e->request = static_cast<std::uint8_t>(request);
    e->value = value;
    e->ok = err == 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// Makes room for a chip-select frame of len bytes in the frame buffers.
void Simulator::reserve_frame(std::size_t len) {
  if (frame_tx_.size() >= len) return;
  frame_tx_.resize(len);
  frame_rx_.resize(len);
  frame_wire_.resize(len);
}

bool Simulator::spi_message_fault(const SpiState& s) {
  return count_fault(faults_.spi_message,
                     [&](const CountedFault& f) { return f.device.empty() || f.device == s.name; });
}

// One chip-select frame: the bytes clocked while chip select is asserted.
// frame_tx_ holds the bytes the program sends; the chip's answer lands in
// frame_rx_, so both are at hand for the log.
void Simulator::spi_frame(SpiState& s, int spi, std::size_t len, std::uint32_t speed_hz) {
  World& w = world();
  Nanos start = w.now();
  const std::uint8_t* tx = frame_tx_.data();
  std::uint8_t* rx = frame_rx_.data();
  bool lsb_first = (s.mode & SPI_LSB_FIRST) != 0;
  if (lsb_first) {
    // The chip shifts most significant bit first: it sees every byte mirrored.
    for (std::size_t i = 0; i < len; ++i) frame_wire_[i] = reverse_bits(tx[i]);
    w.spi_message(s.world, frame_wire_.data(), rx, len, speed_hz);
    for (std::size_t i = 0; i < len; ++i) rx[i] = reverse_bits(rx[i]);
  } else {
    w.spi_message(s.world, tx, rx, len, speed_hz);
  }
  const std::size_t kept = std::min(len, Log::kMaxFrameBytes);
  if (LogRecord* e = log_.add(LogKind::Spi, start, 2 * kept)) {
    e->device = spi;
    std::memcpy(e->data(), tx, kept);
    std::memcpy(e->data() + kept, rx, kept);
  }
}

int Simulator::spi_message(SpiState& s, int spi, unsigned long request, void* arg) {
  std::size_t size = _IOC_SIZE(request);
  if (size % sizeof(spi_ioc_transfer) != 0) {
    errno = EINVAL;
    return -1;
  }
  std::size_t n = size / sizeof(spi_ioc_transfer);
  if (n == 0) return 0;
  if (unmapped(arg)) {
    errno = EFAULT;
    return -1;
  }
  const auto* xfers = static_cast<const spi_ioc_transfer*>(arg);
  if (n == 1 && faults_.spi_message.empty()) {
    // The message nearly every program sends: one transfer with both
    // buffers, sent and received in one frame. Anything else (several
    // transfers, a missing buffer, an armed fault, a bad field) takes the
    // general path below, which gives the same answer for this one.
    const spi_ioc_transfer& x = xfers[0];
    const std::size_t len = x.len;
    if (len != 0 && len <= kSpidevBufferSize && !unmapped(x.tx_buf) && !unmapped(x.rx_buf) &&
        x.bits_per_word <= 32) {
      reserve_frame(len);
      std::memcpy(frame_tx_.data(),
                  reinterpret_cast<const void*>(static_cast<std::uintptr_t>(x.tx_buf)), len);
      spi_frame(s, spi, len, x.speed_hz != 0 ? x.speed_hz : s.speed_hz);
      std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(x.rx_buf)),
                  frame_rx_.data(), len);
      if (x.delay_usecs != 0) world().advance(static_cast<Nanos>(x.delay_usecs) * 1000);
      return static_cast<int>(len);
    }
  }
  std::size_t total = 0;
  std::size_t tx_total = 0;
  std::size_t rx_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += xfers[i].len;
    bool bad_tx = xfers[i].tx_buf != 0 && unmapped(xfers[i].tx_buf);
    bool bad_rx = xfers[i].rx_buf != 0 && unmapped(xfers[i].rx_buf);
    if (bad_tx || bad_rx) {
      errno = EFAULT;
      return -1;
    }
    if (xfers[i].tx_buf != 0) tx_total += xfers[i].len;
    if (xfers[i].rx_buf != 0) rx_total += xfers[i].len;
    if (total > INT_MAX || tx_total > kSpidevBufferSize || rx_total > kSpidevBufferSize ||
        (xfers[i].bits_per_word > 32)) {
      errno = xfers[i].bits_per_word > 32 ? EINVAL : EMSGSIZE;
      return -1;
    }
  }
  if (!faults_.spi_message.empty() && spi_message_fault(s)) {
    // The bytes the message would have sent (zeros without a buffer).
    const std::size_t kept = std::min(total, Log::kMaxFrameBytes);
    if (LogRecord* e = log_.add(LogKind::Spi, world().now(), kept)) {
      e->device = spi;
      e->ok = false;
      e->err = EIO;
      std::size_t at = 0;
      for (std::size_t i = 0; i < n && at < kept; ++i) {
        const std::size_t part = std::min<std::size_t>(xfers[i].len, kept - at);
        if (xfers[i].tx_buf != 0) {
          std::memcpy(e->data() + at,
                      reinterpret_cast<const void*>(static_cast<std::uintptr_t>(xfers[i].tx_buf)),
                      part);
        } else {
          std::memset(e->data() + at, 0, part);
        }
        at += part;
      }
    }
    errno = EIO;
    return -1;
  }
  // Transfers are gathered into chip-select frames: chip select stays
  // asserted across transfers unless one asks for a change, and rises at the
  // end of the message.
  std::size_t first = 0;
  while (first < n) {
    std::size_t last = first;
    while (last + 1 < n && xfers[last].cs_change == 0) ++last;
    std::size_t len = 0;
    for (std::size_t i = first; i <= last; ++i) len += xfers[i].len;
    reserve_frame(len);
    std::size_t at = 0;
    for (std::size_t i = first; i <= last; ++i) {
      if (xfers[i].tx_buf != 0) {
        std::memcpy(frame_tx_.data() + at,
                    reinterpret_cast<const void*>(static_cast<std::uintptr_t>(xfers[i].tx_buf)),
                    xfers[i].len);
      } else {
        std::memset(frame_tx_.data() + at, 0, xfers[i].len);
      }
      at += xfers[i].len;
    }
    std::uint32_t speed = xfers[first].speed_hz != 0 ? xfers[first].speed_hz : s.speed_hz;
    // A frame without clocks does not reach the chip's command logic.
    if (len != 0) spi_frame(s, spi, len, speed);
    at = 0;
    Nanos delay = 0;
    for (std::size_t i = first; i <= last; ++i) {
      if (xfers[i].rx_buf != 0) {
        std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(xfers[i].rx_buf)),
                    frame_rx_.data() + at, xfers[i].len);
      }
      at += xfers[i].len;
      delay += static_cast<Nanos>(xfers[i].delay_usecs) * 1000;
    }
    if (delay != 0) world().advance(delay);
    first = last + 1;
  }
  return static_cast<int>(total);
}

long Simulator::spidev_read(Vfd&, void*, std::size_t) {
  errno = EINVAL;
  return -1;
}

long Simulator::spidev_write(Vfd&, const void*, std::size_t) {
  errno = EINVAL;
  return -1;
}

}  // namespace kavra::sim
