#include "sim/server/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/link/protocol.hpp"
#include "sim/world/local_world.hpp"

namespace kavra::sim::server {
namespace {

using link::Event;
using link::get_fifo_entry;
using link::get_foreign;
using link::get_spec;
using link::kMaxMessage;
using link::kMaxPacketsPerReply;
using link::Op;
using link::put_fifo_entry;
using link::put_packet;
using link::Reader;
using link::receive_message;
using link::send_all;
using link::socket_name;
using link::valid_name;
using link::Writer;

// How long the server stays after its last program left, and how long it
// waits for its first: the launcher starts the program after the server,
// and a Node.js program under an emulator (qemu-user) or a sanitizer may
// take many seconds to start and connect.
constexpr int kIdleMs = 3000;
constexpr int kFirstProgramMs = 60000;
// The packets kept for programs that have not fetched them yet.
constexpr std::size_t kRingPackets = 10000;
// The most lines one request names (a v2 request takes 64, a v1 one 64).
constexpr std::uint32_t kMaxLines = 64;

// The launcher waits for this line on the server's standard output, which
// then goes to /dev/null.
void announce_ready() {
  static const char kReady[] = "ready\n";
  (void)::syscall(SYS_write, 1, kReady, sizeof kReady - 1);
  // A system call of its own: the library's open() would look at the
  // simulator, which this process never builds.
  const int null =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC));
  if (null >= 0) {
    ::dup2(null, 1);
    ::syscall(SYS_close, null);
  }
}

[[noreturn]] void ready() {
  announce_ready();
  std::_Exit(0);
}

struct Connection {
  int fd = -1;
  std::uint64_t id = 0;  // 0 until Hello (or Events)
  bool events = false;   // the program's event connection
  std::string board;
  std::uint64_t cursor = 0;  // the next packet it has not had
  std::vector<int> radios;   // server indices it uses
  int event_fd = -1;
  struct IrqChange {
    int radio;
    bool asserted;
    Nanos at;
    std::uint64_t seq;
  };
  std::vector<IrqChange> irqs;                   // during its request
  bool named_board = false;                      // a board other programs may name too
  std::vector<link::BoardUpdate> board_updates;  // its board's, during its request
};

struct ServerRadio {
  std::string board;
  RadioSpec spec;
  std::map<std::uint64_t, bool> users;  // program id -> the CE level it drives
};

class Server {
 public:
  explicit Server(std::string air) : air_(std::move(air)) {}

  [[noreturn]] void run();

 private:
  void accept_one();
  bool handle(Connection& c);  // false: close it
  void close_connection(std::size_t i);
  void release(Connection& c);
  void answer(Connection& c, Reader& r, Op op, Writer& out);
  // A request of the program's board; false when it is no request of one.
  bool answer_board(Connection& c, Reader& r, Op op, Writer& out);
  void drive_ce(int radio);
  LocalBoard& board_of(const Connection& c);
  // A change of a named board: the program being served has it in its
  // reply, every other program on the board as an event.
  void board_changed(const std::string& board, link::BoardUpdate update);
  bool alone_on_board(const Connection& c) const;
  // An event for a program that waits: one that does not read its events
  // (a full buffer) misses it rather than stopping the air.
  void send_event(Connection& c, const std::vector<std::uint8_t>& bytes);
  bool owns(const Connection& c, int radio) const {
    for (int r : c.radios) {
      if (r == radio) return true;
    }
    return false;
  }
  Connection* by_id(std::uint64_t id) {
    for (auto& c : conns_) {
      if (!c->events && c->id == id) return c.get();
    }
    return nullptr;
  }
  static Nanos monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + static_cast<Nanos>(ts.tv_nsec);
  }
  static Nanos monotonic_ms() { return monotonic_ns() / 1000000; }
  // The air's clock runs in real time: the server's monotonic clock (the
  // machine's, which every program on the air shares) plus what advance()
  // put it ahead by. Before each request, and whenever the chips' next
  // event is due, the world is brought up to it. The clock never goes back:
  // where the bus time of the programs' messages took it further, that is
  // ahead for good too.
  void catch_up() {
    const Nanos real_now = monotonic_ns();
    const Nanos now = world_.advance_to(real_now + lead_);
    if (now > real_now + lead_) lead_ = now - real_now;
  }
  // Real nanoseconds until the chips' next event that a program may see
  // (an IRQ edge: the events before it happen at the next catch-up, at their
  // own times); -1 with none scheduled.
  long long until_next_event() {
    const Nanos next = world_.next_visible_time();
    if (next == World::kNoEvent) return -1;
    const Nanos due = next > lead_ ? next - lead_ : 0;
    const Nanos now = monotonic_ns();
    return due > now ? static_cast<long long>(due - now) : 0;
  }

  std::string air_;
  LocalWorld world_;
  // The named boards' kernel state, by name (a board of its own is its
  // program's alone, and stays in the program).
  std::map<std::string, std::unique_ptr<LocalBoard>> boards_;
  std::uint64_t board_seq_ = 0;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<ServerRadio> radios_;  // by world index
  std::deque<AirPacket> ring_;
  std::uint64_t ring_first_ = 0;  // sequence number of ring_.front()
  std::uint64_t next_id_ = 1;
  Connection* serving_ = nullptr;
  Nanos lead_ = 0;
  Writer reply_;
  Writer answer_;
  std::vector<std::uint8_t> body_;
};

