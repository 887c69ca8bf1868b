// A program's side of a shared air: its connection to the air's server,
// which holds the one world of the air (and the state of the boards named
// on it). One request and its reply at a time: every call is made with the
// simulator's lock held. A second connection brings the events that other
// programs' requests cause (an IRQ change of this program's radio, a line
// another program on its board requested), which a small thread of the
// preload reads, as no event loop of the program can.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/world.hpp"
#include "sim/link/protocol.hpp"

namespace kavra::sim::link {

class Client {
 public:
  // Runs `deliver` with the simulator's lock held: how the event thread
  // hands an event to the program's simulator.
  using RunLocked = std::function<void(const std::function<void()>& deliver)>;
  // Reads the tail of a reply (the packets and IRQ changes it brings);
  // true when more packets wait on the server (a Sync fetches them).
  using TailReader = std::function<bool(Reader&)>;
  using EventHandler = std::function<void(Reader&)>;

  // Connects to the server of `air` and names the program's board (empty:
  // a board of its own). On failure the program stops with exit code 2.
  static std::unique_ptr<Client> connect(const std::string& air, const std::string& board,
                                         RunLocked run_locked);

  Writer& begin(Op op);
  // Sends the request begun, waits for its reply and hands the reply's
  // tail to the tail reader; the answer's fields follow in the Reader.
  Reader call();
  // The server's clock at the last reply.
  Nanos now() const { return now_; }
  // Whether the program named a board that other programs may share.
  bool named_board() const { return named_board_; }

  void set_tail_reader(TailReader reader) { tail_reader_ = std::move(reader); }
  void on_event(Event kind, EventHandler handler);
  // Starts the thread that reads the event connection; the handlers are
  // set by then.
  void start_events();

  [[noreturn]] void lost_server() const;
  // The server refused a request the program cannot go on without: the
  // program stops with the server's reason and exit code 2.
  [[noreturn]] void refused(const std::string& reason) const;

 private:
  Client() = default;

  int fd_ = -1;
  int events_fd_ = -1;
  std::uint64_t id_ = 0;
  bool named_board_ = false;
  std::string air_;
  RunLocked run_locked_;
  Writer request_;
  std::vector<std::uint8_t> reply_;
  std::vector<std::uint8_t> extra_;  // replies to Sync, while the first reply is still read
  Nanos now_ = 0;
  TailReader tail_reader_;
  std::array<EventHandler, kEventKinds> handlers_;
};

}  // namespace kavra::sim::link
