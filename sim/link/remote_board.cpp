/*
 * Keeps the local copy of the board in step with the server. A change goes out as a request, and
 * its effect comes back as updates, either at the end of the reply or on the event connection.
 * Both paths end in apply(), where a sequence number per line and per SPI device drops what is out
 * of date. Since the updates come last in a reply, a method must read its own result fields before
 * it calls take_updates().
 */
#include "sim/link/remote_board.hpp"

namespace kavra::sim::link {

RemoteBoard::RemoteBoard(Client& client) : client_(client) {
  // The handler is in place before the state is asked for, so a change made meanwhile is not
  // missed. One that arrives both ways is applied once, by its sequence number.
  client_.on_event(Event::Board, [this](Reader& r) {
    const BoardUpdate u = get_board_update(r);
    if (!r.bad()) apply(u);
  });
  client_.begin(Op::BoardState);
  Reader r = client_.call();
  take_updates(r);
}

// The count comes first, then the updates. An update cut short is not applied, while those before
// it stay applied.
void RemoteBoard::take_updates(Reader& r) {
  const auto n = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; i < n && !r.bad(); ++i) {
    const BoardUpdate u = get_board_update(r);
    if (!r.bad()) apply(u);
  }
  if (r.bad()) client_.lost_server();
}

// A change the program has a newer one of came late on the other
// connection: the newer one holds.
void RemoteBoard::apply(const BoardUpdate& u) {
  if (u.kind == BoardUpdate::Kind::Spi) {
    std::uint64_t& seen = spi_seq_[u.device];
    // A device seen for the first time starts at 0, so numbers from 1 up count as news. After 7, a
    // late 5 or a second 7 is dropped and 8 is applied.
    if (u.seq <= seen) return;
    seen = u.seq;
    spi_at(u.device) = u.spi;
    return;
  }
  std::uint64_t& seen = line_seq_[{u.chip, u.offset}];
  if (u.seq <= seen) return;
  seen = u.seq;
  apply_line(u.chip, u.offset, u.line, u.change, u.at);
}

int RemoteBoard::request(int chip, std::span<const LineSetting> lines, std::string_view consumer,
                         std::uint64_t& holder) {
  Writer& w = client_.begin(Op::RequestLines);
  w.put<std::int32_t>(chip);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(lines.size()));
  for (const LineSetting& s : lines) put_setting(w, s);
  w.put_string(consumer);
  Reader r = client_.call();
  const auto err = r.get<std::int32_t>();
  holder = r.get<std::uint64_t>();
  // Applied before returning, so the caller finds the copy already up to date with its own
  // request.
  take_updates(r);
  return err;
}

void RemoteBoard::reconfigure(std::uint64_t holder, std::span<const LineSetting> lines) {
  Writer& w = client_.begin(Op::ReconfigureLines);
  w.put<std::uint64_t>(holder);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(lines.size()));
  for (const LineSetting& s : lines) put_setting(w, s);
  Reader r = client_.call();
  take_updates(r);
}

void RemoteBoard::release(std::uint64_t holder) {
  client_.begin(Op::ReleaseLines).put<std::uint64_t>(holder);
  Reader r = client_.call();
  take_updates(r);
}

// The settings are not stored here: the copy changes when the update in the reply is applied.
void RemoteBoard::set_spi(std::string_view device, const SpiSettings& settings) {
  Writer& w = client_.begin(Op::SetSpi);
  w.put_string(device);
  put_spi_settings(w, settings);
  Reader r = client_.call();
  take_updates(r);
}

void RemoteBoard::open_spi(std::string_view device) {
  client_.begin(Op::OpenSpi).put_string(device);
  Reader r = client_.call();
  take_updates(r);
}

void RemoteBoard::close_spi(std::string_view device) {
  client_.begin(Op::CloseSpi).put_string(device);
  Reader r = client_.call();
  take_updates(r);
}

void RemoteBoard::reset() {
  client_.begin(Op::ResetBoard);
  Reader r = client_.call();
  const bool cleared = r.get<std::uint8_t>() != 0;
  // Must come before take_updates(), or it would wipe what the same reply brings.
  if (cleared) forget_all();
  take_updates(r);
}

}  // namespace kavra::sim::link
