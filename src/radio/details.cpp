#include "src/radio/details.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>

#include "src/radio/driver.hpp"
#include "src/radio/pipes.hpp"
#include "src/radio/power.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/registers.hpp"
#include "src/radio/rf.hpp"
#include "src/radio/transmit.hpp"

namespace kavra::radio {
namespace {

// One line of the report, built in place; the longest is well under this.
class Line {
 public:
  explicit Line(std::string_view label) { text(label); }

  Line& text(std::string_view s) {
    const std::size_t n = std::min(s.size(), room());
    std::copy_n(s.data(), n, chars_.data() + size_);
    size_ += n;
    return *this;
  }
  Line& number(unsigned value) { return digits(value, 10, 0); }
  Line& flag(bool value) { return text(value ? "true" : "false"); }
  Line& hex(unsigned value, std::size_t min_digits) { return digits(value, 16, min_digits); }
  Line& mask(std::uint8_t value) {
    text("0b");
    for (int bit = 7; bit >= 0; --bit) text(((value >> bit) & 1U) != 0 ? "1" : "0");
    return *this;
  }
  // The four upper bytes as one number (the last byte the most significant),
  // padded to 6 digits so that "0x" and the digits make at least 8
  // characters, then the least significant byte as 2 digits.
  Line& address(const std::uint8_t* upper, std::uint8_t lowest) {
    text("0x");
    const unsigned high = static_cast<unsigned>(upper[3]) << 24 |
                          static_cast<unsigned>(upper[2]) << 16 |
                          static_cast<unsigned>(upper[1]) << 8 | upper[0];
    return hex(high, 6).hex(lowest, 2);
  }

  void to(ReportSink& sink) {
    text("\n");
    sink.line(std::string_view(chars_.data(), size_));
  }

 private:
  std::size_t room() const { return chars_.size() - size_; }

