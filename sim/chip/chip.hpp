// One emulated transceiver: its register file, the two FIFOs, the command
// protocol on SPI and the radio's modes in virtual time. The air and the
// clock belong to the world; the chip reaches them through ChipHost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/air/packet.hpp"
#include "sim/core/world.hpp"
#include "src/radio/registers.hpp"

namespace kavra::sim::chip {

// The chip model speaks the driver's register vocabulary: reg::, cmd::,
// config::, status:: ... and the chip's sizes and timing.
using namespace kavra::radio;

// The chip's timing in virtual nanoseconds.
inline constexpr Nanos kNsPerUs = 1000;
inline constexpr Nanos kPowerUp = timing::TPD2STBY_US * kNsPerUs;
inline constexpr Nanos kSettle = timing::TSTBY2A_US * kNsPerUs;
inline constexpr Nanos kCePulse = timing::THCE_US * kNsPerUs;
inline constexpr Nanos kAckWait = timing::ACK_WAIT_US * kNsPerUs;
inline constexpr Nanos kAckWait250Kbps = timing::ACK_WAIT_250KBPS_US * kNsPerUs;
inline constexpr Nanos kArdStep = timing::ARD_STEP_US * kNsPerUs;
inline constexpr Nanos kRpdDwell = timing::RPD_DWELL_US * kNsPerUs;
// A timer that is not running.
inline constexpr Nanos kNever = ~Nanos{0};

// RX_ADDR_P0, RX_ADDR_P1 and TX_ADDR hold MAX_ADDRESS_LENGTH bytes, every
// other register one.
inline bool is_address_register(std::uint8_t addr) {
  return addr == reg::RX_ADDR_P0 || addr == reg::RX_ADDR_P1 || addr == reg::TX_ADDR;
}

class ChipHost {
 public:
  virtual Nanos now() const = 0;
  // Puts a packet on the air now; returns the time its last bit leaves.
  virtual Nanos put_on_air(int radio, const air::Frame& frame) = 0;
  virtual void carrier_changed(int radio, int channel, bool on) = 0;
  // The latest end of a packet on `channel` that is on air at `at` (0: none).
  virtual Nanos packet_on_air_until(int channel, Nanos at, int exclude) const = 0;
  // Whether a signal not from `exclude` was on `channel` for the detector's
  // dwell time within [since, until].
  virtual bool strong_signal(int channel, Nanos since, Nanos until, int exclude) const = 0;
  // The chip's IRQ output changed (asserted: the active-low pin went low), now.
  virtual void irq_changed(int radio, bool asserted) {
    (void)radio;
    (void)asserted;
  }
  // The chip's timer was set or stopped (the host may keep the earliest).
  virtual void timer_changed() {}

 protected:
  ~ChipHost() = default;
};

struct TxSlot {
  std::uint8_t data[MAX_PAYLOAD] = {};
  std::uint8_t length = 0;
  std::uint8_t pipe = 0;
  bool no_ack = false;
  bool ack_payload = false;
  bool delivered = false;  // sent successfully while REUSE_TX_PL kept it
  std::int8_t pid = -1;    // assigned when first sent
  std::uint32_t id = 0;
};

struct RxSlot {
  std::uint8_t data[MAX_PAYLOAD] = {};
  std::uint8_t length = 0;
  std::uint8_t pipe = 0;
};

// Three entries, head first; no allocation.
template <typename Slot>
class Fifo {
 public:
  int size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == FIFO_DEPTH; }
  Slot& front() { return slots_[0]; }
  const Slot& front() const { return slots_[0]; }
  Slot& at(int i) { return slots_[i]; }
  const Slot& at(int i) const { return slots_[i]; }
  Slot* push() { return full() ? nullptr : &slots_[count_++]; }
  void remove(int i) {
    for (int j = i; j + 1 < count_; ++j) slots_[j] = slots_[j + 1];
    --count_;
  }
  void pop() { remove(0); }
  void clear() { count_ = 0; }

 private:
  Slot slots_[FIFO_DEPTH];
  int count_ = 0;
};

class Chip {
 public:
  Chip(int index, Variant variant, ChipHost& host);

  void reset();  // every register and FIFO to reset state, powered down; CE kept
  // A weak supply: transmitting at full power for `after` (a constant
  // carrier, or one packet) browns the chip out to its reset state; 0: the
  // supply holds.
  void set_brown_out(Nanos after) { brown_out_after_ = after; }

  // One SPI message: chip select falls, the command byte, the data bytes,
  // chip select rises. tx or rx may be null.
  void spi(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len);
  void set_ce(bool high);
  bool ce() const { return ce_; }

  Nanos timer() const { return timer_; }
  void on_timer();
  // Whether the chip does something with nothing reaching it: a timer runs,
  // it listens on its channel, or it emits a carrier.
  bool active() const;
  // For a chip alone on the air (nothing else sends, nothing reaches it):
  // the earliest time its IRQ output may change, which is the outcome of
  // the transmission under way (TX_DS as its packet ends without an
  // acknowledgement to wait for, MAX_RT after the last retransmission's
  // acknowledgement wait), or its next timer when the chip is in no
  // transmission; kNever without a timer. The events before it change
  // nothing the program sees until it calls.
  Nanos irq_change_bound() const;
  // A packet's last bit has left the air; `usable` is false when it was
  // lost or collided (the receiver sees no packet, only the signal).
  void on_packet(const AirPacket& packet, int bits, bool usable);
  void on_signal_end(int channel, Nanos start, Nanos end, int source);

