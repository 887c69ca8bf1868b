// The board of a program that names a board on a shared air: the board's
// state is the air server's, shared by every program that names the same
// board. Each program keeps a copy of it, which the server keeps up to date
// (the program's own changes come with its replies, the others' on its
// event connection), so that reading a line or a device's settings costs
// no round trip; every change is the server's to decide, so two programs
// never hold one line.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sim/board/board.hpp"
#include "sim/link/client.hpp"

namespace kavra::sim::link {

class RemoteBoard final : public Board {
 public:
  // Takes in the board as the server has it now.
  explicit RemoteBoard(Client& client);

  int request(int chip, std::span<const LineSetting> lines, std::string_view consumer,
              std::uint64_t& holder) override;
  void reconfigure(std::uint64_t holder, std::span<const LineSetting> lines) override;
  void release(std::uint64_t holder) override;
  void set_spi(std::string_view device, const SpiSettings& settings) override;
  void open_spi(std::string_view device) override;
  void close_spi(std::string_view device) override;
  void reset() override;

 private:
  // The updates that end an answer.
  void take_updates(Reader& r);
  void apply(const BoardUpdate& u);

  Client& client_;
  // The newest update applied, by line and by device.
  std::map<std::pair<int, std::uint32_t>, std::uint64_t> line_seq_;
  std::map<std::string, std::uint64_t, std::less<>> spi_seq_;
};

}  // namespace kavra::sim::link