void Server::run() {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) std::_Exit(1);
  const std::string name = socket_name(air_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    if (errno != EADDRINUSE) std::_Exit(1);
    // Another server holds the air (a launcher started it before, or won
    // the race): once it accepts connections, the launcher may go on.
    for (int turn = 0; turn < 1000; ++turn) {
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool up =
          probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
      if (probe >= 0) ::syscall(SYS_close, probe);
      if (up) ready();
      ::usleep(10000);
    }
    std::_Exit(1);
  }
  if (::listen(listen_fd_, 64) < 0) std::_Exit(1);
  announce_ready();

  LocalWorld& w = world_;
  // The air's clock starts at the machine's monotonic clock, as the
  // programs' own clocks read it.
  catch_up();
  w.set_capture_limit(0);
  w.set_packet_listener([this](const AirPacket& p) {
    if (ring_.size() >= kRingPackets) {
      ring_.pop_front();
      ++ring_first_;
    }
    ring_.push_back(p);
  });
  // Each change is numbered: a program hears changes on two connections
  // (in replies while it is served, on its event connection otherwise),
  // whose order between them is not kept, and applies only the newest.
  static std::uint64_t irq_seq = 0;
  w.set_irq_listener([this](int radio, bool asserted, Nanos at) {
    if (radio < 0 || radio >= static_cast<int>(radios_.size())) return;
    const std::uint64_t seq = ++irq_seq;
    for (const auto& [id, level] : radios_[static_cast<std::size_t>(radio)].users) {
      (void)level;
      Connection* c = by_id(id);
      if (c == nullptr) continue;
      if (c == serving_) {
        c->irqs.push_back({radio, asserted, at, seq});
      } else if (c->event_fd >= 0) {
        Writer e;
        e.put<std::uint8_t>(static_cast<std::uint8_t>(Event::Irq));
        e.put<std::int32_t>(radio);
        e.put<std::uint8_t>(asserted ? 1 : 0);
        e.put<std::uint64_t>(at);
        e.put<std::uint64_t>(seq);
        send_event(*c, e.finish());
      }
    }
  });

  Nanos idle_since = monotonic_ms();
  int idle_limit = kFirstProgramMs;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
    bool programs = false;
    for (const auto& c : conns_) programs = programs || (!c->events && c->id != 0);
    if (programs) {
      idle_since = 0;
      idle_limit = kIdleMs;
    } else if (idle_since == 0) {
      idle_since = monotonic_ms();
    }
    long long timeout_ns = -1;
    if (!programs) {
      const Nanos waited = monotonic_ms() - idle_since;
      if (waited >= static_cast<Nanos>(idle_limit)) std::_Exit(0);
      timeout_ns = static_cast<long long>(idle_limit - static_cast<int>(waited)) * 1000000;
    }
    // The chips go on while no program calls: the wait ends when their next
    // event is due, which then happens (an IRQ change goes out to its
    // program's event connection).
    const long long to_event = until_next_event();
    if (to_event >= 0 && (timeout_ns < 0 || to_event < timeout_ns)) timeout_ns = to_event;
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    limit.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    const int n = ::ppoll(fds.data(), fds.size(), timeout_ns < 0 ? nullptr : &limit, nullptr);
    if (n < 0 && errno != EINTR) std::_Exit(1);
    if (n <= 0) {
      catch_up();
      continue;
    }
    // Connections first, from the back, so that closing one keeps the
    // indices of those still to look at.
    for (std::size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      if (!handle(*conns_[i - 1])) close_connection(i - 1);
    }
    if ((fds[0].revents & POLLIN) != 0) accept_one();
  }
}

