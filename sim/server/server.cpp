#include "sim/server/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <set>
#include <unordered_map>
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
using link::Handshake;
using link::kMaxConnections;
using link::kMaxLineRequestsPerProgram;
using link::kMaxMessage;
using link::kMaxPacketsPerReply;
using link::kMaxRadiosPerProgram;
using link::kProtocolMagic;
using link::kProtocolVersion;
using link::Op;
using link::put_fifo_entry;
using link::put_packet;
using link::Reader;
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
// How long a program's message may stay half sent, and a reply half
// delivered (the program does not read it), before the server drops the
// program: it serves every program without waiting for any one, and a
// program's whole message or reply takes microseconds.
constexpr Nanos kStallNs = 100 * 1000000;
// What the server reads from one connection at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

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
  std::uint64_t key = 0;  // its number in the server's table
  std::uint64_t id = 0;   // 0 until Hello (or Events)
  bool events = false;    // the program's event connection
  std::string board;
  std::uint64_t cursor = 0;          // the next packet it has not had
  std::vector<int> radios;           // server indices it uses
  Connection* event_conn = nullptr;  // its event connection
  // What came and is no whole message yet, and since when.
  std::vector<std::uint8_t> in;
  Nanos in_since = 0;
  // What is still to go out, from out_at on, and since when.
  std::vector<std::uint8_t> out;
  std::size_t out_at = 0;
  Nanos out_since = 0;
  bool writing = false;  // waits to write rather than to read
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
  void accept_all();
  // A connection refused before anything of it is read: the reason goes
  // to it and it is closed.
  void refuse(int fd, const std::string& reason);
  static void send_refusal(int fd, const std::string& reason);
  void readable(Connection& c);
  void writable(Connection& c);
  // Queues bytes on a connection and sends what the socket takes now;
  // false when the connection is broken.
  bool queue(Connection& c, const std::uint8_t* p, std::size_t n);
  void watch(Connection& c, bool writing);
  void drop_stalled();
  Nanos next_stall() const;
  // The whole messages that came, while no reply waits; false: close it.
  bool serve_buffered(Connection& c);
  bool handle(Connection& c, const std::uint8_t* body, std::size_t n);  // false: close it
  bool hello(Connection& c, Reader& r);
  bool events_hello(Connection& c, Reader& r);
  void close_connection(Connection& c);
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
    const auto it = programs_.find(id);
    return it != programs_.end() ? it->second : nullptr;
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
  int epoll_fd_ = -1;
  // A descriptor kept free, so that a connection beyond the process's
  // descriptors can still be accepted and refused.
  int spare_fd_ = -1;
  std::uint64_t next_key_ = 1;  // 0 is the listening socket
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  // The programs (their first connection), by id.
  std::unordered_map<std::uint64_t, Connection*> programs_;
  // Connections with half a message in or half a reply out.
  std::set<Connection*> pending_;
  std::size_t max_connections_ = kMaxConnections;
  std::vector<ServerRadio> radios_;  // by world index
  std::deque<AirPacket> ring_;
  std::uint64_t ring_first_ = 0;  // sequence number of ring_.front()
  std::uint64_t next_id_ = 1;
  Connection* serving_ = nullptr;
  Nanos lead_ = 0;
  Writer reply_;
  Writer answer_;
  std::vector<std::uint8_t> chunk_;
};

