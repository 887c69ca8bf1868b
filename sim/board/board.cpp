/*
 * Keeps the state of GPIO lines and SPI devices and tracks which program uses them. Board stores
 * the lines by chip and offset and the SPI settings by device name; LocalBoard adds the ownership:
 * holds_ maps a holder number to a program and its lines, and spi_users_ counts each program's
 * opens of a device. Requests, reconfigurations and releases change a line first and then report
 * it through heard. Closing a device's last open goes through spi_closed, and release_program
 * undoes all that one program holds.
 */
#include "sim/board/board.hpp"

#include <cerrno>

namespace kavra::sim {

// A line without an entry reads as one shared default, so looking at it adds nothing to lines_.
const BoardLine& Board::line(int chip, std::uint32_t offset) const {
  static const BoardLine unused{};
  auto it = lines_.find({chip, offset});
  return it != lines_.end() ? it->second : unused;
}

const SpiSettings& Board::spi(std::string_view device) { return spi_at(device); }

// Creates the entry with default settings on first use, so even the read through spi adds the
// device.
SpiSettings& Board::spi_at(std::string_view device) {
  auto it = spis_.find(device);
  if (it == spis_.end()) it = spis_.emplace(std::string(device), SpiSettings{}).first;
  return it->second;
}

// Lines are erased, but SPI devices keep their entries and only go back to defaults. No listener
// is told.
void Board::forget_all() {
  lines_.clear();
  for (auto& [name, settings] : spis_) settings = SpiSettings{};
}

void Board::heard(int chip, std::uint32_t offset, LineChange change,
                  std::optional<Nanos> at) const {
  // Passes the line as stored now, so callers must finish their changes first.
  if (listener_) listener_(chip, offset, line(chip, offset), change, at);
}

namespace {

// A line's flags under a new setting: the request's own flags, and the
// direction it asks for (or the one the line had).
std::uint32_t flags_for(std::uint32_t before, const LineSetting& s) {
  // Only the direction decides the output bit; one in s.flags is masked out. An output line set up
  // again without a direction stays an output.
  bool out = (before & line_flags::kIsOut) != 0;
  if (s.direction == Direction::Output) out = true;
  if (s.direction == Direction::Input) out = false;
  return (s.flags & ~line_flags::kIsOut) | (out ? line_flags::kIsOut : 0);
}

}  // namespace

int LocalBoard::request_for(std::uint64_t program, int chip, std::span<const LineSetting> lines,
                            std::string_view consumer, std::uint64_t& holder) {
  // All lines are checked before any is changed, so a refusal leaves the board and `holder`
  // untouched. The inner loop refuses an offset listed twice, which the held() test cannot see
  // yet.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (line(chip, lines[i].offset).held()) return EBUSY;
    for (std::size_t j = 0; j < i; ++j) {
      if (lines[j].offset == lines[i].offset) return EBUSY;
    }
  }
  holder = next_holder_++;
  Hold& hold = holds_[holder];
  hold.program = program;
  hold.chip = chip;
  for (const LineSetting& s : lines) {
    hold.offsets.push_back(s.offset);
    BoardLine& l = line_at(chip, s.offset);
    l.holder = holder;
    l.flags = flags_for(l.flags, s);
    l.debounce_us = s.debounce_us;
    l.consumer = consumer;
    heard(chip, s.offset, LineChange::Requested, std::nullopt);
  }
  return 0;
}

void LocalBoard::reconfigure(std::uint64_t holder, std::span<const LineSetting> lines) {
  auto it = holds_.find(holder);
  if (it == holds_.end()) return;
  const int chip = it->second.chip;
  for (const LineSetting& s : lines) {
    BoardLine& l = line_at(chip, s.offset);
    // Lines that this request does not hold are skipped, while the rest still change.
    if (l.holder != holder) continue;
    l.flags = flags_for(l.flags, s);
    l.debounce_us = s.debounce_us;
    heard(chip, s.offset, LineChange::Config, std::nullopt);
  }
}

void LocalBoard::release(std::uint64_t holder) {
  auto it = holds_.find(holder);
  if (it == holds_.end()) return;
  // Taken out of holds_ before the listener hears of the lines, so the request is already gone by
  // then, and a second release of the same number does nothing.
  const Hold hold = std::move(it->second);
  holds_.erase(it);
  for (std::uint32_t offset : hold.offsets) {
    BoardLine& l = line_at(hold.chip, offset);
    // The kernel keeps the direction (and the level) of a released line,
    // and forgets the request's flags.
    l.holder = 0;
    l.flags &= line_flags::kIsOut;
    l.debounce_us = 0;
    l.consumer.clear();
    heard(hold.chip, offset, LineChange::Released, std::nullopt);
  }
}

void LocalBoard::release_program(std::uint64_t program) {
  // Collected first, because release erases from holds_ and would invalidate the iterator of a
  // loop over it.
  std::vector<std::uint64_t> gone;
  for (const auto& [holder, hold] : holds_) {
    if (hold.program == program) gone.push_back(holder);
  }
  for (std::uint64_t holder : gone) release(holder);
  std::vector<std::string> closed;
  for (auto& [device, users] : spi_users_) {
    // Drops all of the program's opens at once, whatever their count; the device closes only if no
    // other program has it open.
    if (users.erase(program) != 0 && users.empty()) closed.push_back(device);
  }
  for (const std::string& device : closed) {
    spi_users_.erase(device);
    spi_closed(device);
  }
}

void LocalBoard::reset_for(std::uint64_t program, bool alone) {
  if (!alone) {
    release_program(program);
    return;
  }
  // Clears every program's state without Released reports. next_holder_ runs on, so a number from
  // before the reset does not come back for a new request.
  holds_.clear();
  spi_users_.clear();
  forget_all();
}

void LocalBoard::open_spi_for(std::uint64_t program, std::string_view device) {
  auto it = spi_users_.find(device);
  if (it == spi_users_.end()) it = spi_users_.emplace(std::string(device), UsersOf{}).first;
  ++it->second[program];
}

// A close without a matching open is ignored. After two opens by one program, the first close
// leaves a count of 1 and the device stays open.
void LocalBoard::close_spi_for(std::uint64_t program, std::string_view device) {
  auto it = spi_users_.find(device);
  if (it == spi_users_.end()) return;
  auto user = it->second.find(program);
  if (user == it->second.end()) return;
  if (--user->second == 0) it->second.erase(user);
  if (!it->second.empty()) return;
  // Copied because the erase destroys the key, and `device` might refer to it.
  const std::string name = it->first;
  spi_users_.erase(it);
  spi_closed(name);
}

void LocalBoard::spi_closed(const std::string& device) {
  // spidev's release of the last open file: the clock goes back to the
  // device's maximum; the mode and the word size stay.
  SpiSettings& settings = spi_at(device);
  settings.speed_hz = SpiSettings::kDefaultSpeedHz;
  if (spi_listener_) spi_listener_(device, settings);
}

// False for an unknown number as well as for another program's request.
bool LocalBoard::holds(std::uint64_t program, std::uint64_t holder) const {
  auto it = holds_.find(holder);
  return it != holds_.end() && it->second.program == program;
}

std::size_t LocalBoard::requests_of(std::uint64_t program) const {
  std::size_t n = 0;
  for (const auto& [holder, hold] : holds_) {
    (void)holder;
    if (hold.program == program) ++n;
  }
  return n;
}

}  // namespace kavra::sim