void Server::send_event(Connection& c, const std::vector<std::uint8_t>& bytes) {
  if (c.event_fd < 0) return;
  const ssize_t k = ::send(c.event_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // Part of it went: the rest follows, so that the stream stays in step.
  if (k > 0 && static_cast<std::size_t>(k) < bytes.size()) {
    (void)send_all(c.event_fd, bytes.data() + k, bytes.size() - static_cast<std::size_t>(k));
  }
}

LocalBoard& Server::board_of(const Connection& c) {
  std::unique_ptr<LocalBoard>& board = boards_[c.board];
  if (!board) {
    board = std::make_unique<LocalBoard>();
    board->set_line_listener([this, name = c.board](int chip, std::uint32_t offset,
                                                    const BoardLine& line, LineChange change,
                                                    std::optional<Nanos>) {
      link::BoardUpdate u;
      u.chip = chip;
      u.offset = offset;
      u.change = change;
      u.line = line;
      board_changed(name, std::move(u));
    });
    // The clock of a device whose last open file closed.
    board->set_spi_listener(
        [this, name = c.board](const std::string& device, const SpiSettings& settings) {
          link::BoardUpdate u;
          u.kind = link::BoardUpdate::Kind::Spi;
          u.device = device;
          u.spi = settings;
          board_changed(name, std::move(u));
        });
  }
  return *board;
}

void Server::board_changed(const std::string& board, link::BoardUpdate update) {
  update.seq = ++board_seq_;
  update.at = world_.now();
  Writer e;
  bool made = false;
  for (const auto& c : conns_) {
    if (c->events || c->id == 0 || !c->named_board || c->board != board) continue;
    if (c.get() == serving_) {
      c->board_updates.push_back(update);
      continue;
    }
    if (!made) {
      e.put<std::uint8_t>(static_cast<std::uint8_t>(Event::Board));
      link::put_board_update(e, update);
      made = true;
    }
    send_event(*c, e.finish());
  }
}

bool Server::alone_on_board(const Connection& c) const {
  for (const auto& other : conns_) {
    if (other.get() != &c && !other->events && other->id != 0 && other->named_board &&
        other->board == c.board) {
      return false;
    }
  }
  return true;
}

void Server::accept_one() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  conns_.push_back(std::move(c));
}

void Server::close_connection(std::size_t i) {
  Connection& c = *conns_[i];
  if (!c.events) {
    release(c);
    // Its lines go back, as when a program on a board exits or is killed;
    // the other programs on the board hear them released.
    if (c.named_board) {
      c.named_board = false;  // it hears nothing more
      board_of(c).release_program(c.id);
    }
    if (c.event_fd >= 0) {
      // The event connection goes with its program.
      ::shutdown(c.event_fd, SHUT_RDWR);
    }
  } else if (Connection* owner = by_id(c.id)) {
    if (owner->event_fd == c.fd) owner->event_fd = -1;
  }
  ::syscall(SYS_close, c.fd);
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
}

// The program's radios leave its board: a radio nobody else uses goes off
// the air (CE low, powered down) and waits to be reused.
void Server::release(Connection& c) {
  for (int r : c.radios) {
    ServerRadio& radio = radios_[static_cast<std::size_t>(r)];
    radio.users.erase(c.id);
    if (radio.users.empty()) {
      world_.take_off_air(r);
    } else {
      drive_ce(r);
    }
  }
  c.radios.clear();
}

// Programs that share a board drive one CE pin each through their own
// GPIO line; the chip sees it high while any of them drives it high.
void Server::drive_ce(int radio) {
  bool high = false;
  for (const auto& [id, level] : radios_[static_cast<std::size_t>(radio)].users) {
    (void)id;
    high = high || level;
  }
  world_.set_ce(radio, high);
}

