// The simulator's core vocabulary: virtual time, the radios' description,
// packets on the air and FIFO entries, and the World interface through
// which the device layer (sim/preload) reaches the chips and the air.
//
// The device layer owns the Linux side: descriptors, ioctls, the /dev
// listing, faults and the message log. It calls the World for everything
// the chip and the air do. All times are virtual nanoseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/radio/registers.hpp"

namespace kavra::sim {

using Nanos = std::uint64_t;
inline constexpr Nanos kNanosPerSecond = 1000000000ULL;
inline constexpr Nanos kNanosPerMilli = 1000000ULL;

enum class Variant : std::uint8_t { Plus, Older };

// Data rates, numbered as the module's DataRate enumeration.
enum class Rate : std::uint8_t { Mbps1 = 0, Mbps2 = 1, Kbps250 = 2 };

// How a board can be wired or powered wrongly, one radio's: what a sound
// board has unless said otherwise. Each fault acts in one place: the bus
// faults in the world's SPI message, the CE wire in the world's CE input,
// the IRQ wire in the device layer's line, the supply in the chip.
struct Wiring {
  // MISO: connected, not connected (floats high: every byte reads 0xFF) or
  // shorted to ground (every byte reads 0x00). The chip still gets MOSI.
  enum class Miso : std::uint8_t { Connected, Open, Ground };
  Miso miso = Miso::Connected;
  // No supply: the chip neither answers (MISO floats) nor does anything.
  bool powered = true;
  // A CE wire that is missing leaves the chip's CE input low.
  bool ce_connected = true;
  // A missing IRQ wire: the GPIO line never follows the chip's IRQ output.
  bool irq_connected = true;
  // A weak supply: after this long transmitting at full power (a constant
  // carrier, or one packet) the chip browns out to its reset state; 0: the
  // supply holds.
  Nanos brown_out_after = 0;
  // Long wires: above this clock MISO arrives a bit late, so every byte read
  // is shifted by one bit; 0: no clock is too fast.
  std::uint32_t bit_errors_above_hz = 0;

  bool operator==(const Wiring&) const = default;
};

struct RadioSpec {
  int spi_bus = 0;
  int spi_cs = 0;
  bool attached = true;          // false: a spidev bus with no chip on it
  std::uint8_t floating = 0x00;  // what MISO reads with nothing attached
  Variant variant = Variant::Plus;
  int ce_chip = 0;  // gpiochip number carrying CE
  int ce_line = 22;
  Wiring wiring;
};

// One packet as it went on air.
struct AirPacket {
  Nanos start = 0;
  Nanos end = 0;
  int channel = 0;
  Rate rate = Rate::Mbps1;
  std::vector<std::uint8_t> address;  // register order: least significant byte first
  std::vector<std::uint8_t> payload;
  int pid = 0;              // 2-bit packet id
  bool no_ack = false;      // the no-ack bit of the control field
  bool is_ack = false;      // an acknowledgement sent by a receiver
  bool shockburst = false;  // old ShockBurst format: no 9-bit control field
  int crc_length = 2;       // 0, 1 or 2 bytes
  std::uint16_t crc = 0;
  // The bits as they went on air, first bit = most significant bit of raw[0]:
  // preamble, address, control field, payload, CRC; the last byte is padded
  // with zero bits.
  std::vector<std::uint8_t> raw;
  int source = -1;         // radio index, -1 for a foreign transmitter
  bool lost = false;       // dropped by the loss model
  bool corrupted = false;  // a bit flipped by the corruption model (raw shows it)
  bool collided = false;   // another signal overlapped it on its channel: nobody took it
};

struct ForeignPacket {
  // What the chip's packet format can carry: every channel RF_CH holds,
  // addresses of 2 (SETUP_AW code 0) to 5 bytes, a CRC of up to 2 bytes and
  // a 2-bit packet id; payloads of up to 32 bytes.
  static constexpr int kMaxChannel = radio::rf_ch::RF_CH_MASK;
  static constexpr std::size_t kMinAddressLength = radio::setup_aw::ADDRESS_LENGTH_OFFSET;
  static constexpr int kMaxCrcLength = 2;
  static constexpr int kMaxPid = 3;

  int channel = 76;
  Rate rate = Rate::Mbps1;
  std::vector<std::uint8_t> address;  // register order, 2 to 5 bytes
  std::vector<std::uint8_t> payload;  // 0 to 32 bytes
  int crc_length = 2;
  int pid = 0;
  bool no_ack = false;
  bool shockburst = false;
};

struct FifoEntry {
  std::vector<std::uint8_t> payload;
  int pipe = 0;              // receive FIFO: the pipe it arrived on; transmit FIFO: the ack pipe
  bool no_ack = false;       // transmit FIFO: written with W_TX_PAYLOAD_NO_ACK
  bool ack_payload = false;  // transmit FIFO: written with W_ACK_PAYLOAD
};

// The virtual world behind the device layer: one clock, the emulated
// transceivers and the air between them. A program with a world of its own
// has the local one (sim/world); a program on a shared air hands every call
// to the air's server (sim/link), whose world is a local one. Every call is
// made with the simulator's lock held.
class World {
 public:
  virtual ~World() = default;

