// A board's kernel state: what the kernel of one board keeps for every
// program on it, the holders of its GPIO lines with their flags and the
// settings of its spidev devices. Programs on one board see each other's
// requests and settings through it, as on one Raspberry Pi. A program with a
// board of its own has a LocalBoard; programs that name a board on a shared
// air share the one in the air's server (sim/link, sim/server).
//
// Lines are named by their chip's number and their offset, devices by their
// spidev name ("B.C"): the names every program of a board gives them alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/world.hpp"

namespace kavra::sim {

// A GPIO line's flags as the kernel keeps them for it (its gpio_desc): both
// kinds of line information, the v1 and the v2 structures, are made from
// them. Only kIsOut outlives the request that set it, as the kernel keeps a
// released line's direction.
namespace line_flags {
inline constexpr std::uint32_t kIsOut = 1u << 0;
inline constexpr std::uint32_t kActiveLow = 1u << 1;
inline constexpr std::uint32_t kOpenDrain = 1u << 2;
inline constexpr std::uint32_t kOpenSource = 1u << 3;
inline constexpr std::uint32_t kBiasPullUp = 1u << 4;
inline constexpr std::uint32_t kBiasPullDown = 1u << 5;
inline constexpr std::uint32_t kBiasDisabled = 1u << 6;
inline constexpr std::uint32_t kEdgeRising = 1u << 7;
inline constexpr std::uint32_t kEdgeFalling = 1u << 8;
inline constexpr std::uint32_t kEventClockRealtime = 1u << 9;
inline constexpr std::uint32_t kEventClockHte = 1u << 10;
}  // namespace line_flags

struct BoardLine {
  std::uint64_t holder = 0;  // the request that holds the line; 0 while it is free
  std::uint32_t flags = 0;   // line_flags
  std::uint32_t debounce_us = 0;
  std::string consumer;  // the holding request's label, "" for none

  bool held() const { return holder != 0; }
};

enum class Direction : std::uint8_t { AsIs, Input, Output };

// What a request asks of one of its lines.
struct LineSetting {
  std::uint32_t offset = 0;
  Direction direction = Direction::AsIs;  // as is: the line keeps its direction
  std::uint32_t flags = 0;                // line_flags other than kIsOut
  std::uint32_t debounce_us = 0;
};

// Numbered as the kernel's GPIOLINE_CHANGED_* (and GPIO_V2_LINE_CHANGED_*).
enum class LineChange : std::uint8_t { Requested = 1, Released = 2, Config = 3 };

// spidev's settings of a device: they belong to the device and outlive a
// descriptor.
struct SpiSettings {
  // The device's maximum clock, as a board's device tree usually gives it:
  // what spidev reports before a program sets a clock, and again after the
  // device's last close.
  static constexpr std::uint32_t kDefaultSpeedHz = 125000000;
  static constexpr std::uint8_t kDefaultBits = 8;

  std::uint32_t mode = 0;
  std::uint8_t bits = kDefaultBits;
  std::uint32_t speed_hz = kDefaultSpeedHz;
};

class Board {
 public:
  // Hears each change of a line, with the line after it and the virtual
  // time it happened (none: now).
  using LineListener = std::function<void(int chip, std::uint32_t offset, const BoardLine& line,
                                          LineChange change, std::optional<Nanos> at)>;

  virtual ~Board() = default;

  // The line as the board has it (free, an input, when nothing was asked of it).
  const BoardLine& line(int chip, std::uint32_t offset) const;
  // Holds every line of `lines` for one request, or none of them: EBUSY
  // when one is held already or named twice, else 0 with `holder` naming
  // the request. Each line takes its setting and the consumer.
  virtual int request(int chip, std::span<const LineSetting> lines, std::string_view consumer,
                      std::uint64_t& holder) = 0;
  // New settings for lines the request holds.
  virtual void reconfigure(std::uint64_t holder, std::span<const LineSetting> lines) = 0;
  // The request's lines go back: free, with their direction kept.
  virtual void release(std::uint64_t holder) = 0;

