#include "sim/link/client.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/simulator.hpp"

namespace kavra::sim::link {

Client* g_client = nullptr;

namespace {

// The air's name, for the message when its server goes away. A function's
// static: the preload's constructor starts the client before this file's
// globals are made, and a global string would be reset after it was set.
std::string& air_name() {
  static std::string name;
  return name;
}

int connect_to(const std::string& air) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string name = socket_name(air);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int err = errno;
    ::syscall(SYS_close, fd);
    errno = err;
    return -1;
  }
  return fd;
}

[[noreturn]] void no_server(const std::string& air, int err) {
  std::fprintf(stderr,
               "kavra-sim: no air server answers for the air '%s' (%s); start programs with "
               "`kavra-sim --air %s`\n",
               air.c_str(), std::strerror(err), air.c_str());
  std::_Exit(2);
}

// The second connection: IRQ changes of the program's radios that happen
// while another program is being served reach the program here, even while
// it waits in poll() without calling the server. A small thread of the
// preload reads them, as no event loop of the program can.
void event_thread(int fd) {
  std::vector<std::uint8_t> body;
  while (receive_message(fd, body)) {
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    if (g_client == nullptr) continue;
    Reader r(body.data(), body.size());
    g_client->deliver_event(r);
  }
  ::syscall(SYS_close, fd);
}

}  // namespace

void Client::start(const std::string& air, const std::string& board) {
  air_name() = air;
  auto* client = new Client();
  client->fd_ = connect_to(air);
  if (client->fd_ < 0) no_server(air, errno);
  Writer& w = client->begin(Op::Hello);
  w.put_string(air);
  w.put_string(board);
  w.put<std::int64_t>(static_cast<std::int64_t>(::getpid()));
  Reader r = client->call();
  client->id_ = r.get<std::uint64_t>();
  g_client = client;
  const int events = connect_to(air);
  if (events >= 0) {
    Writer e;
    e.put<std::uint8_t>(static_cast<std::uint8_t>(Op::Events));
    e.put<std::uint64_t>(client->id_);
    const auto& bytes = e.finish();
    if (send_all(events, bytes.data(), bytes.size())) {
      // The thread stays with the process; it ends when the server closes.
      std::thread(event_thread, events).detach();
    } else {
      ::syscall(SYS_close, events);
    }
  }
}

void Client::lost_server() {
  std::fprintf(stderr, "kavra-sim: the air server of the air '%s' went away\n", air_name().c_str());
  std::_Exit(2);
}

Writer& Client::begin(Op op) {
  request_.clear();
  request_.put<std::uint8_t>(static_cast<std::uint8_t>(op));
  return request_;
}

Reader Client::call() {
  // The exchange and the packets it brings are the simulator's own work
  // (now() among the calls that must not count as the program's).
  AllocationPause pause;
  const auto& bytes = request_.finish();
  if (!send_all(fd_, bytes.data(), bytes.size()) || !receive_message(fd_, reply_)) lost_server();
  Reader r(reply_.data(), reply_.size());
  now_ = r.get<std::uint64_t>();
  std::size_t n = 0;
  const std::uint8_t* answer = r.get_view(n);
  take_tail(r);
  return Reader(answer, n);
}

void Client::take_tail(Reader& r) {
  bool more = false;
  do {
    const auto packets = r.get<std::uint32_t>();
    for (std::uint32_t i = 0; i < packets && !r.bad(); ++i) {
      AirPacket p = get_packet(r);
      p.source = p.source >= 0 ? local_index(p.source) : p.source;
      if (capture_limit_ == 0) {
        if (packet_listener_) packet_listener_(p);
        continue;
      }
      if (capture_.size() >= capture_limit_) capture_.pop_front();
      capture_.push_back(std::move(p));
      if (packet_listener_) packet_listener_(capture_.back());
    }
    more = r.get<std::uint8_t>() != 0;
    const auto irqs = r.get<std::uint32_t>();
    for (std::uint32_t i = 0; i < irqs && !r.bad(); ++i) {
      const auto radio = r.get<std::int32_t>();
      const bool asserted = r.get<std::uint8_t>() != 0;
      const auto at = r.get<std::uint64_t>();
      const auto seq = r.get<std::uint64_t>();
      if (!r.bad()) irq_change(radio, asserted, at, seq);
    }
    if (r.bad()) lost_server();
    if (more) {
      // The packets that wait come with replies to Sync, read into a buffer
      // of their own: the first reply's answer is still to be read.
      static thread_local std::vector<std::uint8_t> extra;
      Writer sync;
      sync.put<std::uint8_t>(static_cast<std::uint8_t>(Op::Sync));
      const auto& bytes = sync.finish();
      if (!send_all(fd_, bytes.data(), bytes.size()) || !receive_message(fd_, extra)) {
        lost_server();
      }
      r = Reader(extra.data(), extra.size());
      now_ = r.get<std::uint64_t>();
      std::size_t n = 0;
      r.get_view(n);
    }
  } while (more);
}

void Client::irq_change(int server_radio, bool asserted, Nanos at, std::uint64_t seq) {
  const int radio = local_index(server_radio);
  if (radio < 0) return;
  // A change older than one applied already came late on the other
  // connection: the newer one holds.
  if (irq_seen_.size() <= static_cast<std::size_t>(radio)) irq_seen_.resize(radio + 1, 0);
  if (seq <= irq_seen_[static_cast<std::size_t>(radio)]) return;
  irq_seen_[static_cast<std::size_t>(radio)] = seq;
  if (irq_listener_) irq_listener_(radio, asserted, at);
}