void Server::run() {
  // As many descriptors as the process may have: every connection is one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < max_connections_ + 16) {
    max_connections_ = files.rlim_cur > 32 ? static_cast<std::size_t>(files.rlim_cur) - 16 : 16;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) std::_Exit(1);
  epoll_event listening{};
  listening.events = EPOLLIN;
  listening.data.u64 = 0;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listening) < 0) std::_Exit(1);
  spare_fd_ = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
  chunk_.resize(kReadChunk);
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
      } else if (c->event_conn != nullptr) {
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
  std::vector<epoll_event> events(256);
  for (;;) {
    const bool programs = !programs_.empty();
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
    // program's event connection). It ends too when a connection stalls.
    const long long to_event = until_next_event();
    if (to_event >= 0 && (timeout_ns < 0 || to_event < timeout_ns)) timeout_ns = to_event;
    const Nanos stall = next_stall();
    if (stall != World::kNoEvent) {
      const Nanos now = monotonic_ns();
      const auto to_stall = static_cast<long long>(stall > now ? stall - now : 0);
      if (timeout_ns < 0 || to_stall < timeout_ns) timeout_ns = to_stall;
    }
    // The wait in nanoseconds: ppoll on the epoll descriptor, whose events
    // are then collected at once.
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    limit.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    pollfd ready_fd{epoll_fd_, POLLIN, 0};
    const int n = ::ppoll(&ready_fd, 1, timeout_ns < 0 ? nullptr : &limit, nullptr);
    if (n < 0 && errno != EINTR) std::_Exit(1);
    if (n <= 0) {
      catch_up();
      drop_stalled();
      continue;
    }
    const auto got =
        static_cast<int>(::syscall(SYS_epoll_pwait, epoll_fd_, events.data(),
                                   static_cast<int>(events.size()), 0, nullptr, std::size_t{8}));
    for (int k = 0; k < got; ++k) {
      const epoll_event& e = events[static_cast<std::size_t>(k)];
      if (e.data.u64 == 0) {
        accept_all();
        continue;
      }
      // A connection an earlier event of this round closed is gone.
      const auto it = conns_.find(e.data.u64);
      if (it == conns_.end()) continue;
      Connection& c = *it->second;
      if (c.writing && (e.events & (EPOLLHUP | EPOLLERR)) != 0) {
        close_connection(c);  // nobody reads the reply
      } else if ((e.events & EPOLLOUT) != 0 && c.writing) {
        writable(c);
      } else if ((e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        readable(c);
      }
    }
    drop_stalled();
  }
}

void Server::send_refusal(int fd, const std::string& reason) {
  Handshake h;
  h.magic = kProtocolMagic;
  h.version = kProtocolVersion;
  h.refused = true;
  h.reason = reason;
  Writer w;
  link::put_handshake(w, h);
  const auto& bytes = w.finish();
  // A fresh connection's buffer takes it whole; a peer that cannot take it
  // is closed all the same.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Server::refuse(int fd, const std::string& reason) {
  send_refusal(fd, reason);
  ::syscall(SYS_close, fd);
}

void Server::accept_all() {
  // A few at a time, so that a crowd of connections does not hold up the
  // programs' requests; the rest wait in the listening queue.
  for (int turn = 0; turn < 64; ++turn) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
      // No descriptor left: the spare one makes room to refuse it.
      ::syscall(SYS_close, spare_fd_);
      fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        refuse(fd, "the air server has no descriptor left for another connection");
      }
      spare_fd_ =
          static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
      continue;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Who connected comes first, before anything the peer sent is read:
    // the socket has no file permissions, so this is the air's only door.
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) < 0 ||
        peer_len != sizeof peer) {
      refuse(fd, "the air server cannot tell who connected");
      continue;
    }
    const uid_t owner = ::geteuid();
    if (peer.uid != owner) {
      refuse(fd, "the air '" + air_ + "' is uid " + std::to_string(owner) +
                     "'s and this program runs as uid " + std::to_string(peer.uid) +
                     "; only the user who started an air may join it");
      continue;
    }
    if (conns_.size() >= max_connections_) {
      refuse(fd, "the air '" + air_ + "' has " + std::to_string(conns_.size()) +
                     " connections, the most it takes (two a program)");
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->key = next_key_++;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = c->key;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e) < 0) {
      ::syscall(SYS_close, fd);
      continue;
    }
    conns_.emplace(c->key, std::move(c));
  }
}

void Server::watch(Connection& c, bool writing) {
  if (c.writing == writing) return;
  c.writing = writing;
  epoll_event e{};
  // While a reply waits to go out nothing more of the program is read:
  // one request at a time.
  e.events = writing ? EPOLLOUT : EPOLLIN;
  e.data.u64 = c.key;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &e);
}