  Line& digits(unsigned value, int base, std::size_t min_digits) {
    std::array<char, 16> raw{};
    const auto end = std::to_chars(raw.data(), raw.data() + raw.size(), value, base).ptr;
    const auto count = static_cast<std::size_t>(end - raw.data());
    for (std::size_t pad = count; pad < min_digits; ++pad) text("0");
    std::transform(raw.data(), end, raw.data(), [](char c) {
      return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return text(std::string_view(raw.data(), count));
  }

  std::array<char, 128> chars_{};
  std::size_t size_ = 0;
};

// Channel 0 is 2400 MHz; each channel is 1 MHz higher.
constexpr unsigned BASE_FREQUENCY_MHZ = 2400;
// The retry delay code n stands for (n + 1) x 250 us.
constexpr unsigned RETRY_DELAY_STEP_US = 250;

// Display names, indexed by the enumerations' values.
constexpr std::array<std::string_view, 3> DATA_RATE_NAMES{"1 Mbps", "2 Mbps", "250 Kbps"};
constexpr std::array<std::string_view, 4> PA_LEVEL_NAMES{"Min", "Low", "High", "Max"};
constexpr std::array<std::string_view, 3> CRC_NAMES{"disabled", "8 bit", "16 bit"};
constexpr std::array<std::string_view, 3> FIFO_NAMES{"Full", "Empty", "Occupied"};

template <class Enum, std::size_t N>
constexpr std::string_view name_of(const std::array<std::string_view, N>& names, Enum value) {
  return names[static_cast<std::size_t>(value)];
}

// The report reads the address registers whole, whatever the address length;
// the carrier mode writes TX_ADDR whole too.
constexpr std::uint8_t FULL_ADDRESS = MAX_ADDRESS_LENGTH;

// The constant-carrier mode: RF_SETUP's carrier bits, what the plus variant
// sends meanwhile, and the wait before that payload is reused.
constexpr std::uint8_t CARRIER_BITS = rf_setup::CONT_WAVE | rf_setup::PLL_LOCK;
constexpr std::uint8_t NO_PIPES = 0x00;
constexpr std::uint8_t NO_RETRIES = 0x00;
constexpr std::uint8_t CARRIER_PAYLOAD_BYTE = 0xFF;
constexpr std::uint32_t CARRIER_SETTLE_NS = 1'000'000;

// Lines 1 to 10: the RF settings.
Status report_rf(Driver& driver, ReportSink& sink) {
  Line("Is a plus variant_________").flag(driver.plus_variant()).to(sink);

  const std::uint8_t channel = KAVRA_TRY(driver.read_register(reg::RF_CH));
  Line("Channel___________________")
      .number(channel)
      .text(" ~ ")
      .number(BASE_FREQUENCY_MHZ + channel)
      .text(" MHz")
      .to(sink);

  const std::optional<DataRate> rate =
      decode_data_rate(KAVRA_TRY(driver.read_register(reg::RF_SETUP)));
  if (!rate) return RadioError::binary_corruption();
  Line("RF Data Rate______________").text(name_of(DATA_RATE_NAMES, *rate)).to(sink);

  const PaLevel level = decode_pa_level(KAVRA_TRY(driver.read_register(reg::RF_SETUP)));
  Line("RF Power Amplifier________").text(name_of(PA_LEVEL_NAMES, level)).to(sink);

  const std::uint8_t setup = KAVRA_TRY(driver.read_register(reg::RF_SETUP));
  Line("RF LNA enabled____________").flag((setup & rf_setup::LNA_HCURR) != 0).to(sink);

  const std::uint8_t config = KAVRA_TRY(driver.read_register(reg::CONFIG));
  const std::optional<CrcLength> crc = decode_crc_length(config);
  if (!crc) return RadioError::binary_corruption();
  driver.cache_config(config);
  Line("CRC Length________________").text(name_of(CRC_NAMES, *crc)).to(sink);

  const std::uint8_t width = KAVRA_TRY(driver.read_register(reg::SETUP_AW));
  const unsigned length = std::min<unsigned>(width + setup_aw::ADDRESS_LENGTH_OFFSET, 0xFF);
  // A width code the chip cannot hold (a bus without a chip) is shown as
  // read; the driver takes only a length its address buffers can hold.
  driver.cache_address_length(static_cast<std::uint8_t>(length));
  Line("Address length____________").number(length).text(" bytes").to(sink);

  const std::uint8_t payload = KAVRA_TRY(driver.read_register(reg::RX_PW_P0));
  Line("TX Payload lengths________").number(payload).text(" bytes").to(sink);

  const std::uint8_t retries = KAVRA_TRY(driver.read_register(reg::SETUP_RETR));
  const unsigned delay_code = (retries & setup_retr::ARD_MASK) >> setup_retr::ARD_SHIFT;
  Line("Auto retry delay__________")
      .number((delay_code + 1) * RETRY_DELAY_STEP_US)
      .text(" microseconds")
      .to(sink);
  Line("Auto retry attempts_______")
      .number(retries & setup_retr::ARC_MASK)
      .text(" maximum")
      .to(sink);
  return kOk;
}

// Lines 11 to 21: the transmission counters, the events and the FIFOs.
Status report_events(Driver& driver, ReportSink& sink) {
  const std::uint8_t fifo = KAVRA_TRY(driver.read_register(reg::FIFO_STATUS));
  Line("Re-use TX FIFO____________").flag((fifo & fifo_status::TX_REUSE) != 0).to(sink);

  const std::uint8_t observe = KAVRA_TRY(driver.read_register(reg::OBSERVE_TX));
  Line("Packets lost\n    on current channel____")
      .number((observe & observe_tx::PLOS_CNT_MASK) >> observe_tx::PLOS_CNT_SHIFT)
      .to(sink);
  Line("Retry attempts made\n    for last transmission_")
      .number(observe & observe_tx::ARC_CNT_MASK)
      .to(sink);

  const std::uint8_t config = KAVRA_TRY(driver.read_register(reg::CONFIG));
  driver.cache_config(config);
  // STATUS as clocked out during that same CONFIG read.
  const std::uint8_t events = driver.status();
  Line("IRQ on Data Ready_________").flag((config & config::MASK_RX_DR) == 0).to(sink);
  Line("    Data Ready triggered__").flag((events & status::RX_DR) != 0).to(sink);
  Line("IRQ on Data Sent__________").flag((config & config::MASK_TX_DS) == 0).to(sink);
  Line("    Data Sent triggered___").flag((events & status::TX_DS) != 0).to(sink);
  Line("IRQ on Data Fail__________").flag((config & config::MASK_MAX_RT) == 0).to(sink);
  Line("    Data Fail triggered___").flag((events & status::MAX_RT) != 0).to(sink);

  const FifoState tx_fifo = KAVRA_TRY(fifo_state(driver, true));
  Line("TX FIFO___________________").text(name_of(FIFO_NAMES, tx_fifo)).to(sink);
  const FifoState rx_fifo = KAVRA_TRY(fifo_state(driver, false));
  Line("RX FIFO___________________").text(name_of(FIFO_NAMES, rx_fifo)).to(sink);
  return kOk;
}

// Lines 22 to 27: features and the role.
Status report_features(Driver& driver, ReportSink& sink) {
  const std::uint8_t features = KAVRA_TRY(driver.read_register(reg::FEATURE));
  Line("Ask no ACK allowed________").flag((features & feature::EN_DYN_ACK) != 0).to(sink);
  Line("ACK Payload enabled_______").flag((features & feature::EN_ACK_PAY) != 0).to(sink);

  const std::uint8_t dynamic = KAVRA_TRY(driver.read_register(reg::DYNPD));
  Line("Dynamic Payloads__________").mask(dynamic).to(sink);

  const std::uint8_t auto_ack = KAVRA_TRY(driver.read_register(reg::EN_AA));
  Line("Auto Acknowledgment_______").mask(auto_ack).to(sink);

  Line("Primary Mode______________").text(driver.in_rx_role() ? "RX" : "TX").to(sink);
  Line("Powered Up________________").flag(power(driver)).to(sink);
  return kOk;
}

// Lines 28 to 34: the addresses.
Status report_addresses(Driver& driver, ReportSink& sink) {
  KAVRA_TRY(driver.read_register_bytes(reg::TX_ADDR, FULL_ADDRESS));
  const std::uint8_t* bytes = driver.buffer() + 1;
  Line("TX address_______________").address(bytes + 1, bytes[0]).to(sink);

  const std::uint8_t enabled = KAVRA_TRY(driver.read_register(reg::EN_RXADDR));
  // Pipes 2 to 5 share the upper bytes of pipe 1.
  std::array<std::uint8_t, MAX_ADDRESS_LENGTH - 1> upper{};
  for (std::uint8_t pipe = 0; pipe < PIPE_COUNT; ++pipe) {
    const bool full = pipe < 2;
    KAVRA_TRY(driver.read_register_bytes(static_cast<std::uint8_t>(reg::RX_ADDR_P0 + pipe),
                                         full ? FULL_ADDRESS : 1));
    if (full) std::copy_n(bytes + 1, upper.size(), upper.begin());
    const bool open = ((enabled >> pipe) & 1U) != 0;
    Line("Pipe ")
        .number(pipe)
        .text(" (")
        .text(open ? " open " : "closed")
        .text(") bound to ")
        .address(upper.data(), bytes[0])
        .to(sink);
  }
  return kOk;
}

}  // namespace

Status print_details(Driver& driver, ReportSink& sink) {
  KAVRA_TRY(report_rf(driver, sink));
  KAVRA_TRY(report_events(driver, sink));
  KAVRA_TRY(report_features(driver, sink));
  return report_addresses(driver, sink);
}

Status start_carrier_wave(Driver& driver, PaLevel level, std::uint8_t channel) {
  KAVRA_TRY(as_tx(driver, std::nullopt));
  KAVRA_TRY(driver.update_register(reg::RF_SETUP, Driver::kKeepAll, CARRIER_BITS));
  if (driver.plus_variant()) {
    // The plus variant keeps its transmitter on only while it has a payload
    // to send, so it is given one to send over and over, with nothing that
    // could end that: no acknowledgement to wait for, no retries, no CRC.
    KAVRA_TRY(driver.write_register(reg::EN_AA, NO_PIPES));
    if (ack_payloads(driver)) KAVRA_TRY(drop_ack_payloads(driver));
    KAVRA_TRY(driver.write_setup_retr(NO_RETRIES));
    constexpr Address CARRIER_ADDRESS{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    KAVRA_TRY(driver.write_register_bytes(reg::TX_ADDR, CARRIER_ADDRESS));
    KAVRA_TRY(driver.command(cmd::FLUSH_TX));
    std::array<std::uint8_t, MAX_PAYLOAD> carrier_payload{};
    carrier_payload.fill(CARRIER_PAYLOAD_BYTE);
    KAVRA_TRY(driver.payload_command(cmd::W_TX_PAYLOAD, carrier_payload.data(), MAX_PAYLOAD));
    KAVRA_TRY(set_crc_length(driver, CrcLength::Disabled));
  }
  KAVRA_TRY(driver.update_register(reg::RF_SETUP, rf_setup::RF_PWR_CLEAR, pa_level_code(level)));
  KAVRA_TRY(driver.write_register(reg::RF_CH, std::min(channel, MAX_CHANNEL)));
  KAVRA_TRY(driver.set_ce(true));
  if (driver.plus_variant()) {
    // The first transmission of the payload gets under way before the
    // payload is marked for endless reuse.
    driver.delay_ns(CARRIER_SETTLE_NS);
    KAVRA_TRY(rewrite(driver));
  }
  return kOk;
}

Status stop_carrier_wave(Driver& driver) {
  KAVRA_TRY(power_down(driver));
  KAVRA_TRY(driver.update_register(reg::RF_SETUP, static_cast<std::uint8_t>(~CARRIER_BITS), 0));
  KAVRA_TRY(driver.set_ce(false));
  if (driver.plus_variant()) {
    KAVRA_TRY(driver.command(cmd::FLUSH_TX));
    KAVRA_TRY(driver.write_register_bytes(reg::TX_ADDR, driver.cached_tx_address()));
  }
  return kOk;
}

Result<bool> rpd(Driver& driver) {
  return (KAVRA_TRY(driver.read_register(reg::RPD)) & received_power::RPD) != 0;
}

}  // namespace kavra::radio
