/*
 * Simulates one radio chip as a state machine that the host drives with SPI messages, CE edges,
 * timers and packets, and that answers with frames, carrier changes and interrupt-line changes.
 * Inputs that may change what the chip does end in evaluate(), which picks the next mode; enter()
 * stores the mode with its one timer, and timer_event() carries a transmission, a retry or an
 * acknowledgement to its next step. Stored registers, both FIFOs, the mode and the timer are
 * shared by all these paths. Payloads are followed by id rather than by position, because a flush
 * may empty the transmit FIFO while a packet is on the air.
 */
#include "sim/chip/chip.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kavra::sim::chip {
namespace {

using Registers = std::array<std::uint8_t, REGISTER_COUNT>;

// The stored registers after reset. STATUS keeps only its flags (RX_P_NO
// and TX_FULL follow the FIFOs), FIFO_STATUS is computed, and RX_ADDR_P0,
// RX_ADDR_P1 and TX_ADDR are held apart.
constexpr Registers kResetValue = [] {
  // Value-initialised, so a register that is not named below starts at 0.
  Registers r{};
  r[reg::CONFIG] = config::RESET;
  r[reg::EN_AA] = en_aa::RESET;
  r[reg::EN_RXADDR] = en_rxaddr::RESET;
  r[reg::SETUP_AW] = setup_aw::RESET;
  r[reg::SETUP_RETR] = setup_retr::RESET;
  r[reg::RF_CH] = rf_ch::RESET;
  r[reg::RF_SETUP] = rf_setup::RESET;
  r[reg::RX_ADDR_P2] = rx_addr::RESET_P2;
  r[reg::RX_ADDR_P3] = rx_addr::RESET_P3;
  r[reg::RX_ADDR_P4] = rx_addr::RESET_P4;
  r[reg::RX_ADDR_P5] = rx_addr::RESET_P5;
  return r;
}();

// Bits a W_REGISTER may change; reserved and read-only bits (0 here) read 0
// and ignore writes. STATUS, the address registers and RF_SETUP have their
// own rules.
constexpr Registers kWriteMask = [] {
  constexpr std::uint8_t kWholeByte = 0xFF;
  Registers m{};
  m[reg::CONFIG] = config::WRITABLE;
  m[reg::EN_AA] = en_aa::ALL_PIPES;
  m[reg::EN_RXADDR] = en_rxaddr::ALL_PIPES;
  m[reg::SETUP_AW] = setup_aw::AW_MASK;
  m[reg::SETUP_RETR] = setup_retr::ARD_MASK | setup_retr::ARC_MASK;
  m[reg::RF_CH] = rf_ch::RF_CH_MASK;
  m[reg::RF_SETUP] = rf_setup::WRITABLE;
  // The whole-byte mask matters for pipes 2 to 5, whose addresses are one byte in the register
  // array; write_register() stores the wide addresses before it looks at a mask.
  for (std::uint8_t a = reg::RX_ADDR_P0; a <= reg::TX_ADDR; ++a) m[a] = kWholeByte;
  for (std::uint8_t a = reg::RX_PW_P0; a <= reg::RX_PW_P5; ++a) m[a] = rx_pw::RX_PW_MASK;
  m[reg::DYNPD] = dynpd::ALL_PIPES;
  m[reg::FEATURE] = feature::ALL;
  return m;
}();

// A null rx or an index beyond the transfer is ignored, so callers need not check either.
void put(std::uint8_t* rx, std::size_t len, std::size_t i, std::uint8_t value) {
  if (rx != nullptr && i < len) rx[i] = value;
}

// Clocks `count` bytes of `src` out after the command byte, 0x00 beyond them.
void clock_out(std::uint8_t* rx, std::size_t len, const std::uint8_t* src, std::size_t count) {
  if (rx == nullptr) return;
  // Byte 0 belongs to STATUS, so the source is shifted by one: with len 4 and count 1, rx[1] takes
  // src[0] and rx[2] and rx[3] take 0x00. A null src is fine with count 0.
  for (std::size_t i = 1; i < len; ++i) rx[i] = i - 1 < count ? src[i - 1] : 0x00;
}

}  // namespace

Chip::Chip(int index, Variant variant, ChipHost& host)
    : index_(index), variant_(variant), host_(host) {
  // This already calls back into the host, which must be able to take timer_changed() while the
  // chip is being built.
  reset();
}

void Chip::reset() {
  // Must come before carrier_channel_ is overwritten below, as the host is told which channel
  // falls silent.
  if (mode_ == Mode::Carrier) stop_carrier();
  std::memcpy(regs_, kResetValue.data(), sizeof regs_);
  // Follows the copy, which would otherwise put the other variant's value back.
  if (variant_ == Variant::Older) regs_[reg::RF_SETUP] = rf_setup::RESET_OLDER;
  std::memset(rx_addr_p0_, rx_addr::RESET_P0, sizeof rx_addr_p0_);
  std::memset(rx_addr_p1_, rx_addr::RESET_P1, sizeof rx_addr_p1_);
  std::memset(tx_addr_, tx_addr::RESET, sizeof tx_addr_);
  // Overrides end with a reset too. The CE level, the brown-out setting and the id counter are
  // left as they are.
  std::memset(overridden_, 0, sizeof overridden_);
  extras_unlocked_ = false;
  reuse_ = false;
  tx_.clear();
  rx_.clear();
  has_last_sent_ = false;
  mode_ = Mode::PowerDown;
  timer_ = kNever;
  host_.timer_changed();
  pending_pulse_ = false;
  pid_counter_ = 0;
  carrier_channel_ = -1;
  for (auto& last : last_rx_) last = LastReceived{};
  for (auto& last : last_ack_) last = LastAck{};
  // irq_ was not cleared by hand: comparing it with the fresh STATUS here is what lets the host
  // hear an asserted line drop.
  update_irq();
}

// ---------------------------------------------------------------------------
// Settings as they act

bool Chip::powered() const { return regs_[reg::CONFIG] & config::PWR_UP; }
bool Chip::primary_rx() const { return regs_[reg::CONFIG] & config::PRIM_RX; }

