/*
 * Turns the link's structures into message fields and back, and moves whole messages over a stream
 * socket. Each put_ function has a get_ function that reads the same fields in the same order and
 * widths; nothing in the bytes names a field, so the two must change together. The get_ functions
 * return a value even when the message is too short: missing numbers read as zero and the Reader
 * turns bad, which the caller checks afterwards. send_all expects the length already in front, as
 * Writer::finish() puts it, while receive_message strips it and returns the body.
 */
#include "sim/link/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kavra::sim::link {

// The user id keeps equal air names of different users apart. For user 1000 and the air "lab" the
// result is a NUL and "kavra-air-1000-lab", 19 bytes; use its size(), since as a C string it looks
// empty.
std::string socket_name(std::string_view air) {
  std::string name(1, '\0');
  name += "kavra-air-" + std::to_string(::getuid()) + "-";
  name += air;
  return name;
}

void put_handshake(Writer& w, const Handshake& h) {
  w.put<std::uint32_t>(h.magic);
  w.put<std::uint32_t>(h.version);
  w.put<std::uint8_t>(h.refused ? 1 : 0);
  // The flag written before decides what follows: a reason, or the id and clock. An accepted
  // handshake is thus 4+4+1+8+8 = 25 bytes.
  if (h.refused) {
    w.put_string(h.reason);
  } else {
    w.put<std::uint64_t>(h.id);
    w.put<std::uint64_t>(h.now);
  }
}

// Only decodes: the caller compares the magic and looks at r.bad(). Fields of the branch not taken
// keep their defaults.
Handshake get_handshake(Reader& r) {
  Handshake h;
  h.magic = r.get<std::uint32_t>();
  h.version = r.get<std::uint32_t>();
  h.refused = r.get<std::uint8_t>() != 0;
  if (h.refused) {
    h.reason = r.get_string();
  } else {
    h.id = r.get<std::uint64_t>();
    h.now = r.get<std::uint64_t>();
  }
  return h;
}

void put_spec(Writer& w, const RadioSpec& s) {
  w.put<std::int32_t>(s.spi_bus);
  w.put<std::int32_t>(s.spi_cs);
  w.put<std::uint8_t>(s.attached ? 1 : 0);
  w.put<std::uint8_t>(s.floating);
  w.put<std::uint8_t>(static_cast<std::uint8_t>(s.variant));
  w.put<std::int32_t>(s.ce_chip);
  w.put<std::int32_t>(s.ce_line);
  const Wiring& wiring = s.wiring;
  w.put<std::uint8_t>(static_cast<std::uint8_t>(wiring.miso));
  // Packs three booleans into one byte: powered and irq_connected without ce_connected give 1+4 =
  // 5. get_spec tests the same bits.
  w.put<std::uint8_t>(static_cast<std::uint8_t>(
      (wiring.powered ? 1 : 0) | (wiring.ce_connected ? 2 : 0) | (wiring.irq_connected ? 4 : 0)));
  w.put<std::uint64_t>(wiring.brown_out_after);
  w.put<std::uint32_t>(wiring.bit_errors_above_hz);
}

RadioSpec get_spec(Reader& r) {
  RadioSpec s;
  s.spi_bus = r.get<std::int32_t>();
  s.spi_cs = r.get<std::int32_t>();
  s.attached = r.get<std::uint8_t>() != 0;
  s.floating = r.get<std::uint8_t>();
  // Zero means Plus and any other value is read as Older, so an unknown variant does not fail the
  // message.
  s.variant = r.get<std::uint8_t>() == 0 ? Variant::Plus : Variant::Older;
  s.ce_chip = r.get<std::int32_t>();
  s.ce_line = r.get<std::int32_t>();
  const auto miso = r.get<std::uint8_t>();
  // The range is checked before the cast; a value above Ground becomes Connected.
  s.wiring.miso = miso <= static_cast<std::uint8_t>(Wiring::Miso::Ground)
                      ? static_cast<Wiring::Miso>(miso)
                      : Wiring::Miso::Connected;
  const auto flags = r.get<std::uint8_t>();
  s.wiring.powered = (flags & 1) != 0;
  s.wiring.ce_connected = (flags & 2) != 0;
  s.wiring.irq_connected = (flags & 4) != 0;
  s.wiring.brown_out_after = r.get<std::uint64_t>();
  s.wiring.bit_errors_above_hz = r.get<std::uint32_t>();
  return s;
}

