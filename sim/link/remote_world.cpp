/*
 * Turns calls on the world into requests to the air server, and keeps on this side the radio
 * numbering, the specs, the capture and the listeners. A request that names a radio sends the
 * number server_index() gives; the radio numbers that come back go through local_index(). Packets
 * and IRQ changes travel behind the replies and are taken in by take_tail(), so even a call
 * without a result can fill the capture and run listeners. IRQ changes also come as events, and
 * irq_change() puts the two streams in order.
 */
#include "sim/link/remote_world.hpp"

#include <cstring>
#include <set>
#include <string>

namespace kavra::sim::link {

RemoteWorld::RemoteWorld(Client& client) : client_(client) {
  // Set before any request is made here, since a reply can carry a tail.
  client_.set_tail_reader([this](Reader& r) { return take_tail(r); });
  client_.on_event(Event::Irq, [this](Reader& r) {
    const auto radio = r.get<std::int32_t>();
    const bool asserted = r.get<std::uint8_t>() != 0;
    const auto at = r.get<std::uint64_t>();
    const auto seq = r.get<std::uint64_t>();
    if (!r.bad()) irq_change(radio, asserted, at, seq);
  });
}

// The layout is fixed: packet count, packets, the flag for more, IRQ count, IRQ changes. The
// fields must be read in this order, as each one starts where the last ended.
bool RemoteWorld::take_tail(Reader& r) {
  const auto packets = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; i < packets && !r.bad(); ++i) {
    AirPacket p = get_packet(r);
    // A radio of another program has no local index and becomes -1, the same as a foreign sender.
    // A source that is negative already is kept.
    p.source = p.source >= 0 ? local_index(p.source) : p.source;
    // With a limit of 0 nothing is stored, but the listener still gets the packet.
    if (capture_limit_ == 0) {
      if (packet_listener_) packet_listener_(p);
      continue;
    }
    // The oldest packet makes room: with a limit of 3 and packets 1, 2, 3 stored, packet 4 leaves
    // 2, 3, 4.
    if (capture_.size() >= capture_limit_) capture_.pop_front();
    capture_.push_back(std::move(p));
    // The listener gets the stored packet, because p was moved from on the line before.
    if (packet_listener_) packet_listener_(capture_.back());
  }
  const bool more = r.get<std::uint8_t>() != 0;
  const auto irqs = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; i < irqs && !r.bad(); ++i) {
    const auto radio = r.get<std::int32_t>();
    const bool asserted = r.get<std::uint8_t>() != 0;
    const auto at = r.get<std::uint64_t>();
    const auto seq = r.get<std::uint64_t>();
    if (!r.bad()) irq_change(radio, asserted, at, seq);
  }
  if (r.bad()) client_.lost_server();
  return more;
}

void RemoteWorld::irq_change(int server_radio, bool asserted, Nanos at, std::uint64_t seq) {
  const int radio = local_index(server_radio);
  // A change for a radio this program does not have is dropped before it can index irq_seen_.
  if (radio < 0) return;
  // A change older than one applied already came late on the other
  // connection: the newer one holds.
  if (irq_seen_.size() <= static_cast<std::size_t>(radio)) irq_seen_.resize(radio + 1, 0);
  if (seq <= irq_seen_[static_cast<std::size_t>(radio)]) return;
  irq_seen_[static_cast<std::size_t>(radio)] = seq;
  if (irq_listener_) irq_listener_(radio, asserted, at);
}

// A local number out of range gives -1, which is then sent to the server in place of a radio.
int RemoteWorld::server_index(int radio) const {
  return radio >= 0 && radio < static_cast<int>(radios_.size())
             ? radios_[static_cast<std::size_t>(radio)]
             : -1;
}

// The reverse of server_index(), by linear search. With radios_ holding 4 and 7, server radio 7 is
// local 1 and server radio 5 gives -1.
int RemoteWorld::local_index(int server_radio) const {
  for (std::size_t i = 0; i < radios_.size(); ++i) {
    if (radios_[i] == server_radio) return static_cast<int>(i);
  }
  return -1;
}

// Answered from the local copy without a round trip. An unknown radio gets a default spec. The
// reference points into specs_, so do not hold it across add_radio() or clear_radios().
const RadioSpec& RemoteWorld::spec(int radio) const {
  static const RadioSpec none{};
  return radio >= 0 && radio < static_cast<int>(specs_.size())
             ? specs_[static_cast<std::size_t>(radio)]
             : none;
}

void RemoteWorld::clear_radios() {
  client_.begin(Op::ClearRadios);
  client_.call();
  // The lists are emptied after the call, so packets in its reply are still mapped with the old
  // numbering, and the capture is cleared of them too.
  radios_.clear();
  specs_.clear();
  capture_.clear();
}

int RemoteWorld::add_radio(const RadioSpec& spec) {
  put_spec(client_.begin(Op::AddRadio), spec);
  Reader r = client_.call();
  const auto index = r.get<std::int32_t>();
  // A negative index means the server turned the radio down, and the reason follows it as a
  // string.
  if (index < 0) client_.refused(r.get_string());
  // radios_ and specs_ grow together, so one local index serves both. If the server's index 5 is
  // the second radio added here, the method returns 1.
  radios_.push_back(index);
  specs_.push_back(spec);
  return static_cast<int>(radios_.size()) - 1;
}