bool Chip::extras_locked() const { return variant_ == Variant::Older && !extras_unlocked_; }
// While the extras are locked the register reads and acts as 0, but its stored value stays and
// counts again after unlocking.
std::uint8_t Chip::feature() const { return extras_locked() ? 0 : regs_[reg::FEATURE]; }
std::uint8_t Chip::dynpd() const { return extras_locked() ? 0 : regs_[reg::DYNPD]; }

int Chip::crc_length() const {
  const std::uint8_t config = regs_[reg::CONFIG];
  // Automatic acknowledgement needs a CRC, so any EN_AA bit forces one on.
  const bool on = (config & config::EN_CRC) || (regs_[reg::EN_AA] & en_aa::ALL_PIPES);
  if (!on) return 0;
  // CRCO sets the length even when EN_CRC is clear and an EN_AA bit forced the CRC on.
  return (config & config::CRCO) ? 2 : 1;
}

int Chip::address_width() const {
  // The code 0, which the chip's documentation leaves undefined, is taken as
  // a 2-byte address.
  return (regs_[reg::SETUP_AW] & setup_aw::AW_MASK) + setup_aw::ADDRESS_LENGTH_OFFSET;
}

Rate Chip::rate() const {
  const std::uint8_t setup = regs_[reg::RF_SETUP];
  // RF_DR_LOW is tested first, so it wins when both rate bits are set.
  if (setup & rf_setup::RF_DR_LOW) return Rate::Kbps250;
  if (setup & rf_setup::RF_DR_HIGH) return Rate::Mbps2;
  return Rate::Mbps1;
}

int Chip::channel() const { return regs_[reg::RF_CH] & rf_ch::RF_CH_MASK; }

// The PA at its highest level (0 dBm), where the chip draws the most current.
bool Chip::full_power() const {
  return (regs_[reg::RF_SETUP] & rf_setup::RF_PWR_MASK) == rf_setup::RF_PWR_MASK;
}

// Without acknowledgement and retries the chip sends the old format, which
// has no control field.
bool Chip::shockburst() const {
  return (regs_[reg::EN_AA] & en_aa::ALL_PIPES) == 0 &&
         (regs_[reg::SETUP_RETR] & setup_retr::ARC_MASK) == 0;
}

std::uint8_t Chip::status_byte() const {
  // An override changes what is read; the interrupt line and the modes go on following the stored
  // flags.
  if (overridden_[reg::STATUS]) return override_[reg::STATUS][0];
  const std::uint8_t pipe = rx_.empty() ? status::RX_P_NO_EMPTY : rx_.front().pipe;
  return static_cast<std::uint8_t>((regs_[reg::STATUS] & status::CLEAR_ALL) |
                                   (pipe << status::RX_P_NO_SHIFT) |
                                   (tx_.full() ? status::TX_FULL : 0));
}

std::uint8_t Chip::fifo_status() const {
  std::uint8_t value = 0;
  if (reuse_) value |= fifo_status::TX_REUSE;
  if (tx_.full()) value |= fifo_status::TX_FULL;
  if (tx_.empty()) value |= fifo_status::TX_EMPTY;
  if (rx_.full()) value |= fifo_status::RX_FULL;
  if (rx_.empty()) value |= fifo_status::RX_EMPTY;
  return value;
}

// Pipes 2 to 5 have their own least significant byte; the others are pipe 1's.
void Chip::pipe_address(int pipe, std::uint8_t out[MAX_ADDRESS_LENGTH]) const {
  if (pipe == 0) {
    std::memcpy(out, rx_addr_p0_, MAX_ADDRESS_LENGTH);
    return;
  }
  std::memcpy(out, rx_addr_p1_, MAX_ADDRESS_LENGTH);
  // Takes the address registers as consecutive: pipe 3 gets its own byte from RX_ADDR_P3 as byte 0
  // and bytes 1 to 4 from pipe 1.
  if (pipe >= 2) out[0] = regs_[reg::RX_ADDR_P0 + pipe];
}

// Gathers the receive settings that air::decode() needs, as they act now. A payload of dynamic
// length needs both EN_DPL and the pipe's DYNPD bit, and both read 0 while the extras are locked.
air::PipeSetup Chip::pipe_setup() const {
  air::PipeSetup setup;
  setup.address_width = address_width();
  for (int pipe = 0; pipe < PIPE_COUNT; ++pipe) {
    pipe_address(pipe, setup.address[pipe]);
    setup.static_width[pipe] = regs_[reg::RX_PW_P0 + pipe] & rx_pw::RX_PW_MASK;
  }
  setup.enabled = regs_[reg::EN_RXADDR] & en_rxaddr::ALL_PIPES;
  setup.dynamic = (feature() & feature::EN_DPL) ? (dynpd() & dynpd::ALL_PIPES) : 0;
  setup.crc_length = crc_length();
  return setup;
}

// Any address other than the two receive ones yields tx_addr_, so callers check
// is_address_register() first.
std::uint8_t* Chip::stored_address(std::uint8_t addr) {
  if (addr == reg::RX_ADDR_P0) return rx_addr_p0_;
  if (addr == reg::RX_ADDR_P1) return rx_addr_p1_;
  return tx_addr_;
}

const std::uint8_t* Chip::stored_address(std::uint8_t addr) const {
  return const_cast<Chip*>(this)->stored_address(addr);
}

// ---------------------------------------------------------------------------
// Registers

int Chip::read_register(std::uint8_t addr, std::uint8_t out[MAX_ADDRESS_LENGTH]) {
  // Returns how many bytes of `out` are valid: MAX_ADDRESS_LENGTH for a wide address, else 1.
  // `out` must have room for the longer one.
  addr &= cmd::REGISTER_MASK;
  const int width = is_address_register(addr) ? MAX_ADDRESS_LENGTH : 1;
  // The override comes before the computed registers and the extras lock, so it is read as given.
  if (overridden_[addr]) {
    std::memcpy(out, override_[addr], static_cast<std::size_t>(width));
    return width;
  }
  switch (addr) {
    case reg::STATUS:
      out[0] = status_byte();
      break;
    case reg::FIFO_STATUS:
      out[0] = fifo_status();
      break;
    case reg::RPD:
      // on_signal_end() reports finished signals; a read in the middle of listening also has to
      // ask about the time up to now.
      update_rpd();
      out[0] = regs_[reg::RPD];
      break;
    case reg::FEATURE:
      out[0] = feature();
      break;
    case reg::DYNPD:
      out[0] = dynpd();
      break;
    default:
      if (width == MAX_ADDRESS_LENGTH) {
        std::memcpy(out, stored_address(addr), MAX_ADDRESS_LENGTH);
      } else {
        out[0] = regs_[addr];
      }
  }
  return width;
}

