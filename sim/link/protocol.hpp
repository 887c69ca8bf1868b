// The air link: what a program's simulator and the air server say to each
// other over a Unix stream socket in the abstract namespace. Every message
// is a 32-bit length (of what follows) and then its fields in host byte
// order, written and read in the same order by Writer and Reader; both ends
// are the same library on the same machine.
//
// A connection starts with a handshake: Hello (a program) or Events (its
// second connection) carries kProtocolMagic and kProtocolVersion, and the
// server answers with a Handshake message of its own (below) that accepts
// or refuses the connection with a reason. A connection the server refuses
// before reading anything (another user's, one beyond the bound) gets that
// refusal at once, and its first request is never read.
//
// A request is its operation (one byte) and the operation's fields. A reply
// is the server's clock, the operation's answer, then the packets that left
// the air since the program's last reply (in order, at most kMaxPacketsPerReply;
// `more` says that others wait) and the IRQ changes of the program's radios
// that happened during the request. An event (on the program's second
// connection) is its kind (one byte) and its fields: something that
// happened to the program's radios or board during another program's
// request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/core/world.hpp"

namespace kavra::sim::link {

enum class Op : std::uint8_t {
  Hello = 1,    // magic, version, air, board, pid -> handshake (client id, clock)
  Events,       // magic, version, client id -> handshake: this connection
                // carries the client's events
  ClearRadios,  // the program's radios leave its board
  AddRadio,     // spec -> server index, or -1 and the reason it is refused
  ResetState,   // the program's radios back to reset state
  Now,
  Advance,      // delta
  Spi,          // radio, bus time, len, has tx, wants rx, tx -> rx
  SetCe,        // radio, level
  RegBytes,     // radio, addr -> bytes
  SetReg,       // radio, addr, bytes
  OverrideReg,  // radio, addr, set, bytes
  RxFifo,       // radio -> entries
  TxFifo,
  PushRx,  // radio, entry
  PushTx,
  Ce,           // radio -> bool
  Mode,         // radio -> string
  CarrierOn,    // radio -> bool
  IrqAsserted,  // radio -> bool
  SetLoss,      // loss, corrupt, seed
  TransmitForeign,
  ForeignCarrier,  // channel, on
  Sync,            // nothing: brings the packets that wait
  // The program's board, one it named (sim/link/remote_board.hpp). Each
  // answer ends with the board's changes the request made (updates).
  BoardState,        // -> updates: every line and device as the board has it
  RequestLines,      // chip, settings, consumer -> errno, holder, updates
  ReconfigureLines,  // holder, settings -> updates
  ReleaseLines,      // holder -> updates
  SetSpi,            // device, settings -> updates
  ResetBoard,        // -> whether the board was cleared, updates
  OpenSpi,           // device: one open file of it more -> updates
  CloseSpi,          // device: one less -> updates (its clock after the last close)
};

enum class Event : std::uint8_t {
  Irq,    // radio, asserted, at, seq: an IRQ change of one of the program's radios
  Board,  // an update of the program's board that another program made
};
inline constexpr std::size_t kEventKinds = 2;

// The first fields of a handshake, both ways: which protocol the end
// speaks. Raise the version with every change of a message's fields; a
// program of another build is then refused with a clear message instead of
// being misread.
inline constexpr std::uint32_t kProtocolMagic = 0x7276616b;  // "kavr"
inline constexpr std::uint32_t kProtocolVersion = 2;

// What one air takes: connections (two a program), and what one program
// may hold there. Beyond them a connection, a radio or a line request is
// refused.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMaxRadiosPerProgram = 256;
inline constexpr std::size_t kMaxLineRequestsPerProgram = 1024;

inline constexpr std::size_t kMaxPacketsPerReply = 64;
// What the server takes as one message at most (an SPI frame of 4096 bytes
// each way and its packets fit many times over).
inline constexpr std::uint32_t kMaxMessage = 1u << 24;

// Air and board names: 1 to 64 characters of A-Z a-z 0-9 . _ -.
inline bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
inline constexpr const char* kNameRule = "1 to 64 characters of A-Z a-z 0-9 . _ -";

// The socket's name in the abstract namespace (a leading NUL): nothing is
// left on disk, and the name goes away with the server.
std::string socket_name(std::string_view air);

class Writer {
 public:
  Writer() { bytes_.resize(4); }
  void clear() { bytes_.resize(4); }
  template <typename T>
  void put(T value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof value);
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }
  void put_bytes(const std::uint8_t* p, std::size_t n) {
    put(static_cast<std::uint32_t>(n));
    if (n != 0) bytes_.insert(bytes_.end(), p, p + n);
  }
  void put_bytes(const std::vector<std::uint8_t>& v) { put_bytes(v.data(), v.size()); }
  void put_string(std::string_view s) {
    put_bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // The finished message, its length in front.
  const std::vector<std::uint8_t>& finish() {
    const auto n = static_cast<std::uint32_t>(bytes_.size() - 4);
    std::memcpy(bytes_.data(), &n, 4);
    return bytes_;
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  template <typename T>
  T get() {
    T value{};
    if (static_cast<std::size_t>(end_ - p_) < sizeof value) {
      bad_ = true;
      p_ = end_;
      return value;
    }
    std::memcpy(&value, p_, sizeof value);
    p_ += sizeof value;
    return value;
  }
  // A view of n bytes that lasts as long as the message.
  const std::uint8_t* get_view(std::size_t& n) {
    n = get<std::uint32_t>();
    if (static_cast<std::size_t>(end_ - p_) < n) {
      bad_ = true;
      p_ = end_;
      n = 0;
      return nullptr;
    }
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  std::vector<std::uint8_t> get_bytes() {
    std::size_t n = 0;
    const std::uint8_t* at = get_view(n);
    return at != nullptr ? std::vector<std::uint8_t>(at, at + n) : std::vector<std::uint8_t>{};
  }
  std::string get_string() {
    std::size_t n = 0;
    const std::uint8_t* at = get_view(n);
    return at != nullptr ? std::string(reinterpret_cast<const char*>(at), n) : std::string();
  }
  bool bad() const { return bad_; }
  void fail() { bad_ = true; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool bad_ = false;
};

// The server's answer to Hello and Events: magic, version, then 0 and the
// client id and the air's clock, or 1 and the reason of the refusal.
struct Handshake {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  bool refused = false;
  std::uint64_t id = 0;
  Nanos now = 0;
  std::string reason;
};
void put_handshake(Writer& w, const Handshake& h);
Handshake get_handshake(Reader& r);

// One change of a shared board's state, numbered by the server: a line
// (requested, released, reconfigured: the line after it) or a device's
// settings. A program applies only a change newer than the one it has.
struct BoardUpdate {
  enum class Kind : std::uint8_t { Line, Spi };
  Kind kind = Kind::Line;
  std::uint64_t seq = 0;
  Nanos at = 0;
  int chip = 0;
  std::uint32_t offset = 0;
  LineChange change = LineChange::Requested;
  BoardLine line;
  std::string device;
  SpiSettings spi;
};

void put_board_update(Writer& w, const BoardUpdate& u);
BoardUpdate get_board_update(Reader& r);
void put_setting(Writer& w, const LineSetting& s);
LineSetting get_setting(Reader& r);
void put_spi_settings(Writer& w, const SpiSettings& s);
SpiSettings get_spi_settings(Reader& r);

void put_spec(Writer& w, const RadioSpec& spec);
RadioSpec get_spec(Reader& r);
void put_packet(Writer& w, const AirPacket& p);
AirPacket get_packet(Reader& r);
void put_fifo_entry(Writer& w, const FifoEntry& e);
FifoEntry get_fifo_entry(Reader& r);
void put_foreign(Writer& w, const ForeignPacket& p);
ForeignPacket get_foreign(Reader& r);

// Whole messages over a stream socket; EINTR is retried. False when the
// peer went away or the message is malformed.
bool send_all(int fd, const std::uint8_t* p, std::size_t n);
bool receive_message(int fd, std::vector<std::uint8_t>& body);

}  // namespace kavra::sim::link