  // Topology. Radios are numbered in the order they were added.
  virtual void clear_radios() = 0;
  virtual int add_radio(const RadioSpec& spec) = 0;
  virtual int radio_count() const = 0;
  virtual const RadioSpec& spec(int radio) const = 0;

  // Whether other programs share this world (and move its clock).
  virtual bool shared() const = 0;

  // The clock. advance() runs every radio event up to now() + delta;
  // advance_to() up to `at`, when the clock is not there already, and says
  // where the clock is then (the catch-up of a world of its own to the
  // program's time; on a shared air the server keeps the clock, and it
  // does nothing).
  virtual Nanos now() = 0;
  virtual void advance(Nanos delta) = 0;
  virtual Nanos advance_to(Nanos at) = 0;
  // The virtual time of the next scheduled event (a chip's timer: a
  // transmission or an acknowledgement wait ending, a start-up finishing;
  // a packet leaving the air), or kNoEvent when nothing is scheduled. On a
  // shared air it is kNoEvent too: the server's world is not asked.
  static constexpr Nanos kNoEvent = ~Nanos{0};
  virtual Nanos next_event_time() = 0;
  // The earliest time at which the world may change what a program sees
  // without calling into it (a chip's IRQ output), never before
  // next_event_time(): with one chip active and nothing else on the air,
  // the outcome of that chip's transmission (the events before it change
  // nothing a program sees until it calls, and a call lets them happen
  // first, at their own times); otherwise the next event. kNoEvent when
  // nothing is scheduled, and on a shared air.
  virtual Nanos next_visible_time() = 0;
  virtual void set_bus_overhead(Nanos per_message) = 0;  // fixed cost of one SPI message

  // The bus and the CE pin, called by the device layer. spi_message is one
  // message with chip select asserted for its whole length; tx or rx may be
  // null (zeros are clocked out / nothing is kept). It advances the clock by
  // the message's bus time: len * 8 / speed_hz plus the fixed overhead.
  virtual void spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                           std::uint32_t speed_hz) = 0;
  virtual void set_ce(int radio, bool high) = 0;  // level at the chip's CE input

  // Inspection and presets (control API). reg_bytes gives 5 bytes for
  // RX_ADDR_P0, RX_ADDR_P1 and TX_ADDR and 1 byte for the others.
  virtual std::vector<std::uint8_t> reg_bytes(int radio, std::uint8_t addr) = 0;
  virtual void set_reg(int radio, std::uint8_t addr,
                       const std::vector<std::uint8_t>& bytes) = 0;  // raw, no masks
  // Reads return these bytes until cleared (nullopt).
  virtual void override_reg(int radio, std::uint8_t addr,
                            std::optional<std::vector<std::uint8_t>> bytes) = 0;
  virtual std::vector<FifoEntry> rx_fifo(int radio) = 0;
  virtual std::vector<FifoEntry> tx_fifo(int radio) = 0;
  virtual void push_rx(int radio, const FifoEntry& entry) = 0;  // ignored when full
  virtual void push_tx(int radio, const FifoEntry& entry) = 0;  // ignored when full
  virtual bool ce(int radio) = 0;
  // "power-down", "starting", "standby-I", "standby-II", "tx", "rx", ...
  virtual const char* mode(int radio) = 0;
  virtual bool carrier_on(int radio) = 0;
  // The chip's IRQ output (active-low at the pin): asserted while a STATUS
  // event that CONFIG does not mask is set. The listener hears each change
  // at the virtual time it happens.
  virtual bool irq_asserted(int radio) = 0;
  using IrqListener = std::function<void(int radio, bool asserted, Nanos at)>;
  virtual void set_irq_listener(IrqListener listener) = 0;

  // The air.
  virtual void set_loss(double loss_rate, double corrupt_rate, std::uint64_t seed) = 0;
  // Starts now; ignored when malformed.
  virtual void transmit_foreign(const ForeignPacket& packet) = 0;
  virtual void set_foreign_carrier(int channel, bool on) = 0;
  // Packets enter the capture, and reach the listener, when their last bit
  // has left the air.
  virtual std::vector<AirPacket> capture() = 0;  // every packet since the last clear
  virtual void clear_capture() = 0;
  virtual void set_capture_limit(std::size_t packets) = 0;  // oldest dropped beyond it
  using PacketListener = std::function<void(const AirPacket&)>;
  virtual void set_packet_listener(PacketListener listener) = 0;  // e.g. the pcap writer

  // Everything back to reset state (radios kept, chips reset, air quiet,
  // loss off); the clock keeps running forward.
  virtual void reset_state() = 0;
};

}  // namespace kavra::sim