void put_packet(Writer& w, const AirPacket& p) {
  w.put<std::uint64_t>(p.start);
  w.put<std::uint64_t>(p.end);
  w.put<std::int32_t>(p.channel);
  w.put<std::uint8_t>(static_cast<std::uint8_t>(p.rate));
  w.put_bytes(p.address);
  w.put_bytes(p.payload);
  w.put<std::int32_t>(p.pid);
  w.put<std::int32_t>(p.crc_length);
  w.put<std::uint16_t>(p.crc);
  w.put_bytes(p.raw);
  w.put<std::int32_t>(p.source);
  // One bit for each boolean, matched in get_packet: a lost acknowledgement is 2+8 = 10.
  const std::uint8_t flags = (p.no_ack ? 1 : 0) | (p.is_ack ? 2 : 0) | (p.shockburst ? 4 : 0) |
                             (p.lost ? 8 : 0) | (p.corrupted ? 16 : 0) | (p.collided ? 32 : 0);
  w.put<std::uint8_t>(flags);
}

AirPacket get_packet(Reader& r) {
  AirPacket p;
  p.start = r.get<std::uint64_t>();
  p.end = r.get<std::uint64_t>();
  p.channel = r.get<std::int32_t>();
  const std::uint8_t rate = r.get<std::uint8_t>();
  // An unknown rate falls back to Mbps1 here, unlike in get_foreign, which keeps it.
  p.rate = rate <= static_cast<std::uint8_t>(Rate::Kbps250) ? static_cast<Rate>(rate) : Rate::Mbps1;
  p.address = r.get_bytes();
  p.payload = r.get_bytes();
  p.pid = r.get<std::int32_t>();
  p.crc_length = r.get<std::int32_t>();
  p.crc = r.get<std::uint16_t>();
  p.raw = r.get_bytes();
  p.source = r.get<std::int32_t>();
  const auto flags = r.get<std::uint8_t>();
  p.no_ack = (flags & 1) != 0;
  p.is_ack = (flags & 2) != 0;
  p.shockburst = (flags & 4) != 0;
  p.lost = (flags & 8) != 0;
  p.corrupted = (flags & 16) != 0;
  p.collided = (flags & 32) != 0;
  return p;
}

void put_fifo_entry(Writer& w, const FifoEntry& e) {
  w.put_bytes(e.payload);
  w.put<std::int32_t>(e.pipe);
  w.put<std::uint8_t>(static_cast<std::uint8_t>((e.no_ack ? 1 : 0) | (e.ack_payload ? 2 : 0)));
}

FifoEntry get_fifo_entry(Reader& r) {
  FifoEntry e;
  e.payload = r.get_bytes();
  e.pipe = r.get<std::int32_t>();
  const auto flags = r.get<std::uint8_t>();
  e.no_ack = (flags & 1) != 0;
  e.ack_payload = (flags & 2) != 0;
  return e;
}

void put_foreign(Writer& w, const ForeignPacket& p) {
  w.put<std::int32_t>(p.channel);
  w.put<std::uint8_t>(static_cast<std::uint8_t>(p.rate));
  w.put_bytes(p.address);
  w.put_bytes(p.payload);
  // The CRC length goes before the pid here, the reverse of put_packet, so the two layouts can't
  // share a reader.
  w.put<std::int32_t>(p.crc_length);
  w.put<std::int32_t>(p.pid);
  // shockburst is bit 2 here but bit 4 in put_packet.
  w.put<std::uint8_t>(static_cast<std::uint8_t>((p.no_ack ? 1 : 0) | (p.shockburst ? 2 : 0)));
}

ForeignPacket get_foreign(Reader& r) {
  ForeignPacket p;
  p.channel = r.get<std::int32_t>();
  // An unknown rate stays unknown, so that the world refuses the packet.
  p.rate = static_cast<Rate>(r.get<std::uint8_t>());
  p.address = r.get_bytes();
  p.payload = r.get_bytes();
  p.crc_length = r.get<std::int32_t>();
  p.pid = r.get<std::int32_t>();
  const auto flags = r.get<std::uint8_t>();
  p.no_ack = (flags & 1) != 0;
  p.shockburst = (flags & 2) != 0;
  return p;
}

void put_spi_settings(Writer& w, const SpiSettings& s) {
  w.put<std::uint32_t>(s.mode);
  w.put<std::uint8_t>(s.bits);
  w.put<std::uint32_t>(s.speed_hz);
}