bool Server::handle(Connection& c) {
  if (!receive_message(c.fd, body_)) return false;
  Reader r(body_.data(), body_.size());
  const auto op = static_cast<Op>(r.get<std::uint8_t>());
  if (c.id == 0) {
    if (op == Op::Events) {
      const auto id = r.get<std::uint64_t>();
      Connection* owner = by_id(id);
      if (r.bad() || owner == nullptr || owner->event_fd >= 0) return false;
      c.events = true;
      c.id = id;
      owner->event_fd = c.fd;
      return true;
    }
    if (op != Op::Hello) return false;
    const std::string air = r.get_string();
    std::string board = r.get_string();
    (void)r.get<std::int64_t>();  // the program's process id, for a reader of the code
    if (r.bad() || air != air_ || (!board.empty() && !valid_name(board))) return false;
    c.id = next_id_++;
    c.named_board = !board.empty();
    // A program without a board name has a board of its own; '#' is no
    // character of a valid name, so no other program can name it.
    if (board.empty()) {
      board = std::to_string(c.id);
      board.insert(board.begin(), '#');
    }
    c.board = std::move(board);
    c.cursor = ring_first_ + ring_.size();
  } else if (c.events) {
    return false;  // the event connection carries nothing from the program
  }
  serving_ = &c;
  // The request comes at the air's present: what fell due before it
  // happens first (the requesting program's IRQ changes come in its reply).
  catch_up();
  answer_.clear();
  answer(c, r, op, answer_);
  serving_ = nullptr;
  if (r.bad()) return false;
  reply_.clear();
  reply_.put<std::uint64_t>(world_.now());
  const auto& answer_bytes = answer_.finish();
  reply_.put_bytes(answer_bytes.data() + 4, answer_bytes.size() - 4);
  if (c.cursor < ring_first_) c.cursor = ring_first_;  // it missed the oldest
  const std::uint64_t end = ring_first_ + ring_.size();
  const std::uint64_t count = std::min<std::uint64_t>(end - c.cursor, kMaxPacketsPerReply);
  reply_.put<std::uint32_t>(static_cast<std::uint32_t>(count));
  for (std::uint64_t k = 0; k < count; ++k) {
    put_packet(reply_, ring_[static_cast<std::size_t>(c.cursor - ring_first_ + k)]);
  }
  c.cursor += count;
  reply_.put<std::uint8_t>(c.cursor < end ? 1 : 0);
  reply_.put<std::uint32_t>(static_cast<std::uint32_t>(c.irqs.size()));
  for (const Connection::IrqChange& change : c.irqs) {
    reply_.put<std::int32_t>(change.radio);
    reply_.put<std::uint8_t>(change.asserted ? 1 : 0);
    reply_.put<std::uint64_t>(change.at);
    reply_.put<std::uint64_t>(change.seq);
  }
  c.irqs.clear();
  const auto& bytes = reply_.finish();
  return send_all(c.fd, bytes.data(), bytes.size());
}

