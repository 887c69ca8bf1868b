// Packets as the transceiver puts them on air: the bit layout, the CRC and
// the air time, and the receiver's side of taking the bits apart again.
//
// Layout, every field most significant bit first: one preamble byte, the
// address (most significant byte first, which is the last byte of the
// register), in the enhanced format a 9-bit control field (6-bit length,
// 2-bit packet id, no-ack bit), the payload bytes in buffer order, and a CRC
// of 0, 1 or 2 bytes over address, control field and payload. The old
// ShockBurst format has no control field.
#pragma once

#include <cstdint>

#include "sim/core/world.hpp"
#include "src/radio/registers.hpp"

namespace kavra::sim::air {

using radio::MAX_ADDRESS_LENGTH;
using radio::MAX_PAYLOAD;
using radio::PIPE_COUNT;
inline constexpr int kPreambleBits = 8;
inline constexpr int kControlBits = 9;

// What a transmitter sends; addresses in register order (least significant
// byte first).
struct Frame {
  int channel = 0;
  Rate rate = Rate::Mbps1;
  std::uint8_t address[MAX_ADDRESS_LENGTH] = {};
  int address_width = 5;
  std::uint8_t payload[MAX_PAYLOAD] = {};
  int length = 0;
  int pid = 0;
  bool no_ack = false;
  bool is_ack = false;
  bool shockburst = false;
  int crc_length = 2;
};

Nanos bit_time(Rate rate);
int frame_bits(int address_width, int length, int crc_length, bool shockburst);
Nanos air_time(Rate rate, int address_width, int length, int crc_length, bool shockburst);

// A foreign transmitter's packet (the control API's transmit()): whether
// the packet format can carry it, the frame it sends, and how long it is on
// air (0 when it cannot be sent).
bool valid(const ForeignPacket& packet);
Frame frame_of(const ForeignPacket& packet);
Nanos air_time(const ForeignPacket& packet);

// Fills every field of `out` that the frame decides, including raw and crc;
// start, end, source and the loss marks are the caller's.
void encode(const Frame& frame, AirPacket& out);

// A receiver's view of its pipes, taken from its registers.
struct PipeSetup {
  int address_width = 5;
  std::uint8_t address[PIPE_COUNT][MAX_ADDRESS_LENGTH] = {};  // register order
  std::uint8_t enabled = 0;                                   // bit n: pipe n
  std::uint8_t dynamic = 0;                                   // bit n: dynamic length on pipe n
  std::uint8_t static_width[PIPE_COUNT] = {};                 // RX_PW of each pipe
  int crc_length = 2;
  bool accept_empty = false;  // an acknowledgement may carry no payload
};

struct Received {
  int pipe = 0;
  int length = 0;
  std::uint8_t payload[MAX_PAYLOAD] = {};
  int pid = 0;
  bool no_ack = false;
  std::uint16_t crc = 0;
};

// Takes the bits of a packet apart as a receiver set up as `setup` does:
// address of an enabled pipe, length rule of that pipe, CRC over the bits as
// received. The format (enhanced or ShockBurst) is the sender's.
bool decode(const std::uint8_t* raw, int bits, bool shockburst, const PipeSetup& setup,
            Received& out);

}  // namespace kavra::sim::air