void Chip::write_register(std::uint8_t addr, const std::uint8_t* data, std::size_t count) {
  // A command byte with no data behind it changes nothing.
  if (count == 0) return;
  if (is_address_register(addr)) {
    // As many bytes as were clocked, least significant first.
    std::memcpy(stored_address(addr), data, std::min<std::size_t>(count, MAX_ADDRESS_LENGTH));
    // Nothing needs evaluating: the addresses are read anew for each packet sent or decoded.
    return;
  }
  switch (addr) {
    case reg::STATUS:
      // Writing 1 clears a flag and writing 0 keeps it: with RX_DR and MAX_RT set, a write of
      // MAX_RT alone leaves RX_DR standing.
      regs_[reg::STATUS] &= static_cast<std::uint8_t>(~(data[0] & status::CLEAR_ALL));
      break;
    case reg::FEATURE:
    case reg::DYNPD:
      // Dropped altogether, so the value does not turn up once the extras are unlocked.
      if (extras_locked()) return;
      regs_[addr] = data[0] & kWriteMask[addr];
      break;
    case reg::RF_SETUP: {
      const std::uint8_t mask =
          variant_ == Variant::Older ? rf_setup::WRITABLE_OLDER : kWriteMask[reg::RF_SETUP];
      regs_[addr] = data[0] & mask;
      break;
    }
    default:
      if (kWriteMask[addr] == 0) return;  // read-only or reserved
      regs_[addr] = data[0] & kWriteMask[addr];
  }
  apply_register_effects(addr, true);
}

// `from_spi` separates a program's write from a preset: a preset of RF_CH must not wipe a
// lost-packet count that was itself preset.
void Chip::apply_register_effects(std::uint8_t addr, bool from_spi) {
  switch (addr) {
    case reg::RF_CH:
      // Any write of RF_CH starts the lost-packet count afresh.
      if (from_spi) {
        // Keeping the ARC_CNT bits alone zeroes the lost-packet count in the same register.
        regs_[reg::OBSERVE_TX] &= observe_tx::ARC_CNT_MASK;
      }
      [[fallthrough]];
    case reg::RF_SETUP:
      // A receiver retuned listens afresh from now.
      if (mode_ == Mode::Rx) {
        update_rpd();
        // packet_event() refuses packets that started before rx_since_, so one already on the air
        // at the retune is lost.
        rx_since_ = host_.now();
      }
      // A running carrier moves to the new channel here, or has its brown-out timer set again for
      // a new PA level.
      evaluate();
      break;
    case reg::CONFIG:
    case reg::STATUS:  // clearing MAX_RT lets the transmitter go on
      // For CONFIG this is where changes of PWR_UP and PRIM_RX take effect.
      evaluate();
      break;
    default:
      break;
  }
}

// Presets a register past the write masks and the extras lock, so read-only ones such as
// OBSERVE_TX can be set as well. The effects on the mode still follow.
void Chip::set_register_raw(std::uint8_t addr, const std::uint8_t* bytes, std::size_t count) {
  if (count == 0 || addr >= REGISTER_COUNT) return;
  if (is_address_register(addr)) {
    std::memcpy(stored_address(addr), bytes, std::min<std::size_t>(count, MAX_ADDRESS_LENGTH));
    return;
  }
  switch (addr) {
    case reg::STATUS:
      // RX_P_NO and TX_FULL follow the FIFOs; only the flags are stored.
      regs_[reg::STATUS] = bytes[0] & status::CLEAR_ALL;
      break;
    case reg::FIFO_STATUS:
      // The other bits of FIFO_STATUS are computed from the FIFOs, so a preset of them has nowhere
      // to go.
      reuse_ = bytes[0] & fifo_status::TX_REUSE;
      break;
    default:
      regs_[addr] = bytes[0];
  }
  apply_register_effects(addr, false);
  // A preset does not pass through spi(), which would otherwise do this.
  update_irq();
}

void Chip::override_register(std::uint8_t addr,
                             const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (addr >= REGISTER_COUNT) return;
  // An empty optional lifts the override and the real value shows again, as regs_ was not touched.
  // Bytes missing from a short override read as 0.
  overridden_[addr] = bytes.has_value();
  std::memset(override_[addr], 0, MAX_ADDRESS_LENGTH);
  if (bytes) {
    std::copy_n(bytes->begin(), std::min<std::size_t>(bytes->size(), MAX_ADDRESS_LENGTH),
                override_[addr]);
  }
}

// ---------------------------------------------------------------------------
// The SPI command protocol

void Chip::spi(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len) {
  // One call is one chip-select frame: a single command with its data.
  command(tx, rx, len);
  update_irq();
}