void Server::answer(Connection& c, Reader& r, Op op, Writer& out) {
  LocalWorld& w = world_;
  // A radio number the program does not have reaches no chip.
  const auto radio_of = [&]() {
    const auto radio = r.get<std::int32_t>();
    return owns(c, radio) ? radio : -1;
  };
  switch (op) {
    case Op::Hello:
      out.put<std::uint64_t>(c.id);
      break;
    case Op::ClearRadios:
      release(c);
      break;
    case Op::AddRadio: {
      const RadioSpec spec = get_spec(r);
      if (r.bad()) return;
      int found = -1;
      const auto same_kind = [&](const ServerRadio& s) {
        // A radio is reused only as the board it was made for.
        return s.spec.attached == spec.attached && s.spec.variant == spec.variant &&
               s.spec.wiring == spec.wiring;
      };
      // The board's radio on that spidev, else one nobody uses any more.
      for (std::size_t i = 0; i < radios_.size() && found < 0; ++i) {
        const ServerRadio& s = radios_[i];
        if (s.board == c.board && s.spec.spi_bus == spec.spi_bus && s.spec.spi_cs == spec.spi_cs &&
            same_kind(s) && !owns(c, static_cast<int>(i))) {
          found = static_cast<int>(i);
        }
      }
      for (std::size_t i = 0; i < radios_.size() && found < 0; ++i) {
        if (radios_[i].users.empty() && same_kind(radios_[i])) found = static_cast<int>(i);
      }
      if (found < 0) {
        found = w.add_radio(spec);
        radios_.resize(static_cast<std::size_t>(found) + 1);
      }
      ServerRadio& s = radios_[static_cast<std::size_t>(found)];
      if (s.users.empty()) {
        s.board = c.board;
        s.spec = spec;
      }
      s.users[c.id] = false;
      c.radios.push_back(found);
      out.put<std::int32_t>(found);
      break;
    }
    case Op::ResetState:
      // Only the radios no other program shares: a second program on the
      // board (a tool watching a line) leaves the first one's chip alone.
      for (int radio : c.radios) {
        if (radios_[static_cast<std::size_t>(radio)].users.size() == 1) world_.take_off_air(radio);
      }
      break;
    case Op::Now:
    case Op::Sync:
      break;
    case Op::Advance: {
      // The air's clock runs ahead by it from now on, for every program.
      const auto delta = r.get<std::uint64_t>();
      w.advance(delta);
      lead_ = delta > ~Nanos{0} - lead_ ? ~Nanos{0} : lead_ + delta;
      break;
    }
    case Op::Spi: {
      const int radio = radio_of();
      const auto speed = r.get<std::uint32_t>();
      const auto overhead = r.get<std::uint64_t>();
      const auto flags = r.get<std::uint8_t>();
      const auto len = r.get<std::uint64_t>();
      const std::uint8_t* tx = nullptr;
      if ((flags & 2) != 0) {
        std::size_t n = 0;
        tx = r.get_view(n);
        if (n != len) return r.fail();
      }
      if (r.bad() || len > kMaxMessage) return;
      std::vector<std::uint8_t> rx((flags & 1) != 0 ? len : 0);
      w.set_bus_overhead(overhead);
      w.spi_message(radio, tx, (flags & 1) != 0 ? rx.data() : nullptr, len, speed);
      if ((flags & 1) != 0) out.put_bytes(rx);
      break;
    }
    case Op::SetCe: {
      const int radio = radio_of();
      const bool high = r.get<std::uint8_t>() != 0;
      if (radio < 0) break;
      radios_[static_cast<std::size_t>(radio)].users[c.id] = high;
      drive_ce(radio);
      break;
    }
    case Op::RegBytes: {
      const int radio = radio_of();
      out.put_bytes(w.reg_bytes(radio, r.get<std::uint8_t>()));
      break;
    }
    case Op::SetReg: {
      const int radio = radio_of();
      const auto addr = r.get<std::uint8_t>();
      const auto bytes = r.get_bytes();
      if (!r.bad()) w.set_reg(radio, addr, bytes);
      break;
    }
    case Op::OverrideReg: {
      const int radio = radio_of();
      const auto addr = r.get<std::uint8_t>();
      const bool set = r.get<std::uint8_t>() != 0;
      auto bytes = r.get_bytes();
      if (r.bad()) return;
      w.override_reg(
          radio, addr,
          set ? std::optional<std::vector<std::uint8_t>>(std::move(bytes)) : std::nullopt);
      break;
    }
    case Op::RxFifo:
    case Op::TxFifo: {
      const int radio = radio_of();
      const auto entries = op == Op::TxFifo ? w.tx_fifo(radio) : w.rx_fifo(radio);
      out.put<std::uint32_t>(static_cast<std::uint32_t>(entries.size()));
      for (const FifoEntry& e : entries) put_fifo_entry(out, e);
      break;
    }
    case Op::PushRx:
    case Op::PushTx: {
      const int radio = radio_of();
      const FifoEntry e = get_fifo_entry(r);
      if (r.bad()) return;
      if (op == Op::PushTx)
        w.push_tx(radio, e);
      else
        w.push_rx(radio, e);
      break;
    }
    case Op::Ce:
      out.put<std::uint8_t>(w.ce(radio_of()) ? 1 : 0);
      break;
    case Op::Mode:
      out.put_string(w.mode(radio_of()));
      break;
    case Op::CarrierOn:
      out.put<std::uint8_t>(w.carrier_on(radio_of()) ? 1 : 0);
      break;
    case Op::IrqAsserted:
      out.put<std::uint8_t>(w.irq_asserted(radio_of()) ? 1 : 0);
      break;
    case Op::SetLoss: {
      const auto loss = r.get<double>();
      const auto corrupt = r.get<double>();
      const auto seed = r.get<std::uint64_t>();
      if (!r.bad()) w.set_loss(loss, corrupt, seed);
      break;
    }
    case Op::TransmitForeign: {
      const ForeignPacket p = get_foreign(r);
      if (!r.bad()) w.transmit_foreign(p);
      break;
    }
    case Op::ForeignCarrier: {
      const auto channel = r.get<std::int32_t>();
      const bool on = r.get<std::uint8_t>() != 0;
      if (!r.bad()) w.set_foreign_carrier(channel, on);
      break;
    }
    case Op::Events:
    default:
      // Not a request of a program: the connection is closed.
      if (!answer_board(c, r, op, out)) r.fail();
      break;
  }
}

