/*
 * Turns frames into on-air bit strings and back. encode writes the fields through BitWriter,
 * computes the CRC over the bits already written and copies the frame's fields into the packet
 * record; decode walks the same layout with BitReader, from the view of one receiver's pipes, and
 * accepts only a packet whose bits are used up exactly. frame_bits is the single source of the
 * length, for the buffer in encode as well as for air_time. A ForeignPacket should pass valid
 * before frame_of copies it into a Frame's fixed arrays.
 */
#include "sim/air/packet.hpp"

#include <algorithm>

namespace kavra::sim::air {
namespace {

constexpr std::uint16_t kCrc16Poly = 0x1021;  // CCITT
constexpr std::uint16_t kCrc16Init = 0xFFFF;
constexpr std::uint8_t kCrc8Poly = 0x07;
constexpr std::uint8_t kCrc8Init = 0xFF;
constexpr std::uint8_t kPreambleFirstBitOne = 0xAA;
constexpr std::uint8_t kPreambleFirstBitZero = 0x55;
constexpr int kLengthBits = 6;
constexpr int kPidBits = 2;

// Only ever sets bits, so the buffer must be zeroed beforehand and large enough for all that is
// put.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  // Writes the low `bits` bits, highest first, and drops those above: put(5, 2) writes 01.
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) put_bit((value >> i) & 1U);
  }
  void put_bit(unsigned bit) {
    if (bit) out_[pos_ >> 3] |= static_cast<std::uint8_t>(0x80U >> (pos_ & 7));
    ++pos_;
  }
  int pos() const { return pos_; }

 private:
  std::uint8_t* out_;
  int pos_ = 0;
};

class BitReader {
 public:
  BitReader(const std::uint8_t* data, int bits) : data_(data), bits_(bits) {}
  // False when the packet ends before `bits` more bits.
  bool get(int bits, std::uint32_t& value) {
    // Tested before anything is read, so a failed get leaves the position and `value` as they
    // were.
    if (pos_ + bits > bits_) return false;
    value = 0;
    for (int i = 0; i < bits; ++i, ++pos_) {
      value = (value << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1U);
    }
    return true;
  }
  int pos() const { return pos_; }
  void seek(int pos) { pos_ = pos; }

 private:
  const std::uint8_t* data_;
  int bits_;
  int pos_ = 0;
};

// Bit 0 is the top bit of byte 0; position 10 is byte 1 shifted right by 5.
unsigned bit_at(const std::uint8_t* data, int pos) {
  return (data[pos >> 3] >> (7 - (pos & 7))) & 1U;
}

// CRC over bits [from, to) of an on-air bit string, most significant bit first.
std::uint16_t crc_of(const std::uint8_t* data, int from, int to, int crc_length) {
  // Works bit by bit because the 9-bit control field takes the range off byte boundaries: 5
  // address bytes and 1 payload byte make 40 + 9 + 8 = 57 bits.
  if (crc_length == 2) {
    std::uint16_t crc = kCrc16Init;
    for (int i = from; i < to; ++i) {
      const unsigned feedback = ((crc >> 15) & 1U) ^ bit_at(data, i);
      crc = static_cast<std::uint16_t>(crc << 1);
      if (feedback) crc ^= kCrc16Poly;
    }
    return crc;
  }
  if (crc_length == 1) {
    std::uint8_t crc = kCrc8Init;
    for (int i = from; i < to; ++i) {
      const unsigned feedback = ((crc >> 7) & 1U) ^ bit_at(data, i);
      crc = static_cast<std::uint8_t>(crc << 1);
      if (feedback) crc ^= kCrc8Poly;
    }
    return crc;
  }
  // Without a CRC the value is 0, and encode then puts no bits for it.
  return 0;
}

