/*
 * Links a program to the server of an air: it opens the connections, sends requests one at a time
 * and passes incoming events to handlers. Client::connect makes two connections, the second tied
 * to the first by the id the server hands out. After that, begin() starts a request in a buffer
 * the client keeps, the caller adds its fields, and call() sends it and returns a Reader over the
 * reply buffer. start_events() reads the second connection on a detached thread, so the handlers
 * must be set before it.
 */
#include "sim/link/client.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kavra::sim::link {

namespace {

int connect_to(const std::string& air) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string name = socket_name(air);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name starts with a NUL, so it is copied by size; a string copy would stop at once. It must
  // fit sun_path: with a name of 64 characters and a ten-digit user id it takes 1+10+10+1+64 = 86
  // bytes.
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name is compared over its whole length, so the length counts the leading NUL but
  // no terminator or padding.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // close can overwrite errno, which the caller prints as the reason.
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
  // _Exit runs no atexit handlers or static destructors of the host program.
  std::_Exit(2);
}

// Sends a handshake request and reads the server's answer to it. A server
// that refuses the connection (another user's air, one beyond its bound,
// another protocol) says why; the program stops with that reason and exit
// code 2. The request may find the connection closed already when the
// refusal came first: the refusal is read all the same.
Handshake shake(int fd, const std::string& air, const std::vector<std::uint8_t>& request) {
  (void)send_all(fd, request.data(), request.size());
  std::vector<std::uint8_t> body;
  if (!receive_message(fd, body)) {
    std::fprintf(stderr,
                 "kavra-sim: the air server of the air '%s' closed the connection without an "
                 "answer (a server of another build of kavra?); end the programs on that air or "
                 "use another air name\n",
                 air.c_str());
    std::_Exit(2);
  }
  Reader r(body.data(), body.size());
  Handshake h = get_handshake(r);
  // A short answer reads as zeros and sets bad(), so both tests come before any other field is
  // used.
  if (r.bad() || h.magic != kProtocolMagic) {
    std::fprintf(stderr,
                 "kavra-sim: the air server of the air '%s' is of another build of kavra (its "
                 "answer is no protocol this simulator speaks); end the programs on that air or "
                 "use another air name\n",
                 air.c_str());
    std::_Exit(2);
  }
  if (h.refused) {
    std::fprintf(stderr, "kavra-sim: the air server of the air '%s' refused this program: %s\n",
                 air.c_str(), h.reason.c_str());
    std::_Exit(2);
  }
  return h;
}

}  // namespace

std::unique_ptr<Client> Client::connect(const std::string& air, const std::string& board,
                                        RunLocked run_locked) {
  std::unique_ptr<Client> client(new Client());
  client->air_ = air;
  client->named_board_ = !board.empty();
  client->run_locked_ = std::move(run_locked);
  client->fd_ = connect_to(air);
  if (client->fd_ < 0) no_server(air, errno);
  Writer& w = client->begin(Op::Hello);
  w.put<std::uint32_t>(kProtocolMagic);
  w.put<std::uint32_t>(kProtocolVersion);
  w.put_string(air);
  w.put_string(board);
  w.put<std::int64_t>(static_cast<std::int64_t>(::getpid()));
  const Handshake hello = shake(client->fd_, air, w.finish());
  client->id_ = hello.id;
  client->now_ = hello.now;
  const int events = connect_to(air);
  if (events < 0) return client;  // the program runs without events
  Writer e;
  e.put<std::uint8_t>(static_cast<std::uint8_t>(Op::Events));
  e.put<std::uint32_t>(kProtocolMagic);
  e.put<std::uint32_t>(kProtocolVersion);
  // The id from the first handshake tells the server whose events this connection carries, so
  // Hello has to be answered first.
  e.put<std::uint64_t>(client->id_);
  (void)shake(events, air, e.finish());
  client->events_fd_ = events;
  return client;
}

void Client::on_event(Event kind, EventHandler handler) {
  handlers_[static_cast<std::size_t>(kind)] = std::move(handler);
}

void Client::start_events() {
  // Without an event connection this does nothing, and requests still work.
  if (events_fd_ < 0) return;
  // The thread stays with the process; it ends when the server closes.
  std::thread([this, fd = events_fd_] {
    std::vector<std::uint8_t> body;
    while (receive_message(fd, body)) {
      Reader r(body.data(), body.size());
      const auto kind = r.get<std::uint8_t>();
      // Skips an event that is empty, of an unknown kind or without a handler; the next message is
      // read as usual.
      if (r.bad() || kind >= kEventKinds || !handlers_[kind]) continue;
      // The lambda holds r and kind by reference, so run_locked_ has to run it before returning.
      run_locked_([&] { handlers_[kind](r); });
    }
    ::syscall(SYS_close, fd);
  }).detach();
}

void Client::lost_server() const {
  std::fprintf(stderr, "kavra-sim: the air server of the air '%s' went away\n", air_.c_str());
  std::_Exit(2);
}

void Client::refused(const std::string& reason) const {
  std::fprintf(stderr, "kavra-sim: the air server of the air '%s' refused: %s\n", air_.c_str(),
               reason.c_str());
  std::_Exit(2);
}

// Drops whatever the buffer held, so a request must be completed and sent with call() before the
// next begin().
Writer& Client::begin(Op op) {
  request_.clear();
  request_.put<std::uint8_t>(static_cast<std::uint8_t>(op));
  return request_;
}

Reader Client::call() {
  const auto& bytes = request_.finish();
  if (!send_all(fd_, bytes.data(), bytes.size()) || !receive_message(fd_, reply_)) lost_server();
  Reader r(reply_.data(), reply_.size());
  now_ = r.get<std::uint64_t>();
  std::size_t n = 0;
  // The answer is a view into reply_, and r now stands at the tail. With a 5-byte answer, the
  // clock takes bytes 0 to 7, the length 8 to 11, the answer 12 to 16, and the tail starts at 17.
  const std::uint8_t* answer = r.get_view(n);
  // The packets that wait come with replies to Sync, read into a buffer of
  // their own: the first reply's answer is still to be read.
  while (tail_reader_ && tail_reader_(r)) {
    Writer sync;
    sync.put<std::uint8_t>(static_cast<std::uint8_t>(Op::Sync));
    const auto& request = sync.finish();
    if (!send_all(fd_, request.data(), request.size()) || !receive_message(fd_, extra_)) {
      lost_server();
    }
    r = Reader(extra_.data(), extra_.size());
    now_ = r.get<std::uint64_t>();
    std::size_t skipped = 0;
    // Steps over the answer of the Sync, so that the tail reader starts at the packets.
    r.get_view(skipped);
  }
  if (r.bad()) lost_server();
  // The returned Reader points into reply_, so it is valid only until the next call().
  return Reader(answer, n);
}

}  // namespace kavra::sim::link