bool Server::answer_board(Connection& c, Reader& r, Op op, Writer& out) {
  if (!c.named_board) return false;
  LocalBoard& board = board_of(c);
  c.board_updates.clear();
  const auto settings = [&r] {
    const auto n = r.get<std::uint32_t>();
    if (n > kMaxLines) r.fail();
    std::vector<LineSetting> lines(r.bad() ? 0 : n);
    for (LineSetting& s : lines) s = link::get_setting(r);
    return lines;
  };
  switch (op) {
    case Op::BoardState: {
      // Every line and device as the board has them now.
      for (const auto& [at, line] : board.lines()) {
        link::BoardUpdate u;
        u.seq = board_seq_;
        u.at = world_.now();
        u.chip = at.first;
        u.offset = at.second;
        u.change = line.held() ? LineChange::Requested : LineChange::Released;
        u.line = line;
        c.board_updates.push_back(std::move(u));
      }
      for (const auto& [device, spi] : board.spis()) {
        link::BoardUpdate u;
        u.kind = link::BoardUpdate::Kind::Spi;
        u.seq = board_seq_;
        u.device = device;
        u.spi = spi;
        c.board_updates.push_back(std::move(u));
      }
      break;
    }
    case Op::RequestLines: {
      const auto chip = r.get<std::int32_t>();
      const std::vector<LineSetting> lines = settings();
      const std::string consumer = r.get_string();
      if (r.bad()) return true;
      std::uint64_t holder = 0;
      const int err = board.request_for(c.id, chip, lines, consumer, holder);
      out.put<std::int32_t>(err);
      out.put<std::uint64_t>(holder);
      break;
    }
    case Op::ReconfigureLines: {
      const auto holder = r.get<std::uint64_t>();
      const std::vector<LineSetting> lines = settings();
      if (!r.bad() && board.holds(c.id, holder)) board.reconfigure(holder, lines);
      break;
    }
    case Op::ReleaseLines: {
      const auto holder = r.get<std::uint64_t>();
      if (!r.bad() && board.holds(c.id, holder)) board.release(holder);
      break;
    }
    case Op::SetSpi: {
      const std::string device = r.get_string();
      const SpiSettings spi = link::get_spi_settings(r);
      if (r.bad()) return true;
      board.set_spi(device, spi);
      link::BoardUpdate u;
      u.kind = link::BoardUpdate::Kind::Spi;
      u.device = device;
      u.spi = spi;
      board_changed(c.board, std::move(u));
      break;
    }
    case Op::OpenSpi:
    case Op::CloseSpi: {
      const std::string device = r.get_string();
      if (r.bad()) return true;
      if (op == Op::OpenSpi) {
        board.open_spi_for(c.id, device);
      } else {
        board.close_spi_for(c.id, device);
      }
      break;
    }
    case Op::ResetBoard: {
      const bool alone = alone_on_board(c);
      board.reset_for(c.id, alone);
      out.put<std::uint8_t>(alone ? 1 : 0);
      break;
    }
    default:
      return false;
  }
  out.put<std::uint32_t>(static_cast<std::uint32_t>(c.board_updates.size()));
  for (const link::BoardUpdate& u : c.board_updates) link::put_board_update(out, u);
  c.board_updates.clear();
  return true;
}

}  // namespace

void serve(const std::string& air) {
  // The server's standard streams are the launcher's /dev/null; nothing of
  // the program that carried the library runs.
  static Server server(air);
  server.run();
}

}  // namespace kavra::sim::server
