// Register addresses, command bytes and bit fields of the transceiver, with
// the names of the chip's datasheet. Masks that clear a field are the
// complement of the field (e.g. config::CRC_CLEAR == ~config::CRC_MASK).
//
// The bit fields of a register live in a namespace named after it (config,
// status, feature, ...). Driver operations are free functions in the same
// namespace kavra::radio, so none may take one of these names.
#pragma once

#include <cstdint>

namespace kavra::radio {

// Highest RF channel; higher values are clamped to it.
inline constexpr std::uint8_t MAX_CHANNEL = 125;
// Largest payload, and the data part of the transfer buffer.
inline constexpr std::uint8_t MAX_PAYLOAD = 32;
// Widest address the chip takes, in bytes.
inline constexpr std::uint8_t MAX_ADDRESS_LENGTH = 5;
// The receive pipes 0 to 5.
inline constexpr std::uint8_t PIPE_COUNT = 6;
// Payloads each FIFO (receive and transmit) holds.
inline constexpr std::uint8_t FIFO_DEPTH = 3;
// Register addresses run from 0x00 to REGISTER_COUNT - 1.
inline constexpr std::uint8_t REGISTER_COUNT = 0x20;

namespace reg {
inline constexpr std::uint8_t CONFIG = 0x00;
inline constexpr std::uint8_t EN_AA = 0x01;
inline constexpr std::uint8_t EN_RXADDR = 0x02;
inline constexpr std::uint8_t SETUP_AW = 0x03;
inline constexpr std::uint8_t SETUP_RETR = 0x04;
inline constexpr std::uint8_t RF_CH = 0x05;
inline constexpr std::uint8_t RF_SETUP = 0x06;
inline constexpr std::uint8_t STATUS = 0x07;
inline constexpr std::uint8_t OBSERVE_TX = 0x08;
inline constexpr std::uint8_t RPD = 0x09;
inline constexpr std::uint8_t RX_ADDR_P0 = 0x0A;
inline constexpr std::uint8_t RX_ADDR_P1 = 0x0B;
inline constexpr std::uint8_t RX_ADDR_P2 = 0x0C;
inline constexpr std::uint8_t RX_ADDR_P3 = 0x0D;
inline constexpr std::uint8_t RX_ADDR_P4 = 0x0E;
inline constexpr std::uint8_t RX_ADDR_P5 = 0x0F;
inline constexpr std::uint8_t TX_ADDR = 0x10;
inline constexpr std::uint8_t RX_PW_P0 = 0x11;
inline constexpr std::uint8_t RX_PW_P1 = 0x12;
inline constexpr std::uint8_t RX_PW_P2 = 0x13;
inline constexpr std::uint8_t RX_PW_P3 = 0x14;
inline constexpr std::uint8_t RX_PW_P4 = 0x15;
inline constexpr std::uint8_t RX_PW_P5 = 0x16;
inline constexpr std::uint8_t FIFO_STATUS = 0x17;
inline constexpr std::uint8_t DYNPD = 0x1C;
inline constexpr std::uint8_t FEATURE = 0x1D;
}  // namespace reg

namespace cmd {
// R_REGISTER and W_REGISTER are ORed with the register address.
inline constexpr std::uint8_t R_REGISTER = 0x00;
inline constexpr std::uint8_t W_REGISTER = 0x20;
// The register address in R_REGISTER and W_REGISTER.
inline constexpr std::uint8_t REGISTER_MASK = 0x1F;
inline constexpr std::uint8_t R_RX_PAYLOAD = 0x61;
inline constexpr std::uint8_t W_TX_PAYLOAD = 0xA0;
inline constexpr std::uint8_t W_TX_PAYLOAD_NO_ACK = 0xB0;
// ORed with the pipe number, 0 to 5.
inline constexpr std::uint8_t W_ACK_PAYLOAD = 0xA8;
// The pipe bits of W_ACK_PAYLOAD.
inline constexpr std::uint8_t ACK_PIPE_MASK = 0x07;
inline constexpr std::uint8_t R_RX_PL_WID = 0x60;
inline constexpr std::uint8_t FLUSH_TX = 0xE1;
inline constexpr std::uint8_t FLUSH_RX = 0xE2;
inline constexpr std::uint8_t REUSE_TX_PL = 0xE3;
// Followed by ACTIVATE_KEY, it unlocks the FEATURE register of the older chip.
inline constexpr std::uint8_t ACTIVATE = 0x50;
inline constexpr std::uint8_t ACTIVATE_KEY = 0x73;
inline constexpr std::uint8_t NOP = 0xFF;
}  // namespace cmd

namespace config {
inline constexpr std::uint8_t MASK_RX_DR = 0x40;
inline constexpr std::uint8_t MASK_TX_DS = 0x20;
inline constexpr std::uint8_t MASK_MAX_RT = 0x10;
inline constexpr std::uint8_t IRQ_MASKS = MASK_RX_DR | MASK_TX_DS | MASK_MAX_RT;
inline constexpr std::uint8_t EN_CRC = 0x08;
inline constexpr std::uint8_t CRCO = 0x04;
// The CRC field: 0x00 none, EN_CRC one byte, EN_CRC | CRCO two bytes.
inline constexpr std::uint8_t CRC_MASK = EN_CRC | CRCO;
inline constexpr std::uint8_t CRC_CLEAR = 0xF3;
inline constexpr std::uint8_t CRC_DISABLED = 0x00;
inline constexpr std::uint8_t CRC_8 = EN_CRC;
inline constexpr std::uint8_t CRC_16 = EN_CRC | CRCO;
inline constexpr std::uint8_t PWR_UP = 0x02;
inline constexpr std::uint8_t PWR_UP_CLEAR = 0xFD;
inline constexpr std::uint8_t PRIM_RX = 0x01;
inline constexpr std::uint8_t PRIM_RX_CLEAR = 0xFE;
// The value after reset of the driver: 16-bit CRC, powered down, transmit role.
inline constexpr std::uint8_t INITIAL = CRC_16;
// The chip's own reset value: 1-byte CRC, powered down, transmit role.
inline constexpr std::uint8_t RESET = EN_CRC;
// Bit 7 is reserved: it reads 0 and ignores writes.
inline constexpr std::uint8_t WRITABLE = IRQ_MASKS | CRC_MASK | PWR_UP | PRIM_RX;
}  // namespace config

namespace en_aa {
// Bit n enables automatic acknowledgement on pipe n.
inline constexpr std::uint8_t ALL_PIPES = 0x3F;
// Every pipe acknowledges after reset.
inline constexpr std::uint8_t RESET = ALL_PIPES;
}  // namespace en_aa

namespace en_rxaddr {
// Bit n enables pipe n.
inline constexpr std::uint8_t ALL_PIPES = 0x3F;
// Pipes 0 and 1 are enabled after reset.
inline constexpr std::uint8_t RESET = 0x03;
}  // namespace en_rxaddr

namespace setup_aw {
// Width code in bits 1-0; the address length is the code plus ADDRESS_LENGTH_OFFSET.
inline constexpr std::uint8_t AW_MASK = 0x03;
inline constexpr std::uint8_t ADDRESS_LENGTH_OFFSET = 2;
// 5-byte addresses after reset.
inline constexpr std::uint8_t RESET = 0x03;
}  // namespace setup_aw

namespace setup_retr {
inline constexpr std::uint8_t ARD_MASK = 0xF0;
inline constexpr std::uint8_t ARD_SHIFT = 4;
inline constexpr std::uint8_t ARC_MASK = 0x0F;
// Highest retry delay code and retry count.
inline constexpr std::uint8_t MAX_ARD = 15;
inline constexpr std::uint8_t MAX_ARC = 15;
// After reset: 250 us retry delay, 3 retransmissions.
inline constexpr std::uint8_t RESET = 0x03;
}  // namespace setup_retr

namespace rf_ch {
// The channel field; bit 7 is reserved.
inline constexpr std::uint8_t RF_CH_MASK = 0x7F;
// Channel 2 (2402 MHz) after reset.
inline constexpr std::uint8_t RESET = 0x02;
}  // namespace rf_ch

namespace rf_setup {
inline constexpr std::uint8_t CONT_WAVE = 0x80;
inline constexpr std::uint8_t RF_DR_LOW = 0x20;
inline constexpr std::uint8_t PLL_LOCK = 0x10;
inline constexpr std::uint8_t RF_DR_HIGH = 0x08;
// The data-rate field: 0x00 1 Mbps, RF_DR_HIGH 2 Mbps, RF_DR_LOW 250 kbps;
// both bits set is a code the chip cannot hold.
inline constexpr std::uint8_t DR_MASK = RF_DR_LOW | RF_DR_HIGH;
inline constexpr std::uint8_t DR_CLEAR = 0xD7;
inline constexpr std::uint8_t DR_1MBPS = 0x00;
inline constexpr std::uint8_t DR_2MBPS = RF_DR_HIGH;
inline constexpr std::uint8_t DR_250KBPS = RF_DR_LOW;
inline constexpr std::uint8_t RF_PWR_MASK = 0x06;
inline constexpr std::uint8_t RF_PWR_CLEAR = 0xF9;
inline constexpr std::uint8_t RF_PWR_SHIFT = 1;
inline constexpr std::uint8_t LNA_HCURR = 0x01;
inline constexpr std::uint8_t LNA_HCURR_CLEAR = 0xFE;
// After reset: 2 Mbps, 0 dBm, on the nKavraL01+; the older nKavraL01 also has
// LNA_HCURR set.
inline constexpr std::uint8_t RESET = RF_DR_HIGH | RF_PWR_MASK;
inline constexpr std::uint8_t RESET_OLDER = RF_DR_HIGH | RF_PWR_MASK | LNA_HCURR;
// Bit 6 is reserved. The older nKavraL01 has neither CONT_WAVE nor the
// 250 kbps rate: those bits read 0 and ignore writes there as well.
inline constexpr std::uint8_t WRITABLE =
    CONT_WAVE | RF_DR_LOW | PLL_LOCK | RF_DR_HIGH | RF_PWR_MASK | LNA_HCURR;
inline constexpr std::uint8_t WRITABLE_OLDER = PLL_LOCK | RF_DR_HIGH | RF_PWR_MASK | LNA_HCURR;
}  // namespace rf_setup

namespace status {
// The three event flags, each cleared by writing 1.
inline constexpr std::uint8_t RX_DR = 0x40;
inline constexpr std::uint8_t TX_DS = 0x20;
inline constexpr std::uint8_t MAX_RT = 0x10;
inline constexpr std::uint8_t RX_P_NO_MASK = 0x0E;
inline constexpr std::uint8_t RX_P_NO_SHIFT = 1;
// RX_P_NO when the receive FIFO is empty.
inline constexpr std::uint8_t RX_P_NO_EMPTY = 0x07;
inline constexpr std::uint8_t TX_FULL = 0x01;
// Values written to STATUS.
inline constexpr std::uint8_t CLEAR_ALL = RX_DR | TX_DS | MAX_RT;  // 0x70
inline constexpr std::uint8_t CLEAR_TX = TX_DS | MAX_RT;           // 0x30
inline constexpr std::uint8_t CLEAR_RX = RX_DR;                    // 0x40
}  // namespace status

namespace observe_tx {
inline constexpr std::uint8_t PLOS_CNT_MASK = 0xF0;
inline constexpr std::uint8_t PLOS_CNT_SHIFT = 4;
inline constexpr std::uint8_t ARC_CNT_MASK = 0x0F;
// PLOS_CNT stops counting lost packets at 15.
inline constexpr std::uint8_t PLOS_CNT_MAX = 15;
}  // namespace observe_tx

// The address registers' values after reset, the same byte in each of their
// bytes: RX_ADDR_P0 and TX_ADDR E7E7E7E7E7, RX_ADDR_P1 C2C2C2C2C2; RX_ADDR_P2
// to RX_ADDR_P5 hold one byte each (the rest is pipe 1's).
namespace rx_addr {
inline constexpr std::uint8_t RESET_P0 = 0xE7;
inline constexpr std::uint8_t RESET_P1 = 0xC2;
inline constexpr std::uint8_t RESET_P2 = 0xC3;
inline constexpr std::uint8_t RESET_P3 = 0xC4;
inline constexpr std::uint8_t RESET_P4 = 0xC5;
inline constexpr std::uint8_t RESET_P5 = 0xC6;
}  // namespace rx_addr

namespace tx_addr {
inline constexpr std::uint8_t RESET = 0xE7;
}  // namespace tx_addr

namespace rx_pw {
// The static payload width of a pipe, 0 to 32; bits 7-6 are reserved.
inline constexpr std::uint8_t RX_PW_MASK = 0x3F;
}  // namespace rx_pw

// Named apart from the register so that an operation may be called rpd().
namespace received_power {
inline constexpr std::uint8_t RPD = 0x01;
}  // namespace received_power

namespace fifo_status {
inline constexpr std::uint8_t RX_EMPTY = 0x01;
inline constexpr std::uint8_t RX_FULL = 0x02;
inline constexpr std::uint8_t TX_EMPTY = 0x10;
inline constexpr std::uint8_t TX_FULL = 0x20;
inline constexpr std::uint8_t TX_REUSE = 0x40;
// The EMPTY/FULL pair of each FIFO; shifting by the FIFO's shift brings the
// pair to bits 1-0 (bit 0 EMPTY, bit 1 FULL).
inline constexpr std::uint8_t RX_PAIR_MASK = RX_EMPTY | RX_FULL;
inline constexpr std::uint8_t RX_PAIR_SHIFT = 0;
inline constexpr std::uint8_t TX_PAIR_MASK = TX_EMPTY | TX_FULL;
inline constexpr std::uint8_t TX_PAIR_SHIFT = 4;
}  // namespace fifo_status

namespace dynpd {
// Bit n enables dynamic payload length on pipe n; written as all or none.
inline constexpr std::uint8_t ALL_PIPES = 0x3F;
inline constexpr std::uint8_t NONE = 0x00;
}  // namespace dynpd

namespace feature {
inline constexpr std::uint8_t EN_DPL = 0x04;
inline constexpr std::uint8_t EN_ACK_PAY = 0x02;
inline constexpr std::uint8_t EN_DYN_ACK = 0x01;
inline constexpr std::uint8_t ALL = EN_DPL | EN_ACK_PAY | EN_DYN_ACK;
}  // namespace feature

// The chip's timing, in microseconds.
namespace timing {
// Tpd2stby: the crystal oscillator's start-up, from PWR_UP to standby.
inline constexpr std::uint32_t TPD2STBY_US = 1500;
// Tstby2a: the PLL settles from standby to transmit or receive mode; a
// receiver also takes it to turn round for an acknowledgement.
inline constexpr std::uint32_t TSTBY2A_US = 130;
// Thce: the shortest CE pulse that starts a transmission.
inline constexpr std::uint32_t THCE_US = 10;
// How long a transmitter listens for an acknowledgement after its packet,
// and at 250 kbps.
inline constexpr std::uint32_t ACK_WAIT_US = 250;
inline constexpr std::uint32_t ACK_WAIT_250KBPS_US = 500;
// ARD: the retransmit delay is (ARD + 1) steps of 250 us.
inline constexpr std::uint32_t ARD_STEP_US = 250;
// RPD latches once a signal was on the channel for this long.
inline constexpr std::uint32_t RPD_DWELL_US = 40;
}  // namespace timing

}  // namespace kavra::radio