// tx and rx must be separate buffers: rx receives STATUS and zeros before the command and its data
// have been read from tx.
void Chip::command(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len) {
  if (len == 0) return;
  // STATUS is clocked out during the command byte, before the command acts.
  put(rx, len, 0, status_byte());
  // Without a transmit buffer the command is 0x00, which falls into the register reads below.
  const std::uint8_t command = tx != nullptr ? tx[0] : 0x00;
  const std::size_t count = len - 1;
  // With no transmit buffer zeros are clocked in; a payload takes at most 32.
  static constexpr std::uint8_t kZeros[MAX_PAYLOAD] = {};
  const std::uint8_t* data = tx != nullptr ? tx + 1 : kZeros;
  const std::size_t data_count = tx != nullptr ? count : std::min<std::size_t>(count, MAX_PAYLOAD);

  if (command <= (cmd::R_REGISTER | cmd::REGISTER_MASK)) {
    std::uint8_t value[MAX_ADDRESS_LENGTH] = {};
    const int width = read_register(command & cmd::REGISTER_MASK, value);
    clock_out(rx, len, value, static_cast<std::size_t>(width));
    return;
  }
  clock_out(rx, len, nullptr, 0);
  // Reads were handled above, so this one comparison is enough to pick out the register writes.
  if (command <= (cmd::W_REGISTER | cmd::REGISTER_MASK)) {
    write_register(command & cmd::REGISTER_MASK, data, data_count);
    return;
  }
  switch (command) {
    case cmd::ACTIVATE:
      // The older chip toggles access to its extra features; the plus ignores it.
      if (variant_ == Variant::Older && data_count >= 1 && data[0] == cmd::ACTIVATE_KEY) {
        extras_unlocked_ = !extras_unlocked_;
      }
      return;
    case cmd::R_RX_PL_WID:
      // With the FIFO empty or the extras locked, the zero clocked out above stays as the answer.
      if (!extras_locked() && !rx_.empty()) put(rx, len, 1, rx_.front().length);
      return;
    case cmd::R_RX_PAYLOAD:
      if (rx_.empty()) return;
      clock_out(rx, len, rx_.front().data, rx_.front().length);
      // The payload leaves the FIFO when chip select rises after it was read.
      if (count >= 1) rx_.pop();
      return;
    case cmd::W_TX_PAYLOAD:
      write_tx(data, data_count, false, false, 0);
      return;
    case cmd::W_TX_PAYLOAD_NO_ACK:
      // Without EN_DYN_ACK the payload is dropped, not sent as an ordinary one.
      if (feature() & feature::EN_DYN_ACK) write_tx(data, data_count, true, false, 0);
      return;
    case cmd::FLUSH_TX:
      // Forgetting the last payload sent keeps REUSE_TX_PL from bringing a flushed one back. A
      // packet already on the air runs on, and retire_head() later finds its id gone.
      tx_.clear();
      reuse_ = false;
      has_last_sent_ = false;
      evaluate();
      return;
    case cmd::FLUSH_RX:
      // The RX_DR flag stays set until the program clears it.
      rx_.clear();
      return;
    case cmd::REUSE_TX_PL:
      reuse_last_sent();
      return;
    default:
      break;
  }
  // The low bits carry the pipe; a code that names a pipe beyond the last falls through to NOP.
  if ((command & ~cmd::ACK_PIPE_MASK) == cmd::W_ACK_PAYLOAD &&
      (command & cmd::ACK_PIPE_MASK) < PIPE_COUNT) {
    if (feature() & feature::EN_ACK_PAY) {
      write_tx(data, data_count, false, true, command & cmd::ACK_PIPE_MASK);
    }
  }
  // Anything else acts as NOP.
}

void Chip::write_tx(const std::uint8_t* data, std::size_t count, bool no_ack, bool ack_payload,
                    int pipe) {
  if (count == 0) return;
  // Comes before the push, because the reused payload may hold the slot that the new one needs. An
  // acknowledgement payload leaves the reuse going.
  if (!ack_payload) end_reuse();
  TxSlot* slot = tx_.push();
  if (slot == nullptr) return;  // full: the write is ignored
  *slot = TxSlot{};
  slot->length = static_cast<std::uint8_t>(std::min<std::size_t>(count, MAX_PAYLOAD));
  std::memcpy(slot->data, data, slot->length);
  slot->no_ack = no_ack;
  slot->ack_payload = ack_payload;
  slot->pipe = static_cast<std::uint8_t>(pipe);
  // Lets later steps tell this payload from another that took its place in the FIFO.
  slot->id = next_id_++;
  evaluate();
}

// REUSE_TX_PL takes the last payload sent: still the head after MAX_RT,
// otherwise it comes back into the emptied FIFO.
void Chip::reuse_last_sent() {
  reuse_ = true;
  // With payloads waiting, setting reuse_ is enough: retire_head() then keeps the head after
  // delivery.
  if (tx_.empty() && has_last_sent_) {
    TxSlot* slot = tx_.push();
    *slot = last_sent_;
    // Lets end_reuse() drop the copy. The copy keeps its packet id as well, so begin_packet()
    // sends it under the same id.
    slot->delivered = true;
  }
  evaluate();
}

// A new payload ends REUSE_TX_PL; the payload kept for it goes once it was
// delivered.
void Chip::end_reuse() {
  if (!reuse_) return;
  reuse_ = false;
  // A head not yet delivered stays and goes out as an ordinary payload.
  if (!tx_.empty() && tx_.front().delivered) tx_.pop();
}

// ---------------------------------------------------------------------------
// FIFO inspection and presets

