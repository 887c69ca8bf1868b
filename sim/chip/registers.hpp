// Register addresses, command bytes, bit fields and timing of the emulated
// transceiver, with the names of the chip's datasheet.
#pragma once

#include <cstdint>

#include "sim/core/world.hpp"

namespace kavra::sim::chip {

inline constexpr int MAX_PAYLOAD = 32;
inline constexpr int MAX_ADDRESS = 5;
inline constexpr int PIPES = 6;
inline constexpr int FIFO_DEPTH = 3;
// Equals REGISTER_MASK + 1, so an address masked out of a command byte (0x00 to 0x1F) stays inside
// an array of this size.
inline constexpr int REGISTER_COUNT = 0x20;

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
// Pipes 2 to 5 take consecutive addresses from here: pipe 5 is 0x0C + 3 = 0x0F, directly below
// TX_ADDR.
inline constexpr std::uint8_t RX_ADDR_P2 = 0x0C;
inline constexpr std::uint8_t TX_ADDR = 0x10;
// One width register per pipe, at this address plus the pipe number: pipe 5 is 0x16, directly
// below FIFO_STATUS.
inline constexpr std::uint8_t RX_PW_P0 = 0x11;
inline constexpr std::uint8_t FIFO_STATUS = 0x17;
inline constexpr std::uint8_t DYNPD = 0x1C;
inline constexpr std::uint8_t FEATURE = 0x1D;
}  // namespace reg

namespace cmd {
// Strips the command bits from a register command: 0x25 & 0x1F leaves 0x05, a write to RF_CH.
inline constexpr std::uint8_t REGISTER_MASK = 0x1F;
inline constexpr std::uint8_t R_REGISTER = 0x00;  // 0x00 to 0x1F
inline constexpr std::uint8_t W_REGISTER = 0x20;  // 0x20 to 0x3F
inline constexpr std::uint8_t ACTIVATE = 0x50;
inline constexpr std::uint8_t ACTIVATE_KEY = 0x73;
inline constexpr std::uint8_t R_RX_PL_WID = 0x60;
inline constexpr std::uint8_t R_RX_PAYLOAD = 0x61;
inline constexpr std::uint8_t W_TX_PAYLOAD = 0xA0;
inline constexpr std::uint8_t W_ACK_PAYLOAD = 0xA8;  // ORed with the pipe, 0 to 5
inline constexpr std::uint8_t W_TX_PAYLOAD_NO_ACK = 0xB0;
inline constexpr std::uint8_t FLUSH_TX = 0xE1;
inline constexpr std::uint8_t FLUSH_RX = 0xE2;
inline constexpr std::uint8_t REUSE_TX_PL = 0xE3;
inline constexpr std::uint8_t NOP = 0xFF;
}  // namespace cmd

namespace config {
inline constexpr std::uint8_t EN_CRC = 0x08;
inline constexpr std::uint8_t CRCO = 0x04;
inline constexpr std::uint8_t PWR_UP = 0x02;
inline constexpr std::uint8_t PRIM_RX = 0x01;
}  // namespace config

namespace setup_retr {
// The delay field counts from zero, so the delay is (field + 1) * ARD_STEP. A register value of
// 0x5F gives (5 + 1) * 250 = 1500 us and, through ARC_MASK, 15 retransmissions.
inline constexpr int ARD_SHIFT = 4;
inline constexpr std::uint8_t ARC_MASK = 0x0F;
}  // namespace setup_retr

namespace rf_setup {
inline constexpr std::uint8_t CONT_WAVE = 0x80;
// The data rate is split over two bits that are not adjacent: RF_DR_LOW selects 250 kbps,
// RF_DR_HIGH 2 Mbps, and neither 1 Mbps.
inline constexpr std::uint8_t RF_DR_LOW = 0x20;
inline constexpr std::uint8_t PLL_LOCK = 0x10;
inline constexpr std::uint8_t RF_DR_HIGH = 0x08;
}  // namespace rf_setup

namespace status {
inline constexpr std::uint8_t RX_DR = 0x40;
inline constexpr std::uint8_t TX_DS = 0x20;
inline constexpr std::uint8_t MAX_RT = 0x10;
inline constexpr std::uint8_t FLAGS = RX_DR | TX_DS | MAX_RT;
inline constexpr int RX_P_NO_SHIFT = 1;
// The field value before shifting; in STATUS it reads 7 << 1 = 0x0E. Pipes end at 5, so it cannot
// be mistaken for one.
inline constexpr std::uint8_t RX_P_EMPTY = 7;
inline constexpr std::uint8_t TX_FULL = 0x01;
}  // namespace status

namespace observe_tx {
inline constexpr int PLOS_SHIFT = 4;
// The largest count four bits hold: 16 << 4 is 0x100, which a byte would keep as 0.
inline constexpr std::uint8_t PLOS_MAX = 15;
inline constexpr std::uint8_t ARC_CNT_MASK = 0x0F;
}  // namespace observe_tx

namespace fifo_status {
inline constexpr std::uint8_t TX_REUSE = 0x40;
// Not the same bit as status::TX_FULL (0x01), so the namespace matters when testing for a full
// FIFO.
inline constexpr std::uint8_t TX_FULL = 0x20;
inline constexpr std::uint8_t TX_EMPTY = 0x10;
inline constexpr std::uint8_t RX_FULL = 0x02;
inline constexpr std::uint8_t RX_EMPTY = 0x01;
}  // namespace fifo_status

namespace feature {
inline constexpr std::uint8_t EN_DPL = 0x04;
inline constexpr std::uint8_t EN_ACK_PAY = 0x02;
inline constexpr std::uint8_t EN_DYN_ACK = 0x01;
}  // namespace feature

// Timing, in nanoseconds.
namespace timing {
inline constexpr Nanos US = 1000;
inline constexpr Nanos POWER_UP = 1500 * US;  // crystal oscillator start
inline constexpr Nanos SETTLE = 130 * US;     // PLL settling before TX or RX
inline constexpr Nanos CE_PULSE = 10 * US;    // shortest CE pulse that starts a transmission
inline constexpr Nanos ACK_TURNAROUND = 130 * US;
inline constexpr Nanos ACK_WAIT = 250 * US;
// Longer than the shortest retransmit delay, one ARD_STEP of 250 us; two steps are needed to cover
// this wait.
inline constexpr Nanos ACK_WAIT_250K = 500 * US;
inline constexpr Nanos ARD_STEP = 250 * US;
inline constexpr Nanos RPD_DWELL = 40 * US;  // signal time before the detector latches
// All bits set rather than zero, because zero is itself a time.
inline constexpr Nanos NEVER = ~Nanos{0};
}  // namespace timing

}  // namespace kavra::sim::chip