void Client::deliver_event(Reader& r) {
  const auto radio = r.get<std::int32_t>();
  const bool asserted = r.get<std::uint8_t>() != 0;
  const auto at = r.get<std::uint64_t>();
  const auto seq = r.get<std::uint64_t>();
  if (!r.bad()) irq_change(radio, asserted, at, seq);
}

int Client::server_index(int radio) const {
  return radio >= 0 && radio < static_cast<int>(radios_.size())
             ? radios_[static_cast<std::size_t>(radio)]
             : -1;
}

int Client::local_index(int server_radio) const {
  for (std::size_t i = 0; i < radios_.size(); ++i) {
    if (radios_[i] == server_radio) return static_cast<int>(i);
  }
  return -1;
}

const RadioSpec& Client::spec(int radio) const {
  static const RadioSpec none{};
  return radio >= 0 && radio < static_cast<int>(specs_.size())
             ? specs_[static_cast<std::size_t>(radio)]
             : none;
}

void Client::clear_radios() {
  begin(Op::ClearRadios);
  call();
  radios_.clear();
  specs_.clear();
  capture_.clear();
}

int Client::add_radio(const RadioSpec& spec) {
  put_spec(begin(Op::AddRadio), spec);
  Reader r = call();
  radios_.push_back(r.get<std::int32_t>());
  specs_.push_back(spec);
  return static_cast<int>(radios_.size()) - 1;
}

void Client::reset_state() {
  begin(Op::ResetState);
  call();
  capture_.clear();
}

Nanos Client::now() {
  begin(Op::Now);
  call();
  return now_;
}

void Client::advance(Nanos delta) {
  begin(Op::Advance).put<std::uint64_t>(delta);
  call();
}

void Client::spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                         std::uint32_t speed_hz) {
  Writer& w = begin(Op::Spi);
  w.put<std::int32_t>(server_index(radio));
  // The server's world times the message as the local one would: its
  // length at the clock plus this program's fixed cost of a message.
  w.put<std::uint32_t>(speed_hz);
  w.put<std::uint64_t>(bus_overhead_);
  w.put<std::uint8_t>(static_cast<std::uint8_t>((rx != nullptr ? 1 : 0) | (tx != nullptr ? 2 : 0)));
  w.put<std::uint64_t>(len);
  if (tx != nullptr) w.put_bytes(tx, len);
  Reader r = call();
  if (rx == nullptr) return;
  std::size_t n = 0;
  const std::uint8_t* got = r.get_view(n);
  if (got != nullptr && n == len) std::memcpy(rx, got, len);
}

void Client::set_ce(int radio, bool high) {
  Writer& w = begin(Op::SetCe);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(high ? 1 : 0);
  call();
}

std::vector<std::uint8_t> Client::reg_bytes(int radio, std::uint8_t addr) {
  Writer& w = begin(Op::RegBytes);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(addr);
  Reader r = call();
  return r.get_bytes();
}

void Client::set_reg(int radio, std::uint8_t addr, const std::vector<std::uint8_t>& bytes) {
  Writer& w = begin(Op::SetReg);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(addr);
  w.put_bytes(bytes);
  call();
}

void Client::override_reg(int radio, std::uint8_t addr,
                          const std::optional<std::vector<std::uint8_t>>& bytes) {
  Writer& w = begin(Op::OverrideReg);
  w.put<std::int32_t>(server_index(radio));
  w.put<std::uint8_t>(addr);
  w.put<std::uint8_t>(bytes ? 1 : 0);
  w.put_bytes(bytes ? *bytes : std::vector<std::uint8_t>{});
  call();
}

std::vector<FifoEntry> Client::fifo(int radio, bool transmit_side) {
  begin(transmit_side ? Op::TxFifo : Op::RxFifo).put<std::int32_t>(server_index(radio));
  Reader r = call();
  std::vector<FifoEntry> out(r.get<std::uint32_t>());
  for (FifoEntry& e : out) e = get_fifo_entry(r);
  return out;
}

void Client::push(int radio, const FifoEntry& entry, bool transmit_side) {
  Writer& w = begin(transmit_side ? Op::PushTx : Op::PushRx);
  w.put<std::int32_t>(server_index(radio));
  put_fifo_entry(w, entry);
  call();
}

bool Client::flag(Op op, int radio) {
  begin(op).put<std::int32_t>(server_index(radio));
  Reader r = call();
  return r.get<std::uint8_t>() != 0;
}

const char* Client::mode(int radio) {
  begin(Op::Mode).put<std::int32_t>(server_index(radio));
  Reader r = call();
  // The world's mode names are a handful of literals; each is kept once.
  static std::set<std::string> names;
  return names.insert(r.get_string()).first->c_str();
}

void Client::set_irq_listener(std::function<void(int, bool, Nanos)> listener) {
  irq_listener_ = std::move(listener);
}

void Client::set_loss(double loss, double corrupt, std::uint64_t seed) {
  Writer& w = begin(Op::SetLoss);
  w.put<double>(loss);
  w.put<double>(corrupt);
  w.put<std::uint64_t>(seed);
  call();
}

void Client::transmit_foreign(const ForeignPacket& packet) {
  put_foreign(begin(Op::TransmitForeign), packet);
  call();
}

void Client::set_foreign_carrier(int channel, bool on) {
  Writer& w = begin(Op::ForeignCarrier);
  w.put<std::int32_t>(channel);
  w.put<std::uint8_t>(on ? 1 : 0);
  call();
}

std::vector<AirPacket> Client::capture() {
  begin(Op::Sync);
  call();
  return {capture_.begin(), capture_.end()};
}

void Client::set_capture_limit(std::size_t packets) {
  capture_limit_ = packets;
  while (capture_.size() > capture_limit_) capture_.pop_front();
}

}  // namespace kavra::sim::link