std::vector<FifoEntry> Chip::rx_entries() const {
  // Builds copies in FIFO order; the payloads stay where they are.
  std::vector<FifoEntry> entries;
  for (int i = 0; i < rx_.size(); ++i) {
    const RxSlot& slot = rx_.at(i);
    FifoEntry entry;
    entry.payload.assign(slot.data, slot.data + slot.length);
    entry.pipe = slot.pipe;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<FifoEntry> Chip::tx_entries() const {
  std::vector<FifoEntry> entries;
  for (int i = 0; i < tx_.size(); ++i) {
    const TxSlot& slot = tx_.at(i);
    FifoEntry entry;
    entry.payload.assign(slot.data, slot.data + slot.length);
    entry.pipe = slot.pipe;
    entry.no_ack = slot.no_ack;
    entry.ack_payload = slot.ack_payload;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Presets a received payload without setting RX_DR, so the interrupt line does not move. A full
// FIFO drops it.
void Chip::push_rx(const FifoEntry& entry) {
  RxSlot* slot = rx_.push();
  if (slot == nullptr) return;
  *slot = RxSlot{};
  slot->length =
      static_cast<std::uint8_t>(std::min<std::size_t>(entry.payload.size(), MAX_PAYLOAD));
  std::copy_n(entry.payload.begin(), slot->length, slot->data);
  // A pipe out of range is brought to the nearest valid one: 9 becomes 5, and -1 becomes 0.
  slot->pipe = static_cast<std::uint8_t>(std::clamp(entry.pipe, 0, PIPE_COUNT - 1));
}

// Presets a payload without the FEATURE checks of the SPI commands and without ending a reuse. It
// may start a transmission at once if CE is high.
void Chip::push_tx(const FifoEntry& entry) {
  TxSlot* slot = tx_.push();
  if (slot == nullptr) return;
  *slot = TxSlot{};
  slot->length =
      static_cast<std::uint8_t>(std::min<std::size_t>(entry.payload.size(), MAX_PAYLOAD));
  std::copy_n(entry.payload.begin(), slot->length, slot->data);
  slot->pipe = static_cast<std::uint8_t>(std::clamp(entry.pipe, 0, PIPE_COUNT - 1));
  slot->no_ack = entry.no_ack;
  slot->ack_payload = entry.ack_payload;
  slot->id = next_id_++;
  evaluate();
}

// ---------------------------------------------------------------------------
// Modes

const char* Chip::mode_name() const {
  switch (mode_) {
    case Mode::PowerDown:
      return "power-down";
    case Mode::Starting:
      return "starting";
    case Mode::StandbyI:
      return "standby-I";
    case Mode::StandbyII:
      return "standby-II";
    case Mode::TxSettling:
      return "tx-settling";
    case Mode::Tx:
      return "tx";
    // Waiting for an acknowledgement and hearing a packet to its end share one name.
    case Mode::AckWait:
    case Mode::AckReceive:
      return "ack-wait";
    case Mode::RetransmitWait:
      return "retransmit-wait";
    case Mode::RxSettling:
      return "rx-settling";
    case Mode::Rx:
      return "rx";
    case Mode::AckSettling:
      return "ack-settling";
    case Mode::AckTx:
      return "ack-tx";
    case Mode::Carrier:
      return "carrier";
  }
  return "unknown";
}

// CONFIG's mask bits sit at the positions of the STATUS flags they mask.
static_assert(config::MASK_RX_DR == status::RX_DR && config::MASK_TX_DS == status::TX_DS &&
              config::MASK_MAX_RT == status::MAX_RT);

// Runs after every input that can change STATUS or CONFIG (an SPI message,
// a timer, a packet, a preset, a reset): one AND and a compare.
void Chip::update_irq() {
  // A flag asserts the line while its mask bit is clear: TX_DS set together with MASK_TX_DS in
  // CONFIG leaves the line idle.
  const bool asserted = (regs_[reg::STATUS] & status::CLEAR_ALL & ~regs_[reg::CONFIG]) != 0;
  if (asserted == irq_) [[likely]] {
    return;
  }
  // Stored before the call, so that the host hears each change once.
  irq_ = asserted;
  host_.irq_changed(index_, asserted);
}

void Chip::enter(Mode mode, Nanos timer) {
  // Must run while mode_ is still Rx, since update_rpd() does nothing in any other mode.
  if (mode_ == Mode::Rx && mode != Mode::Rx) stop_listening();
  mode_ = mode;
  timer_ = timer;
  host_.timer_changed();
}

bool Chip::in_prx_mode() const {
  return mode_ == Mode::RxSettling || mode_ == Mode::Rx || mode_ == Mode::AckSettling ||
         mode_ == Mode::AckTx;
}

// A packet, its acknowledgement wait and its retransmissions run to their
// end; role and CE changes act afterwards.
bool Chip::busy() const {
  // AckSettling is not in the list, so CE falling or a role change during the turnaround cancels
  // the acknowledgement.
  return mode_ == Mode::Tx || mode_ == Mode::AckWait || mode_ == Mode::AckReceive ||
         mode_ == Mode::RetransmitWait || mode_ == Mode::AckTx;
}

// An unmodulated carrier needs the plus variant, the transmit role, CE high and both RF_SETUP
// bits.
bool Chip::carrier_wanted() const {
  constexpr std::uint8_t kCarrierBits = rf_setup::CONT_WAVE | rf_setup::PLL_LOCK;
  return variant_ == Variant::Plus && !primary_rx() && ce_ &&
         (regs_[reg::RF_SETUP] & kCarrierBits) == kCarrierBits;
}

void Chip::set_ce(bool high) {
  // A repeated level is no edge and must not move ce_rise_, from which the pulse is measured.
  if (high == ce_) return;
  const Nanos now = host_.now();
  if (high) {
    // With a 10 us minimum, CE rising at 100 us and falling at 112 us during start-up leaves a
    // pending pulse, while a fall at 105 us leaves none.
    ce_rise_ = now;
  } else if (mode_ == Mode::Starting && !primary_rx() && now - ce_rise_ >= kCePulse) {
    // The request waits for the oscillator.
    pending_pulse_ = true;
  }
  ce_ = high;
  evaluate();
}

// Decides what the chip does next whenever an input changed: power, role,
// CE, the transmit FIFO, MAX_RT, the carrier bits or the channel.
void Chip::evaluate() {
  const Nanos now = host_.now();
  if (!powered()) {
    // Power-down is the one change that does not wait for busy(): it cuts a packet cycle short.
    if (mode_ != Mode::PowerDown) power_down();
    return;
  }
  if (mode_ == Mode::PowerDown) {
    enter(Mode::Starting, now + kPowerUp);
    return;
  }
  // The timer ends these modes and calls evaluate() again, so a change ignored here takes effect
  // then.
  if (mode_ == Mode::Starting || busy()) return;

  if (carrier_wanted()) {
    if (mode_ == Mode::Carrier && carrier_channel_ == channel()) {
      carrier_timer();  // the PA level may have changed
      return;
    }
    // The old channel has to be reported silent before start_carrier() records the new one.
    if (mode_ == Mode::Carrier) stop_carrier();
    if (in_prx_mode()) leave_prx();
    start_carrier();
    return;
  }
  if (mode_ == Mode::Carrier) {
    stop_carrier();
    // From standby the checks below choose the role as usual.
    enter(Mode::StandbyI);
  }

  if (primary_rx()) {
    if (!ce_) {
      // Also reached when the role changes in a transmit mode with CE low; the chip then just goes
      // to standby-I.
      leave_prx();
    } else if (!in_prx_mode()) {
      // Skipped in a receive mode, so a repeated evaluation does not start the settling again.
      enter(Mode::RxSettling, now + kSettle);
    }
    return;
  }

  if (in_prx_mode()) leave_prx();
  // An uncleared MAX_RT holds back the whole FIFO, not just the payload that failed.
  const bool sendable = !tx_.empty() && !(regs_[reg::STATUS] & status::MAX_RT);
  // Settling goes on with its own timer, even with CE low again, as long as the pulse was long
  // enough and the payload is still there.
  if (mode_ == Mode::TxSettling) {
    // A CE pulse shorter than 10 us starts nothing.
    if (!sendable || (!ce_ && now - ce_rise_ < kCePulse)) {
      enter(ce_ ? Mode::StandbyII : Mode::StandbyI);
    }
    return;
  }
  // After each packet finish_cycle() comes back here, so a single pulse sends one payload while CE
  // held high empties the FIFO.
  if (sendable && (ce_ || pending_pulse_)) {
    pending_pulse_ = false;
    enter(Mode::TxSettling, now + kSettle);
    return;
  }
  // A pulse remembered from start-up lapses if there is nothing to send now.
  pending_pulse_ = false;
  enter(ce_ ? Mode::StandbyII : Mode::StandbyI);
}

void Chip::power_down() {
  if (mode_ == Mode::Carrier) stop_carrier();
  // Read before enter() changes the mode.
  const bool was_prx = in_prx_mode();
  enter(Mode::PowerDown);
  // Cleared after enter(), which may latch RPD once more as it leaves Rx.
  if (was_prx) regs_[reg::RPD] = 0;
  pending_pulse_ = false;
}

// The detector's latch lasts until the chip leaves the receive role.
void Chip::leave_prx() {
  const bool was_prx = in_prx_mode();
  enter(Mode::StandbyI);
  if (was_prx) regs_[reg::RPD] = 0;
}

void Chip::stop_listening() { update_rpd(); }

void Chip::update_rpd() {
  // Once latched, RPD needs no further question to the host.
  if (mode_ != Mode::Rx || regs_[reg::RPD]) return;
  if (host_.strong_signal(channel(), rx_since_, host_.now(), index_)) regs_[reg::RPD] = 1;
}

void Chip::on_signal_end(int channel_of_signal, Nanos start, Nanos end, int source) {
  if (mode_ != Mode::Rx || source == index_ || channel_of_signal != channel()) return;
  // Counts only the part that was heard: a signal from 100 to 300 us with listening since 250 us
  // lasts 50 us here.
  const Nanos from = std::max(start, rx_since_);
  if (end > from && end - from >= kRpdDwell) regs_[reg::RPD] = 1;
}

void Chip::start_carrier() {
  // Kept apart from RF_CH, so that stop_carrier() names the channel the carrier was on even after
  // a retune.
  carrier_channel_ = channel();
  carrier_since_ = host_.now();
  enter(Mode::Carrier);
  // Follows enter(), which would otherwise replace the brown-out timer.
  carrier_timer();
  host_.carrier_changed(index_, carrier_channel_, true);
}

// A weak supply sags while the chip transmits at full power, and gives way
// once that has gone on for brown_out_after_.
bool Chip::sags_since(Nanos start) const {
  // A brown_out_after_ of 0 stands for a supply that does not sag.
  return brown_out_after_ != 0 && full_power() && host_.now() - start >= brown_out_after_;
}

// The carrier's only timer is the brown-out of a weak supply.
void Chip::carrier_timer() {
  // Counted from the start of the carrier, even when full power was set later.
  timer_ = brown_out_after_ != 0 && full_power() ? carrier_since_ + brown_out_after_ : kNever;
  host_.timer_changed();
}

// Leaves mode_ alone: each caller moves to another mode or starts a new carrier afterwards.
void Chip::stop_carrier() {
  host_.carrier_changed(index_, carrier_channel_, false);
  carrier_channel_ = -1;
}

void Chip::on_timer() {
  timer_event();
  update_irq();
}

bool Chip::active() const {
  return timer_ != kNever || mode_ == Mode::Rx || mode_ == Mode::Carrier;
}

Nanos Chip::ack_wait() const { return rate() == Rate::Kbps250 ? kAckWait250Kbps : kAckWait; }

Nanos Chip::retransmit_delay() const {
  // The code counts from one step: 0 waits one kArdStep, 3 waits four.
  return static_cast<Nanos>((regs_[reg::SETUP_RETR] >> setup_retr::ARD_SHIFT) + 1) * kArdStep;
}

Nanos Chip::retransmit_at(Nanos tx_end, Nanos now) const {
  // The delay runs from the end of the packet but cannot end in the past: with the end at 1000 us
  // and a delay of 250 us, it gives 1250 at 1200 and 1400 at 1400.
  return std::max(now, tx_end + retransmit_delay());
}

// Works out when MAX_RT would be set if no acknowledgement came and no other packet prolonged a
// wait. With ARC 3 and one retransmission done, the loop adds two more, and then the last wait
// follows.
Nanos Chip::max_rt_at(Nanos tx_end, int retransmissions, Nanos airtime) const {
  const int arc = regs_[reg::SETUP_RETR] & setup_retr::ARC_MASK;
  const Nanos wait = ack_wait();
  for (int n = retransmissions; n < arc; ++n)
    tx_end = retransmit_at(tx_end, tx_end + wait) + airtime;
  return tx_end + wait;
}

// Needs a payload in the FIFO; callers check that first.
Nanos Chip::head_air_time() const {
  return air::air_time(rate(), address_width(), tx_.front().length, crc_length(), shockburst());
}

// Tells how soon the chip's own timers can change the flags, by reckoning the coming steps without
// running them. Packets and SPI messages are not foreseen, and where no later moment can be worked
// out the answer is the next timer.
Nanos Chip::irq_change_bound() const {
  // A weak supply may give way at the end of any packet, which resets the
  // flags: every timer may be the moment.
  if (brown_out_after_ != 0) return timer_;
  const int sent = regs_[reg::OBSERVE_TX] & observe_tx::ARC_CNT_MASK;
  switch (mode_) {
    case Mode::TxSettling: {
      if (tx_.empty() || (regs_[reg::STATUS] & status::MAX_RT)) return timer_;
      const TxSlot& head = tx_.front();
      const Nanos end = timer_ + head_air_time();
      // Must match the rule for expect_ack_ in begin_packet(), or the bound would be for the wrong
      // kind of packet.
      const bool ack = !shockburst() && (regs_[reg::EN_AA] & 1) && !head.no_ack;
      return ack ? max_rt_at(end, 0, head_air_time()) : end;
    }
    case Mode::Tx:
      if (!expect_ack_) return tx_end_;
      return tx_.empty() ? timer_ : max_rt_at(tx_end_, sent, head_air_time());
    case Mode::AckWait:
      return tx_.empty() ? timer_ : max_rt_at(tx_end_, sent, head_air_time());
    case Mode::RetransmitWait:
      if (tx_.empty() || tx_.front().id != tx_id_) return timer_;  // flushed meanwhile
      // The retransmission waited for is not in ARC_CNT yet, hence sent + 1.
      return max_rt_at(timer_ + head_air_time(), sent + 1, head_air_time());
    default:
      return timer_;
  }
}

void Chip::timer_event() {
  const Nanos now = host_.now();
  // Cleared first, so that an expired timer does not linger when the step below sets no new one.
  timer_ = kNever;
  host_.timer_changed();
  switch (mode_) {
    case Mode::Starting:
      // evaluate() returns at once while the mode is Starting, so the mode has to move on first.
      mode_ = Mode::StandbyI;
      evaluate();
      return;
    case Mode::TxSettling:
      if (tx_.empty() || (regs_[reg::STATUS] & status::MAX_RT)) {
        enter(Mode::StandbyI);
        evaluate();
      } else {
        begin_packet(true);
      }
      return;
    case Mode::Tx:
      // The supply gives way at the end of a packet that was too long for it.
      if (sags_since(tx_start_)) return reset();
      transmission_done();
      return;
    case Mode::AckWait: {
      // An acknowledgement that began in time is heard to its end.
      const Nanos busy_until = host_.packet_on_air_until(channel(), now, index_);
      if (busy_until > now) {
        // If that packet is the acknowledgement, packet_event() ends the cycle; if the timer runs
        // out instead, it was not.
        enter(Mode::AckReceive, busy_until);
      } else {
        no_ack();
      }
      return;
    }
    case Mode::AckReceive:
      no_ack();
      return;
    case Mode::RetransmitWait:
      // The id matters besides the emptiness: after a flush a new payload may stand at the head,
      // and it must go out as a fresh packet.
      if (tx_.empty() || tx_.front().id != tx_id_) {
        finish_cycle();  // flushed meanwhile
      } else {
        begin_packet(false);
      }
      return;
    case Mode::RxSettling:
      enter(Mode::Rx);
      // A packet that began during the settling is not received.
      rx_since_ = now;
      return;
    case Mode::AckSettling:
      send_ack();
      return;
    case Mode::AckTx:
      if (sags_since(ack_start_)) return reset();
      ack_done();
      return;
    case Mode::Carrier:
      if (sags_since(carrier_since_)) reset();
      return;
    default:
      return;
  }
}

// Puts the head payload on the air, so the FIFO must not be empty. `fresh` starts a new cycle, and
// false repeats the packet of the running one.
void Chip::begin_packet(bool fresh) {
  TxSlot& head = tx_.front();
  std::uint8_t& observe = regs_[reg::OBSERVE_TX];
  if (fresh) {
    observe &= static_cast<std::uint8_t>(~observe_tx::ARC_CNT_MASK);
    // The packet id counts new payloads; retransmissions and reuse keep it.
    if (head.pid < 0) {
      // Two bits wide, so 3 is followed by 0. A negative id marks a payload that has not been sent
      // yet.
      pid_counter_ = (pid_counter_ + 1) & 3;
      head.pid = static_cast<std::int8_t>(pid_counter_);
    }
  } else {
    // Cannot carry into the lost-packet count: no_ack() allows a retry only while ARC_CNT is below
    // the ARC limit.
    observe = static_cast<std::uint8_t>(observe + 1);  // ARC_CNT: one more retransmission
  }
  tx_id_ = head.id;
  tx_pid_ = head.pid;
  // Copied after the packet id was set, so a reuse carries the same id.
  last_sent_ = head;
  has_last_sent_ = true;

  air::Frame frame;
  frame.channel = channel();
  frame.rate = rate();
  frame.address_width = address_width();
  std::memcpy(frame.address, tx_addr_, MAX_ADDRESS_LENGTH);
  frame.length = head.length;
  std::memcpy(frame.payload, head.data, head.length);
  frame.pid = head.pid;
  frame.no_ack = head.no_ack;
  frame.shockburst = shockburst();
  frame.crc_length = crc_length();
  // Bit 0 is pipe 0, on which the acknowledgement will arrive.
  expect_ack_ = !frame.shockburst && (regs_[reg::EN_AA] & 1) && !head.no_ack;
  tx_start_ = host_.now();
  tx_end_ = host_.put_on_air(index_, frame);
  enter(Mode::Tx, tx_end_);
}

void Chip::transmission_done() {
  if (expect_ack_) {
    // The acknowledgement comes on pipe 0's address.
    ack_deadline_ = host_.now() + ack_wait();
    enter(Mode::AckWait, ack_deadline_);
    return;
  }
  regs_[reg::STATUS] |= status::TX_DS;
  // Goes before finish_cycle(), whose evaluation would otherwise send the same payload again.
  retire_head();
  finish_cycle();
}

void Chip::no_ack() {
  const std::uint8_t retr = regs_[reg::SETUP_RETR];
  const int arc = retr & setup_retr::ARC_MASK;
  std::uint8_t& observe = regs_[reg::OBSERVE_TX];
  // With ARC 3 the counts 0, 1 and 2 lead to another try and 3 gives up, after four transmissions.
  // With ARC 0 the first miss sets MAX_RT.
  if ((observe & observe_tx::ARC_CNT_MASK) < arc) {
    enter(Mode::RetransmitWait, retransmit_at(tx_end_, host_.now()));
    return;
  }
  regs_[reg::STATUS] |= status::MAX_RT;
  // The lost-packet count stops at its maximum instead of wrapping.
  const int lost =
      std::min<int>(observe_tx::PLOS_CNT_MAX, (observe >> observe_tx::PLOS_CNT_SHIFT) + 1);
  observe = static_cast<std::uint8_t>((lost << observe_tx::PLOS_CNT_SHIFT) |
                                      (observe & observe_tx::ARC_CNT_MASK));
  finish_cycle();  // the payload stays at the head
}

void Chip::retire_head() {
  // After a flush the head is gone or is another payload, which must not be removed.
  if (tx_.empty() || tx_.front().id != tx_id_) return;
  if (reuse_) {
    tx_.front().delivered = true;
  } else {
    tx_.pop();
  }
}

void Chip::finish_cycle() {
  // Standby comes first, since evaluate() does nothing in the busy modes.
  enter(Mode::StandbyI);
  evaluate();
}

void Chip::on_packet(const AirPacket& packet, int bits, bool usable) {
  packet_event(packet, bits, usable);
  update_irq();
}

void Chip::packet_event(const AirPacket& packet, int bits, bool usable) {
  if (!usable || packet.source == index_) return;
  if (packet.channel != channel() || packet.rate != rate()) return;
  // The packet must have started after listening began; one joined halfway is lost.
  if (mode_ == Mode::Rx && !packet.is_ack && packet.start >= rx_since_) {
    receive(packet, bits);
  } else if ((mode_ == Mode::AckWait || mode_ == Mode::AckReceive) && packet.is_ack &&
             packet.start >= tx_end_ && packet.start <= ack_deadline_) {
    // An acknowledgement counts by its start: with the packet ending at 1000 us and a wait of 250
    // us, it may start from 1000 to 1250 us and end later.
    take_ack(packet, bits);
  }
}

void Chip::receive(const AirPacket& packet, int bits) {
  air::Received got;
  if (!air::decode(packet.raw.data(), bits, packet.shockburst, pipe_setup(), got)) return;
  const int pipe = got.pipe;
  // The enhanced format's id and CRC tell a retransmission from a new packet.
  const bool checked = !packet.shockburst && crc_length() > 0;
  LastReceived& last = last_rx_[pipe];
  const bool duplicate = checked && last.valid && last.pid == got.pid && last.crc == got.crc;
  if (!duplicate) {
    RxSlot* slot = rx_.push();
    // `last` is not updated here, so the sender's retransmission is still taken as new once there
    // is room.
    if (slot == nullptr) return;  // full: neither stored nor acknowledged
    *slot = RxSlot{};
    slot->length = static_cast<std::uint8_t>(got.length);
    std::memcpy(slot->data, got.payload, static_cast<std::size_t>(got.length));
    slot->pipe = static_cast<std::uint8_t>(pipe);
    regs_[reg::STATUS] |= status::RX_DR;
    if (checked) last = LastReceived{true, got.pid, got.crc};
    // A new packet means the sender is past the previous one, so the payload kept for a repeat is
    // no longer needed.
    last_ack_[pipe].valid = false;
  }
  // A duplicate is acknowledged too: its sender is repeating because it heard no acknowledgement.
  const bool acknowledge = !packet.shockburst && ((regs_[reg::EN_AA] >> pipe) & 1) && !got.no_ack;
  if (!acknowledge) return;
  ack_pipe_ = pipe;
  ack_pid_ = got.pid;
  ack_repeat_ = duplicate;
  // The receiver turns round to transmit as it settles for any transmission.
  enter(Mode::AckSettling, host_.now() + kSettle);
}

void Chip::send_ack() {
  air::Frame frame;
  frame.channel = channel();
  frame.rate = rate();
  frame.address_width = address_width();
  // The acknowledgement goes out on the address on which the packet came.
  pipe_address(ack_pipe_, frame.address);
  frame.pid = ack_pid_;
  frame.is_ack = true;
  frame.crc_length = crc_length();
  // 0 stands for an acknowledgement without a payload from the FIFO, so ack_done() has nothing to
  // remove.
  ack_entry_ = 0;
  const LastAck& last = last_ack_[ack_pipe_];
  if (ack_repeat_ && last.valid) {
    // The sender missed the last acknowledgement: it gets the same payload again.
    frame.length = last.length;
    std::memcpy(frame.payload, last.data, last.length);
  } else {
    // Takes the first payload queued for this pipe. It stays in the FIFO until ack_done(), when
    // the acknowledgement has been sent.
    for (int i = 0; i < tx_.size(); ++i) {
      const TxSlot& slot = tx_.at(i);
      if (slot.ack_payload && slot.pipe == ack_pipe_) {
        frame.length = slot.length;
        std::memcpy(frame.payload, slot.data, slot.length);
        ack_entry_ = slot.id;
        break;
      }
    }
  }
  ack_start_ = host_.now();
  enter(Mode::AckTx, host_.put_on_air(index_, frame));
}

void Chip::ack_done() {
  // Searches by id again, because the FIFO may have changed during the transmission. A payload
  // flushed meanwhile sets no TX_DS.
  for (int i = 0; ack_entry_ != 0 && i < tx_.size(); ++i) {
    const TxSlot& slot = tx_.at(i);
    if (slot.id != ack_entry_) continue;
    LastAck& last = last_ack_[ack_pipe_];
    last.valid = true;
    last.length = slot.length;
    // Copied before the removal, as `slot` refers into the FIFO.
    std::memcpy(last.data, slot.data, slot.length);
    tx_.remove(i);
    regs_[reg::STATUS] |= status::TX_DS;
    break;
  }
  ack_entry_ = 0;
  enter(Mode::Rx);
  rx_since_ = host_.now();
  // CE or role changes held back while the acknowledgement was on the air take effect now.
  evaluate();
}

void Chip::take_ack(const AirPacket& packet, int bits) {
  // Builds a setup of pipe 0 alone, with dynamic length whatever DYNPD says and empty payloads
  // accepted, since an acknowledgement may carry none.
  air::PipeSetup setup;
  setup.address_width = address_width();
  std::memcpy(setup.address[0], rx_addr_p0_, MAX_ADDRESS_LENGTH);
  setup.enabled = regs_[reg::EN_RXADDR] & 1;
  setup.dynamic = 1;
  setup.crc_length = crc_length();
  setup.accept_empty = true;
  air::Received got;
  // An acknowledgement with another packet id leaves the wait and its timer running.
  if (!air::decode(packet.raw.data(), bits, false, setup, got) || got.pid != tx_pid_) return;
  regs_[reg::STATUS] |= status::TX_DS;
  if (got.length > 0) {
    RxSlot* slot = rx_.push();
    // With the receive FIFO full the acknowledgement's payload is lost, yet the transmission still
    // counts as delivered.
    if (slot != nullptr) {
      *slot = RxSlot{};
      slot->length = static_cast<std::uint8_t>(got.length);
      std::memcpy(slot->data, got.payload, static_cast<std::size_t>(got.length));
      slot->pipe = 0;
      regs_[reg::STATUS] |= status::RX_DR;
    }
  }
  retire_head();
  finish_cycle();
}

}  // namespace kavra::sim::chip