  // Inspection and presets.
  int read_register(std::uint8_t addr, std::uint8_t out[MAX_ADDRESS_LENGTH]);
  void set_register_raw(std::uint8_t addr, const std::uint8_t* bytes, std::size_t count);
  void override_register(std::uint8_t addr, const std::optional<std::vector<std::uint8_t>>& bytes);
  std::vector<FifoEntry> rx_entries() const;
  std::vector<FifoEntry> tx_entries() const;
  void push_rx(const FifoEntry& entry);
  void push_tx(const FifoEntry& entry);
  const char* mode_name() const;
  bool carrier_on() const { return mode_ == Mode::Carrier; }
  // The IRQ output: asserted while a STATUS event that CONFIG does not mask
  // is set, in every mode (power-down included: the pin is driven whenever
  // the chip has supply). It follows the stored flags, not an override.
  bool irq() const { return irq_; }

 private:
  enum class Mode : std::uint8_t {
    PowerDown,
    Starting,
    StandbyI,
    StandbyII,
    TxSettling,
    Tx,
    AckWait,
    AckReceive,
    RetransmitWait,
    RxSettling,
    Rx,
    AckSettling,
    AckTx,
    Carrier,
  };

  struct LastReceived {
    bool valid = false;
    int pid = 0;
    std::uint16_t crc = 0;
  };
  struct LastAck {
    bool valid = false;
    std::uint8_t length = 0;
    std::uint8_t data[MAX_PAYLOAD] = {};
  };

  // Settings as they act (locks, forced CRC and variant applied).
  bool powered() const;
  bool primary_rx() const;
  std::uint8_t feature() const;
  std::uint8_t dynpd() const;
  bool extras_locked() const;
  int crc_length() const;
  int address_width() const;
  Rate rate() const;
  int channel() const;
  bool shockburst() const;
  bool full_power() const;
  std::uint8_t status_byte() const;
  std::uint8_t fifo_status() const;
  void pipe_address(int pipe, std::uint8_t out[MAX_ADDRESS_LENGTH]) const;
  air::PipeSetup pipe_setup() const;

  // Commands.
  void command(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len);
  void write_register(std::uint8_t addr, const std::uint8_t* data, std::size_t count);
  void apply_register_effects(std::uint8_t addr, bool from_spi);
  void write_tx(const std::uint8_t* data, std::size_t count, bool no_ack, bool ack_payload,
                int pipe);
  void reuse_last_sent();
  void end_reuse();
  std::uint8_t* stored_address(std::uint8_t addr);
  const std::uint8_t* stored_address(std::uint8_t addr) const;

  // Modes.
  void timer_event();
  Nanos ack_wait() const;
  Nanos retransmit_delay() const;
  // When the next attempt begins after one whose packet left the air at
  // `tx_end` went unacknowledged (its wait ended at `now`).
  Nanos retransmit_at(Nanos tx_end, Nanos now) const;
  // MAX_RT's moment when the attempt whose packet leaves the air at `tx_end`
  // follows `retransmissions` retransmissions and nothing acknowledges.
  Nanos max_rt_at(Nanos tx_end, int retransmissions, Nanos airtime) const;
  Nanos head_air_time() const;
  void packet_event(const AirPacket& packet, int bits, bool usable);
  void update_irq();
  void enter(Mode mode, Nanos timer = kNever);
  void evaluate();
  bool in_prx_mode() const;
  bool busy() const;
  bool carrier_wanted() const;
  void power_down();
  void leave_prx();
  void stop_listening();
  void update_rpd();
  void start_carrier();
  void stop_carrier();
  bool sags_since(Nanos start) const;
  void carrier_timer();
  void begin_packet(bool fresh);
  void transmission_done();
  void no_ack();
  void retire_head();
  void finish_cycle();
  void receive(const AirPacket& packet, int bits);
  void take_ack(const AirPacket& packet, int bits);
  void send_ack();
  void ack_done();

  int index_;
  Variant variant_;
  ChipHost& host_;

  std::uint8_t regs_[REGISTER_COUNT] = {};
  std::uint8_t rx_addr_p0_[MAX_ADDRESS_LENGTH] = {};
  std::uint8_t rx_addr_p1_[MAX_ADDRESS_LENGTH] = {};
  std::uint8_t tx_addr_[MAX_ADDRESS_LENGTH] = {};
  bool overridden_[REGISTER_COUNT] = {};
  std::uint8_t override_[REGISTER_COUNT][MAX_ADDRESS_LENGTH] = {};
  bool extras_unlocked_ = false;  // the older chip's ACTIVATE toggle
  bool reuse_ = false;

  Fifo<TxSlot> tx_;
  Fifo<RxSlot> rx_;
  std::uint32_t next_id_ = 1;
  TxSlot last_sent_;  // what REUSE_TX_PL sends again
  bool has_last_sent_ = false;

  Mode mode_ = Mode::PowerDown;
  Nanos timer_ = kNever;
  bool irq_ = false;
  bool ce_ = false;
  Nanos ce_rise_ = 0;
  bool pending_pulse_ = false;  // a CE pulse while the oscillator was starting

  // The transmitter's current packet.
  int pid_counter_ = 0;
  std::uint32_t tx_id_ = 0;
  int tx_pid_ = 0;
  bool expect_ack_ = false;
  Nanos tx_end_ = 0;
  Nanos ack_deadline_ = 0;
  int carrier_channel_ = -1;
  Nanos carrier_since_ = 0;
  Nanos tx_start_ = 0;
  Nanos ack_start_ = 0;
  Nanos brown_out_after_ = 0;

  // The receiver.
  Nanos rx_since_ = 0;
  LastReceived last_rx_[PIPE_COUNT];
  LastAck last_ack_[PIPE_COUNT];
  int ack_pipe_ = 0;
  int ack_pid_ = 0;
  bool ack_repeat_ = false;
  std::uint32_t ack_entry_ = 0;
};

}  // namespace kavra::sim::chip