// Pipes 2 to 5 share every byte but the least significant one with pipe 1;
// the setup already holds the full addresses, so this only compares.
bool address_matches(BitReader& reader, int width, const std::uint8_t* address) {
  // A mismatch rewinds to here, so that decode can try the next pipe on the same bits.
  const int start = reader.pos();
  for (int i = width - 1; i >= 0; --i) {
    std::uint32_t byte = 0;
    if (!reader.get(8, byte) || byte != address[i]) {
      reader.seek(start);
      return false;
    }
  }
  return true;
}

}  // namespace

Nanos bit_time(Rate rate) {
  switch (rate) {
    case Rate::Mbps2:
      return 500;
    case Rate::Kbps250:
      return 4000;
    case Rate::Mbps1:
    // A rate outside the enumerators is timed as 1 Mbps.
    default:
      return 1000;
  }
}

// An enhanced frame with 5 address bytes, 32 payload bytes and a 2-byte CRC has 8 + 40 + 9 + 256 +
// 16 = 329 bits; in the ShockBurst format it has 320.
int frame_bits(int address_width, int length, int crc_length, bool shockburst) {
  return kPreambleBits + 8 * address_width + (shockburst ? 0 : kControlBits) + 8 * length +
         8 * crc_length;
}

// Those 329 bits last 329 * 500 = 164500 ns at 2 Mbps and 1316000 ns at 250 kbps.
Nanos air_time(Rate rate, int address_width, int length, int crc_length, bool shockburst) {
  return static_cast<Nanos>(frame_bits(address_width, length, crc_length, shockburst)) *
         bit_time(rate);
}

void encode(const Frame& frame, AirPacket& out) {
  const int bits =
      frame_bits(frame.address_width, frame.length, frame.crc_length, frame.shockburst);
  // Rounded up to whole bytes: 329 bits take 42 bytes, whose last 7 bits stay 0. The zero fill is
  // what BitWriter relies on.
  out.raw.assign(static_cast<std::size_t>((bits + 7) / 8), 0);
  BitWriter writer(out.raw.data());
  // The preamble alternates into the first address bit.
  const unsigned first_bit = (frame.address[frame.address_width - 1] >> 7) & 1U;
  writer.put(first_bit ? kPreambleFirstBitOne : kPreambleFirstBitZero, 8);
  for (int i = frame.address_width - 1; i >= 0; --i) writer.put(frame.address[i], 8);
  if (!frame.shockburst) {
    writer.put(static_cast<std::uint32_t>(frame.length), kLengthBits);
    writer.put(static_cast<std::uint32_t>(frame.pid), kPidBits);
    writer.put_bit(frame.no_ack ? 1U : 0U);
  }
  for (int i = 0; i < frame.length; ++i) writer.put(frame.payload[i], 8);
  // Must come before the CRC itself is put, as writer.pos() marks the end of the covered bits
  // here.
  const std::uint16_t crc = crc_of(out.raw.data(), kPreambleBits, writer.pos(), frame.crc_length);
  writer.put(crc, 8 * frame.crc_length);

  out.channel = frame.channel;
  out.rate = frame.rate;
  out.address.assign(frame.address, frame.address + frame.address_width);
  out.payload.assign(frame.payload, frame.payload + frame.length);
  // ShockBurst carries neither field on air, so the record shows 0 and false whatever the frame
  // held.
  out.pid = frame.shockburst ? 0 : frame.pid;
  out.no_ack = !frame.shockburst && frame.no_ack;
  out.is_ack = frame.is_ack;
  out.shockburst = frame.shockburst;
  out.crc_length = frame.crc_length;
  out.crc = crc;
}