void RemoteWorld::reset_state() {
  client_.begin(Op::ResetState);
  client_.call();
  // Cleared after the call, so packets that came with the reply go as well. The radios and their
  // numbering stay.
  capture_.clear();
}

Nanos RemoteWorld::now() {
  client_.begin(Op::Now);
  client_.call();
  // The time is taken from the client once the reply is in, not from the reply's own fields.
  return client_.now();
}

void RemoteWorld::advance(Nanos delta) {
  client_.begin(Op::Advance).put<std::uint64_t>(delta);
  client_.call();
}

void RemoteWorld::spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                              std::uint32_t speed_hz) {
  Writer& w = client_.begin(Op::Spi);
  w.put<std::int32_t>(server_index(radio));
  // The server's world times the message as the local one would: its
  // length at the clock plus this program's fixed cost of a message.
  w.put<std::uint32_t>(speed_hz);
  w.put<std::uint64_t>(bus_overhead_);
  // Bit 0 says the caller wants the received bytes, bit 1 that bytes to send follow: 3 for both
  // directions, 1 for a pure read. The length is sent in each case, as a pure read has no bytes to
  // show it.
  w.put<std::uint8_t>(static_cast<std::uint8_t>((rx != nullptr ? 1 : 0) | (tx != nullptr ? 2 : 0)));
  w.put<std::uint64_t>(len);
  if (tx != nullptr) w.put_bytes(tx, len);
  Reader r = client_.call();
  if (rx == nullptr) return;
  std::size_t n = 0;
  const std::uint8_t* got = r.get_view(n);
  // The copy is made when the reply has exactly len bytes; otherwise rx is left as it was.
  if (got != nullptr && n == len) std::memcpy(rx, got, len);
}

void RemoteWorld::set_ce(int radio, bool high) {
  Writer& w = client_.begin(Op::SetCe);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(high ? 1 : 0);
  client_.call();
}

std::vector<std::uint8_t> RemoteWorld::reg_bytes(int radio, std::uint8_t addr) {
  Writer& w = client_.begin(Op::RegBytes);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(addr);
  Reader r = client_.call();
  return r.get_bytes();
}

void RemoteWorld::set_reg(int radio, std::uint8_t addr, const std::vector<std::uint8_t>& bytes) {
  Writer& w = client_.begin(Op::SetReg);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(addr);
  w.put_bytes(bytes);
  client_.call();
}

void RemoteWorld::override_reg(int radio, std::uint8_t addr,
                               std::optional<std::vector<std::uint8_t>> bytes) {
  Writer& w = client_.begin(Op::OverrideReg);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(addr);
  // The flag tells no override (0) from an override with an empty value (1). The bytes field is
  // written in both cases, so the request keeps one layout.
  w.put<std::uint8_t>(bytes ? 1 : 0);
  w.put_bytes(bytes ? *bytes : std::vector<std::uint8_t>{});
  client_.call();
}

// Serves both FIFOs, with op choosing which. The reply is a count followed by that many entries.
std::vector<FifoEntry> RemoteWorld::fifo(int radio, Op op) {
  client_.begin(op).put<std::int32_t>(server_index(radio));
  Reader r = client_.call();
  std::vector<FifoEntry> out(r.get<std::uint32_t>());
  for (FifoEntry& e : out) e = get_fifo_entry(r);
  return out;
}

void RemoteWorld::push(int radio, const FifoEntry& entry, Op op) {
  Writer& w = client_.begin(op);
  w.put<std::int32_t>(server_index(radio));
  put_fifo_entry(w, entry);
  client_.call();
}

bool RemoteWorld::flag(Op op, int radio) {
  client_.begin(op).put<std::int32_t>(server_index(radio));
  Reader r = client_.call();
  return r.get<std::uint8_t>() != 0;
}

const char* RemoteWorld::mode(int radio) {
  client_.begin(Op::Mode).put<std::int32_t>(server_index(radio));
  Reader r = client_.call();
  // The world's mode names are a handful of literals; each is kept once.
  static std::set<std::string> names;
  // A set never moves its elements, so the pointer stays valid after later inserts, and a name
  // seen before gives the same pointer again.
  return names.insert(r.get_string()).first->c_str();
}

void RemoteWorld::set_loss(double loss, double corrupt, std::uint64_t seed) {
  Writer& w = client_.begin(Op::SetLoss);
  w.put<double>(loss);
  w.put<double>(corrupt);
  w.put<std::uint64_t>(seed);
  client_.call();
}

void RemoteWorld::transmit_foreign(const ForeignPacket& packet) {
  put_foreign(client_.begin(Op::TransmitForeign), packet);
  client_.call();
}

void RemoteWorld::set_foreign_carrier(int channel, bool on) {
  Writer& w = client_.begin(Op::ForeignCarrier);
  w.put<std::int32_t>(channel);
  w.put<std::uint8_t>(on ? 1 : 0);
  client_.call();
}

std::vector<AirPacket> RemoteWorld::capture() {
  // The sync has no result to read: its round trip lets the reply's tail add waiting packets to
  // capture_ before it is copied, oldest first.
  client_.begin(Op::Sync);
  client_.call();
  return {capture_.begin(), capture_.end()};
}

// A lower limit takes effect at once: with 5 packets stored, a limit of 2 drops the 3 oldest, and
// 0 empties the capture.
void RemoteWorld::set_capture_limit(std::size_t packets) {
  capture_limit_ = packets;
  while (capture_.size() > capture_limit_) capture_.pop_front();
}

}  // namespace kavra::sim::link
