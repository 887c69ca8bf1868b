// spidev as Linux 6.1 answers it on the Raspberry Pi: the configuration
// requests, SPI_IOC_MESSAGE and read()/write(), with the checks of spidev,
// of the SPI core (spi_setup, the validation of a message) and of the Pi's
// controller (spi-bcm2835), and their error numbers. A device's settings
// are the board's (sim/board).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/preload/kernel.hpp"
#include "sim/preload/virtual_file.hpp"

struct spi_ioc_transfer;  // <linux/spi/spidev.h>

namespace kavra::sim {

// The SPI configuration requests, numbered as enum kavra_sim_spi_request.
enum class SpiRequest : std::uint8_t {
  WrMode,
  RdMode,
  WrBitsPerWord,
  RdBitsPerWord,
  WrMaxSpeedHz,
  RdMaxSpeedHz,
  WrMode32,
  RdMode32,
  WrLsbFirst,
  RdLsbFirst,
};

// One spidev device of the topology (/dev/spidevB.C) and the bus behind it,
// a transceiver on it or nothing.
class Spidev : public std::enable_shared_from_this<Spidev> {
 public:
  // `index`: its place among the topology's spidev devices (its minor
  // number); `radio`: its bus in the world.
  Spidev(Kernel& kernel, int index, int bus, int cs, int radio, bool attached);

  const std::string& name() const { return name_; }
  int index() const { return index_; }
  int bus() const { return bus_; }
  int radio() const { return radio_; }
  bool attached() const { return attached_; }

  // A new descriptor of the device (the path it was opened by, with the
  // open() flags `flags`), or -1 with errno.
  int open(const std::string& path, int flags);
  // The last number of one of its open files went (spidev's release).
  void released();

  int ioctl(unsigned long request, void* arg);
  long read(void* buf, std::size_t count);
  long write(const void* buf, std::size_t count);

 private:
  const SpiSettings& settings() const { return *settings_; }
  int config(SpiRequest request, void* arg);
  int message(unsigned long request, void* arg);
  void reserve_frame(std::size_t len);
  void frame(std::size_t len, std::uint32_t speed_hz);
  int transfers(const spi_ioc_transfer* xfers, std::size_t n);
  std::size_t gather_frame(const spi_ioc_transfer* xfers, std::size_t first, std::size_t last);

  Kernel& kernel_;
  int index_;
  int bus_;
  int radio_;
  bool attached_;
  std::string name_;  // "B.C"
  const SpiSettings* settings_;
  // One chip-select frame: the bytes the program sends, and the chip's
  // answer, both at hand for the log.
  std::vector<std::uint8_t> frame_tx_;
  std::vector<std::uint8_t> frame_rx_;
  std::vector<std::uint8_t> read_bounce_;  // read(): the answer before it is copied out
};

// A descriptor of /dev/spidevB.C.
class SpidevFile final : public VirtualFile {
 public:
  SpidevFile(std::shared_ptr<Spidev> device, std::string path, std::uint64_t generation)
      : VirtualFile(FileKind::Spidev, std::move(path), generation), device_(std::move(device)) {
    set_device_number(kSpidevMajor, static_cast<unsigned>(device_->index()));
  }

  int ioctl(int, unsigned long request, void* arg) override { return device_->ioctl(request, arg); }
  long read(int, void* buf, std::size_t count) override { return device_->read(buf, count); }
  long write(int, const void* buf, std::size_t count) override {
    return device_->write(buf, count);
  }
  void release() override { device_->released(); }

 private:
  std::shared_ptr<Spidev> device_;
};

}  // namespace kavra::sim