  // A device's settings; the reference lasts as long as the board.
  const SpiSettings& spi(std::string_view device);
  virtual void set_spi(std::string_view device, const SpiSettings& settings) = 0;
  // spidev's users of a device: one open file of it more, one less. After
  // the device's last close, whichever program of the board made it, its
  // clock is the device's maximum again (its mode and word size stay), as
  // spidev resets it.
  virtual void open_spi(std::string_view device) = 0;
  virtual void close_spi(std::string_view device) = 0;

  // This program's requests go, and when no other program is on the board
  // every line and device is back as nobody had used it. This program
  // hears none of it (its devices go with its topology); other programs
  // on the board hear their lines released.
  virtual void reset() = 0;

  void set_line_listener(LineListener listener) { listener_ = std::move(listener); }

  // Every line something was asked of, and every device's settings.
  using Lines = std::map<std::pair<int, std::uint32_t>, BoardLine>;
  using Spis = std::map<std::string, SpiSettings, std::less<>>;
  const Lines& lines() const { return lines_; }
  const Spis& spis() const { return spis_; }

 protected:
  // A line as it is after a change made elsewhere, which is heard as made.
  void apply_line(int chip, std::uint32_t offset, const BoardLine& line, LineChange change,
                  std::optional<Nanos> at) {
    line_at(chip, offset) = line;
    heard(chip, offset, change, at);
  }
  BoardLine& line_at(int chip, std::uint32_t offset) { return lines_[{chip, offset}]; }
  SpiSettings& spi_at(std::string_view device);
  // Every line and device as nobody had used them. The devices' settings
  // stay where they are in memory: they are read by reference.
  void forget_all();
  void heard(int chip, std::uint32_t offset, LineChange change, std::optional<Nanos> at) const;

 private:
  Lines lines_;
  Spis spis_;
  LineListener listener_;
};

// The state itself: the board of a program alone on it, and each board an
// air's server holds for the programs that name it. Requests are numbered
// from 1 and tagged with the program that made them (0 for the one program).
class LocalBoard final : public Board {
 public:
  // Hears the settings of a device that the board itself changed (its
  // clock back to the maximum after the last close).
  using SpiListener = std::function<void(const std::string& device, const SpiSettings& settings)>;

  int request(int chip, std::span<const LineSetting> lines, std::string_view consumer,
              std::uint64_t& holder) override {
    return request_for(0, chip, lines, consumer, holder);
  }
  int request_for(std::uint64_t program, int chip, std::span<const LineSetting> lines,
                  std::string_view consumer, std::uint64_t& holder);
  void reconfigure(std::uint64_t holder, std::span<const LineSetting> lines) override;
  void release(std::uint64_t holder) override;
  void set_spi(std::string_view device, const SpiSettings& settings) override {
    spi_at(device) = settings;
  }
  void open_spi(std::string_view device) override { open_spi_for(0, device); }
  void close_spi(std::string_view device) override { close_spi_for(0, device); }
  void open_spi_for(std::uint64_t program, std::string_view device);
  void close_spi_for(std::uint64_t program, std::string_view device);
  void set_spi_listener(SpiListener listener) { spi_listener_ = std::move(listener); }
  void reset() override { reset_for(0, true); }
  // The program's requests and open devices go; with `alone`, everything
  // else too.
  void reset_for(std::uint64_t program, bool alone);
  // Every request of the program goes, and so do its open files of the
  // devices (it left the board).
  void release_program(std::uint64_t program);
  // Whether the request is the program's.
  bool holds(std::uint64_t program, std::uint64_t holder) const;
  // How many requests the program holds.
  std::size_t requests_of(std::uint64_t program) const;

 private:
  struct Hold {
    std::uint64_t program = 0;
    int chip = 0;
    std::vector<std::uint32_t> offsets;  // in the request's order
  };

  // A device without users left has its clock reset.
  void spi_closed(const std::string& device);

  std::map<std::uint64_t, Hold> holds_;
  std::uint64_t next_holder_ = 1;
  // Each device's open files, by program.
  using UsersOf = std::map<std::uint64_t, std::uint32_t>;
  std::map<std::string, UsersOf, std::less<>> spi_users_;
  SpiListener spi_listener_;
};

}  // namespace kavra::sim