SpiSettings get_spi_settings(Reader& r) {
  SpiSettings s;
  s.mode = r.get<std::uint32_t>();
  s.bits = r.get<std::uint8_t>();
  s.speed_hz = r.get<std::uint32_t>();
  return s;
}

void put_board_update(Writer& w, const BoardUpdate& u) {
  w.put<std::uint8_t>(static_cast<std::uint8_t>(u.kind));
  w.put<std::uint64_t>(u.seq);
  w.put<std::uint64_t>(u.at);
  // An Spi update ends after the device and its settings; the line fields are written only for the
  // other kind.
  if (u.kind == BoardUpdate::Kind::Spi) {
    w.put_string(u.device);
    put_spi_settings(w, u.spi);
    return;
  }
  w.put<std::int32_t>(u.chip);
  w.put<std::uint32_t>(u.offset);
  w.put<std::uint8_t>(static_cast<std::uint8_t>(u.change));
  w.put<std::uint64_t>(u.line.holder);
  w.put<std::uint32_t>(u.line.flags);
  w.put<std::uint32_t>(u.line.debounce_us);
  w.put_string(u.line.consumer);
}

BoardUpdate get_board_update(Reader& r) {
  BoardUpdate u;
  const auto kind = r.get<std::uint8_t>();
  // fail() only marks the reader. Decoding goes on, with an unknown kind read as a line update, so
  // the caller must check r.bad() before using the result.
  if (kind > static_cast<std::uint8_t>(BoardUpdate::Kind::Spi)) r.fail();
  u.kind = static_cast<BoardUpdate::Kind>(kind);
  u.seq = r.get<std::uint64_t>();
  u.at = r.get<std::uint64_t>();
  if (u.kind == BoardUpdate::Kind::Spi) {
    u.device = r.get_string();
    u.spi = get_spi_settings(r);
    return u;
  }
  u.chip = r.get<std::int32_t>();
  u.offset = r.get<std::uint32_t>();
  const auto change = r.get<std::uint8_t>();
  // Both ends of the range are checked, and a value outside it marks the reader bad while the
  // remaining fields are still read.
  if (change < static_cast<std::uint8_t>(LineChange::Requested) ||
      change > static_cast<std::uint8_t>(LineChange::Config)) {
    r.fail();
  }
  u.change = static_cast<LineChange>(change);
  u.line.holder = r.get<std::uint64_t>();
  u.line.flags = r.get<std::uint32_t>();
  u.line.debounce_us = r.get<std::uint32_t>();
  u.line.consumer = r.get_string();
  return u;
}

void put_setting(Writer& w, const LineSetting& s) {
  w.put<std::uint32_t>(s.offset);
  w.put<std::uint8_t>(static_cast<std::uint8_t>(s.direction));
  w.put<std::uint32_t>(s.flags);
  w.put<std::uint32_t>(s.debounce_us);
}

LineSetting get_setting(Reader& r) {
  LineSetting s;
  s.offset = r.get<std::uint32_t>();
  const auto direction = r.get<std::uint8_t>();
  // As in get_board_update, a bad direction is still stored, and r.bad() is what tells the caller
  // to drop the setting.
  if (direction > static_cast<std::uint8_t>(Direction::Output)) r.fail();
  s.direction = static_cast<Direction>(direction);
  s.flags = r.get<std::uint32_t>();
  s.debounce_us = r.get<std::uint32_t>();
  return s;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // program before it reads a refusal that is already waiting.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data: if it takes 6 of 10 bytes, the next round sends the
    // last 4.
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

namespace {

bool receive_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    // Zero means the peer closed the stream, which is a failure even when part of the data has
    // arrived.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

bool receive_message(int fd, std::vector<std::uint8_t>& body) {
  std::uint32_t n = 0;
  // The length is checked before the buffer grows, so a nonsense length can't cause a huge
  // allocation; 16777216 still passes. After a false return the stream may stand in the middle of
  // a message, so the connection can't be read further.
  if (!receive_all(fd, reinterpret_cast<std::uint8_t*>(&n), sizeof n) || n > kMaxMessage) {
    return false;
  }
  // A length of 0 gives an empty body and true. If the peer closes during the body, the vector
  // already has its new size but is only partly filled.
  body.resize(n);
  return receive_all(fd, body.data(), n);
}

}  // namespace kavra::sim::link