// The checks run in on-air order and `out` is filled along the way, so after a false return it may
// hold a packet id or payload bytes that mean nothing.
bool decode(const std::uint8_t* raw, int bits, bool shockburst, const PipeSetup& setup,
            Received& out) {
  BitReader reader(raw, bits);
  // The preamble is skipped without a look at its value.
  reader.seek(kPreambleBits);
  int pipe = 0;
  // The lowest enabled pipe wins if several have the same address.
  for (; pipe < PIPE_COUNT; ++pipe) {
    if ((setup.enabled >> pipe) & 1U &&
        address_matches(reader, setup.address_width, setup.address[pipe])) {
      break;
    }
  }
  if (pipe == PIPE_COUNT) return false;

  const bool dynamic = (setup.dynamic >> pipe) & 1U;
  int length = setup.static_width[pipe];
  std::uint32_t value = 0;
  if (shockburst) {
    // No length on air: only a static pipe can take it, and the CRC (or the
    // end of the packet) decides whether its width was the sender's.
    if (dynamic) return false;
    out.pid = 0;
    out.no_ack = true;
  } else {
    if (!reader.get(kLengthBits, value)) return false;
    const int on_air = static_cast<int>(value);
    if (!reader.get(kPidBits, value)) return false;
    out.pid = static_cast<int>(value);
    if (!reader.get(1, value)) return false;
    out.no_ack = value != 0;
    // A dynamic pipe takes the length from the air; a static one demands its own width, so a pipe
    // set to 8 refuses a packet that says 5.
    if (dynamic) {
      length = on_air;
    } else if (on_air != length) {
      return false;
    }
  }
  // The 6-bit field can say up to 63, so this must stand before the loop that fills out.payload,
  // which holds MAX_PAYLOAD bytes.
  if (length < (setup.accept_empty ? 0 : 1) || length > MAX_PAYLOAD) return false;
  for (int i = 0; i < length; ++i) {
    if (!reader.get(8, value)) return false;
    out.payload[i] = static_cast<std::uint8_t>(value);
  }
  // Noted before the CRC is read, because reading it moves the position past the covered bits.
  const int covered_end = reader.pos();
  if (setup.crc_length > 0) {
    if (!reader.get(8 * setup.crc_length, value)) return false;
    if (value != crc_of(raw, kPreambleBits, covered_end, setup.crc_length)) return false;
  }
  // Bits beyond what this receiver expects mean a longer packet than its pipe
  // takes: on the chip these would have been read as the CRC and failed it.
  if (reader.pos() != bits) return false;
  out.pipe = pipe;
  out.length = length;
  out.crc = static_cast<std::uint16_t>(setup.crc_length > 0 ? value : 0);
  return true;
}

bool valid(const ForeignPacket& p) {
  return p.channel >= 0 && p.channel <= ForeignPacket::kMaxChannel &&
         p.address.size() >= ForeignPacket::kMinAddressLength &&
         p.address.size() <= MAX_ADDRESS_LENGTH && p.payload.size() <= MAX_PAYLOAD &&
         p.crc_length >= 0 && p.crc_length <= ForeignPacket::kMaxCrcLength && p.pid >= 0 &&
         p.pid <= ForeignPacket::kMaxPid && p.rate <= Rate::Kbps250;
}

// Checks no sizes itself: the address and payload must already fit the Frame's arrays, which valid
// ensures. is_ack keeps its default of false.
Frame frame_of(const ForeignPacket& p) {
  Frame frame;
  frame.channel = p.channel;
  frame.rate = p.rate;
  frame.address_width = static_cast<int>(p.address.size());
  std::copy(p.address.begin(), p.address.end(), frame.address);
  frame.length = static_cast<int>(p.payload.size());
  std::copy(p.payload.begin(), p.payload.end(), frame.payload);
  frame.crc_length = p.crc_length;
  frame.pid = p.pid;
  frame.no_ack = p.no_ack;
  frame.shockburst = p.shockburst;
  return frame;
}

Nanos air_time(const ForeignPacket& p) {
  // 0 cannot be mistaken for a real duration, since the preamble alone takes time.
  if (!valid(p)) return 0;
  return air_time(p.rate, static_cast<int>(p.address.size()), static_cast<int>(p.payload.size()),
                  p.crc_length, p.shockburst);
}

}  // namespace kavra::sim::air