bool Server::queue(Connection& c, const std::uint8_t* p, std::size_t n) {
  if (c.out_at == c.out.size()) {
    ssize_t k = 0;
    do {
      k = ::send(c.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto sent = static_cast<std::size_t>(k < 0 ? 0 : k);
    if (sent == n) return true;
    c.out.assign(p + sent, p + n);
    c.out_at = 0;
    c.out_since = monotonic_ns();
    if (!c.events) pending_.insert(&c);
    watch(c, true);
    return true;
  }
  c.out.insert(c.out.end(), p, p + n);
  return true;
}

void Server::writable(Connection& c) {
  while (c.out_at < c.out.size()) {
    const ssize_t k =
        ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (k <= 0) return close_connection(c);
    c.out_at += static_cast<std::size_t>(k);
  }
  c.out.clear();
  c.out_at = 0;
  c.out_since = 0;
  if (c.in_since == 0) pending_.erase(&c);
  watch(c, false);
  // Requests that came while the reply went out.
  readable(c);
}

void Server::readable(Connection& c) {
  bool open = serve_buffered(c);
  // A few chunks at a time: a program that writes without pause does not
  // keep the others waiting.
  for (int turn = 0; turn < 16 && open && !c.writing; ++turn) {
    ssize_t k = 0;
    do {
      k = ::recv(c.fd, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    } while (k < 0 && errno == EINTR);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (k <= 0) {
      open = false;
      break;
    }
    if (c.in.empty()) c.in_since = monotonic_ns();
    c.in.insert(c.in.end(), chunk_.data(), chunk_.data() + k);
    open = serve_buffered(c);
    if (static_cast<std::size_t>(k) < chunk_.size()) break;  // nothing more now
  }
  if (!open) return close_connection(c);
  if (c.in.empty()) {
    c.in_since = 0;
    if (c.out_since == 0) pending_.erase(&c);
  } else {
    pending_.insert(&c);
  }
}

bool Server::serve_buffered(Connection& c) {
  // Each whole message, one at a time: a reply that cannot go out at once
  // holds the next request back. Handling a request closes no connection
  // but the event connections of others.
  std::size_t at = 0;
  bool open = true;
  while (!c.writing && c.in.size() - at >= 4) {
    std::uint32_t n = 0;
    std::memcpy(&n, c.in.data() + at, sizeof n);
    if (n > kMaxMessage) return false;
    if (c.in.size() - at - 4 < n) break;
    if (!handle(c, c.in.data() + at + 4, n)) return false;
    at += 4 + n;
  }
  if (at != 0) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    // What is left is the start of the next message, from now.
    c.in_since = c.in.empty() ? 0 : monotonic_ns();
  }
  return open;
}

Nanos Server::next_stall() const {
  Nanos first = World::kNoEvent;
  for (const Connection* c : pending_) {
    for (const Nanos since : {c->in_since, c->out_since}) {
      if (since != 0 && since + kStallNs < first) first = since + kStallNs;
    }
  }
  return first;
}

// A program silent in the middle of its message, or one that does not read
// its reply, holds nobody else up: after the deadline it is dropped, as if
// it had exited (its radios go off the air, its lines back to the board).
void Server::drop_stalled() {
  if (pending_.empty()) return;
  const Nanos now = monotonic_ns();
  std::vector<Connection*> stalled;
  for (Connection* c : pending_) {
    const bool in_late = c->in_since != 0 && now - c->in_since >= kStallNs;
    const bool out_late = c->out_since != 0 && now - c->out_since >= kStallNs;
    if (in_late || out_late) stalled.push_back(c);
  }
  for (Connection* c : stalled) close_connection(*c);
}

void Server::send_event(Connection& c, const std::vector<std::uint8_t>& bytes) {
  Connection* e = c.event_conn;
  if (e == nullptr) return;
  // A program that does not keep up with its events (a part of the last
  // one still waits to go out) misses this one rather than stopping the
  // air; the part that waits goes out whole, so that the stream stays in
  // step.
  if (e->out_at != e->out.size()) return;
  if (!queue(*e, bytes.data(), bytes.size())) close_connection(*e);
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
  for (const auto& [id, c] : programs_) {
    (void)id;
    if (!c->named_board || c->board != board) continue;
    if (c == serving_) {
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
  for (const auto& [id, other] : programs_) {
    (void)id;
    if (other != &c && other->named_board && other->board == c.board) return false;
  }
  return true;
}

void Server::close_connection(Connection& c) {
  if (!c.events) {
    if (c.id != 0) {
      programs_.erase(c.id);
      release(c);
      // Its lines go back, as when a program on a board exits or is killed;
      // the other programs on the board hear them released.
      if (c.named_board) {
        c.named_board = false;  // it hears nothing more
        board_of(c).release_program(c.id);
      }
    }
    if (c.event_conn != nullptr) {
      // The event connection goes with its program.
      c.event_conn->id = 0;
      close_connection(*c.event_conn);
      c.event_conn = nullptr;
    }
  } else if (Connection* owner = by_id(c.id)) {
    if (owner->event_conn == &c) owner->event_conn = nullptr;
  }
  pending_.erase(&c);
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::syscall(SYS_close, c.fd);
  conns_.erase(c.key);  // c is gone from here on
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

// The first request of a program: the protocol it speaks, its air and its
// board. A program of another build, or one that comes beyond the bound,
// is refused with the reason.
bool Server::hello(Connection& c, Reader& r) {
  const auto magic = r.get<std::uint32_t>();
  const auto version = r.get<std::uint32_t>();
  if (r.bad() || magic != kProtocolMagic || version != kProtocolVersion) {
    send_refusal(c.fd, "this air's server speaks protocol version " +
                           std::to_string(kProtocolVersion) +
                           (magic == kProtocolMagic
                                ? " and the program's simulator version " + std::to_string(version)
                                : " and the program's simulator another one") +
                           " (another build of kavra); end the programs on the air '" + air_ +
                           "' or use another air name");
    return false;
  }
  const std::string air = r.get_string();
  std::string board = r.get_string();
  (void)r.get<std::int64_t>();  // the program's process id, for a reader of the code
  if (r.bad() || air != air_ || (!board.empty() && !valid_name(board))) return false;
  // Room for its event connection too.
  if (conns_.size() + 1 > max_connections_) {
    send_refusal(c.fd, "the air '" + air_ + "' has " + std::to_string(conns_.size()) +
                           " connections, the most it takes (two a program)");
    return false;
  }
  c.id = next_id_++;
  programs_[c.id] = &c;
  c.named_board = !board.empty();
  // A program without a board name has a board of its own; '#' is no
  // character of a valid name, so no other program can name it.
  if (board.empty()) {
    board = std::to_string(c.id);
    board.insert(board.begin(), '#');
  }
  c.board = std::move(board);
  c.cursor = ring_first_ + ring_.size();
  catch_up();
  Handshake h;
  h.magic = kProtocolMagic;
  h.version = kProtocolVersion;
  h.id = c.id;
  h.now = world_.now();
  Writer w;
  link::put_handshake(w, h);
  const auto& bytes = w.finish();
  return queue(c, bytes.data(), bytes.size());
}

// A program's second connection, which carries its events.
bool Server::events_hello(Connection& c, Reader& r) {
  const auto magic = r.get<std::uint32_t>();
  const auto version = r.get<std::uint32_t>();
  const auto id = r.get<std::uint64_t>();
  if (r.bad() || magic != kProtocolMagic || version != kProtocolVersion) return false;
  Connection* owner = by_id(id);
  if (owner == nullptr || owner->event_conn != nullptr) return false;
  c.events = true;
  c.id = id;
  owner->event_conn = &c;
  Handshake h;
  h.magic = kProtocolMagic;
  h.version = kProtocolVersion;
  h.id = id;
  h.now = world_.now();
  Writer w;
  link::put_handshake(w, h);
  const auto& bytes = w.finish();
  return queue(c, bytes.data(), bytes.size());
}

bool Server::handle(Connection& c, const std::uint8_t* body, std::size_t n) {
  Reader r(body, n);
  const auto op = static_cast<Op>(r.get<std::uint8_t>());
  if (c.id == 0) {
    if (op == Op::Events) return events_hello(c, r);
    if (op != Op::Hello) return false;
    return hello(c, r);
  }
  if (c.events) return false;  // the event connection carries nothing from the program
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
  return queue(c, bytes.data(), bytes.size());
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
      if (c.radios.size() >= kMaxRadiosPerProgram) {
        out.put<std::int32_t>(-1);
        out.put_string("a program has at most " + std::to_string(kMaxRadiosPerProgram) +
                       " radios on an air");
        break;
      }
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
      // As a process out of descriptors: each request is one.
      const int err = board.requests_of(c.id) >= kMaxLineRequestsPerProgram
                          ? EMFILE
                          : board.request_for(c.id, chip, lines, consumer, holder);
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
