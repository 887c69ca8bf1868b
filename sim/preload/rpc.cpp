// The control entry point: JSON requests from the control add-on, answered
// with JSON. Byte sequences travel as lowercase hex strings.
//
//   request:  { "op": "<name>", ...arguments }
//   answer:   { "ok": true, "result": ... } or { "ok": false, "error": "..." }
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/simulator.hpp"

namespace kavra::sim {

namespace {

constexpr std::uint8_t kRegRxAddrP0 = 0x0A;
constexpr std::uint8_t kRegRxAddrP1 = 0x0B;
constexpr std::uint8_t kRegTxAddr = 0x10;
constexpr int kHighestRegister = 0x1F;
constexpr int kMaxPayload = 32;
constexpr int kPipes = 6;
constexpr int kHighestChannel = 127;

// These three registers can hold several bytes, so reg answers them as a hex string instead of a
// number, and reg_value accepts up to five bytes for them where other registers take one.
bool is_address_register(int addr) {
  return addr == kRegRxAddrP0 || addr == kRegRxAddrP1 || addr == kRegTxAddr;
}

struct ErrnoName {
  int value;
  const char* name;
};

constexpr ErrnoName kErrnoNames[] = {
    {EPERM, "EPERM"},       {ENOENT, "ENOENT"}, {EIO, "EIO"},       {EBADF, "EBADF"},
    {EACCES, "EACCES"},     {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"}, {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},   {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"}, {ENOTTY, "ENOTTY"},
    {EMSGSIZE, "EMSGSIZE"},
};

// An error missing from the table comes back as "UNKNOWN". write_entry also writes the number
// under "errno", so the answer still identifies it.
const char* errno_name(int err) {
  for (const ErrnoName& e : kErrnoNames) {
    if (e.value == err) return e.name;
  }
  return "UNKNOWN";
}

// The cases are Linux clock ids written as numbers. An id that is not listed becomes "OTHER" and
// does not fail the whole log answer.
const char* clock_name(int clock) {
  switch (clock) {
    case 0:
      return "CLOCK_REALTIME";
    case 1:
      return "CLOCK_MONOTONIC";
    case 7:
      return "CLOCK_BOOTTIME";
    case 11:
      return "CLOCK_TAI";
    default:
      return "OTHER";
  }
}

constexpr const char* kGpioRequestNames[] = {"CHIPINFO", "LINEINFO", "LINEHANDLE", "SETCONFIG"};
constexpr const char* kDescriptorKinds[] = {"none", "gpiochip", "linehandle", "spidev"};

// Small appender for the streamed answers (the log can be long).
class Out {
 public:
  // Keeps a reference to the string and appends to it, so the string must outlive this object.
  // Text already in it stays in front.
  explicit Out(std::string& s) : s_(s) {}
  // Writes the separator for the pair as a whole, then raises first_ again so that the value's own
  // comma() call adds nothing. After {"kind":"gpio", key("offsets") appends ,"offsets": and the
  // following open('[') appends just the bracket.
  void key(const char* k) {
    comma();
    append_json_string(s_, k);
    s_ += ':';
    first_ = true;  // the value follows without a comma
  }
  // One flag is enough for any depth of nesting. Opening a container makes its first item
  // comma-free, and close() marks the container itself as an item of its parent, so the next
  // sibling gets a comma. Two objects in an array come out as [{...},{...}].
  void open(char c) {
    comma();
    s_ += c;
    first_ = true;
  }
  void close(char c) {
    s_ += c;
    first_ = false;
  }
  void str(const char* k, std::string_view v) {
    key(k);
    append_json_string(s_, v);
    first_ = false;
  }
  void num(const char* k, std::int64_t v) {
    key(k);
    append_json_int(s_, v);
    first_ = false;
  }
  void unum(const char* k, std::uint64_t v) {
    key(k);
    append_json_uint(s_, v);
    first_ = false;
  }
  void boolean(const char* k, bool v) {
    key(k);
    s_ += v ? "true" : "false";
    first_ = false;
  }
  void null(const char* k) {
    key(k);
    s_ += "null";
    first_ = false;
  }
  void hex(const char* k, const std::uint8_t* b, std::size_t n) {
    key(k);
    s_ += '"';
    append_hex(s_, b, n);
    s_ += '"';
    first_ = false;
  }
  // The text goes in unescaped, so the caller must pass one complete JSON value.
  void raw(std::string_view json) {
    comma();
    s_ += json;
    first_ = false;
  }

 private:
  void comma() {
    if (!first_) s_ += ',';
    first_ = false;
  }
  std::string& s_;
  // True while the next item needs no comma before it: at the start, after an opening bracket and
  // after a key.
  bool first_ = true;
};

// The pointer borrows the string's storage and is valid until the string changes or is destroyed.
const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

void write_entry(Out& o, const LogEntry& e, const Simulator& sim) {
  o.open('{');
  o.unum("t", e.t);
  // Entries store a device's position, not its name. The positions fit the present list because
  // apply_topology clears the log whenever it rebuilds the devices. A position outside the list
  // gives an empty name.
  auto device_name = [&](int index) -> std::string {
    return index >= 0 && static_cast<std::size_t>(index) < sim.spis().size()
               ? sim.spis()[static_cast<std::size_t>(index)].name
               : std::string();
  };
  switch (e.kind) {
    case LogKind::Spi: {
      o.str("kind", "spi");
      o.str("device", device_name(e.device));
      // A successful transfer stores the sent bytes followed by equally many received ones; a
      // failed one has sent bytes alone. Ten bytes with ok set split into tx 0 to 4 and rx 5 to 9,
      // while five bytes of a failed transfer are all tx, and rx is an empty string.
      std::size_t half = e.ok ? e.bytes.size() / 2 : e.bytes.size();
      o.hex("tx", bytes_of(e.bytes), half);
      o.hex("rx", bytes_of(e.bytes) + half, e.ok ? half : 0);
      break;
    }
    case LogKind::SpiConfig:
      o.str("kind", "spi-config");
      o.str("device", device_name(e.device));
      o.str("request", kSpiRequestNames[e.request]);
      o.unum("value", e.value);
      break;
    case LogKind::Ce:
      o.str("kind", "ce");
      o.num("chip", e.chip);
      o.num("line", e.line);
      o.unum("value", e.value);
      o.num("level", e.level);
      // A negative ce means the entry has no CE state to show. Both keys are still written, as
      // null, so a reader finds the same fields in either case.
      if (e.ce >= 0) {
        o.num("ce", e.ce);
        o.str("radio", sim.world_radio_name(e.radio));
      } else {
        o.null("ce");
        o.null("radio");
      }
      break;
    case LogKind::Sleep:
      o.str("kind", "sleep");
      o.unum("ns", e.ns);
      // The value 1 is what Simulator::sleep records for a nanosleep call; it records 0 for the
      // other one.
      o.str("call", e.request == 1 ? "nanosleep" : "clock_nanosleep");
      o.str("clock", clock_name(static_cast<int>(e.value)));
      break;
    case LogKind::Gpio:
      o.str("kind", "gpio");
      o.num("chip", e.chip);
      o.str("request", kGpioRequestNames[e.request]);
      if (e.request == static_cast<int>(GpioRequest::LineInfo)) o.num("offset", e.line);
      if (e.request == static_cast<int>(GpioRequest::LineHandle) ||
          e.request == static_cast<int>(GpioRequest::SetConfig)) {
        o.key("offsets");
        o.open('[');
        // The offsets are packed as 32-bit integers in the machine's own byte order. They are
        // copied out with memcpy because a string's storage need not be aligned for them. Eight
        // bytes give two offsets, at i = 0 and 4, and an incomplete group at the end would be left
        // out.
        for (std::size_t i = 0; i + 4 <= e.bytes.size(); i += 4) {
          std::uint32_t off = 0;
          std::memcpy(&off, e.bytes.data() + i, 4);
          o.raw(std::to_string(off));
        }
        o.close(']');
        o.unum("flags", e.value);
        o.key("defaults");
        o.open('[');
        // Without the cast, a byte above 127 would print as a negative number where char is
        // signed.
        for (char d : e.defaults) o.raw(std::to_string(static_cast<unsigned char>(d)));
        o.close(']');
        if (e.request == static_cast<int>(GpioRequest::LineHandle)) {
          o.str("consumer", e.text);
          if (e.fd >= 0)
            o.num("fd", e.fd);
          else
            o.null("fd");
        }
      }
      break;
    case LogKind::Open:
      o.str("kind", "open");
      o.str("path", e.text);
      if (e.fd >= 0)
        o.num("fd", e.fd);
      else
        o.null("fd");
      break;
    case LogKind::Close:
      o.str("kind", "close");
      o.str("path", e.text);
      o.num("fd", e.fd);
      break;
    case LogKind::Opendir:
      o.str("kind", "opendir");
      o.str("path", e.text);
      break;
  }
  // Closes and sleeps are logged without an outcome, so they get no "ok" field. For the other
  // kinds the error number and name appear just on failure.
  if (e.kind != LogKind::Close && e.kind != LogKind::Sleep) {
    o.boolean("ok", e.ok);
    if (!e.ok) {
      o.num("errno", e.err);
      o.str("code", errno_name(e.err));
    }
  }
  o.close('}');
}

// Argument readers: each fails with a message that names the argument.
class Args {
 public:
  // Holds references to the request and to the error string, so both must outlive it. The readers
  // leave their output untouched when an optional argument is absent, which makes the caller's
  // initial value the default.
  Args(const Json& req, std::string& error) : req_(req), error_(error) {}

  const Json* get(const char* key) const { return req_.find(key); }

  // An explicit null counts as absent. Both bounds are inclusive. A fraction is caught by
  // comparing the value with its floor: 2.5 differs from 2 and is refused, while 3.0 passes as 3.
  bool integer(const char* key, double lo, double hi, bool required, double& out) {
    const Json* v = req_.find(key);
    if (v == nullptr || v->is_null()) {
      if (!required) return true;
      return fail(std::string(key) + " is required");
    }
    if (!v->is_number() || v->as_number() != std::floor(v->as_number()) || v->as_number() < lo ||
        v->as_number() > hi) {
      return fail(std::string(key) + " must be an integer from " + fmt(lo) + " to " + fmt(hi));
    }
    out = v->as_number();
    return true;
  }

  // Reads into a double that starts with the current value of out, so an absent optional argument
  // leaves the caller's default in place. The cast back comes after the range check, so the caller
  // must choose bounds that fit T.
  template <typename T>
  bool integer_as(const char* key, double lo, double hi, bool required, T& out) {
    double d = static_cast<double>(out);
    if (!integer(key, lo, hi, required, d)) return false;
    out = static_cast<T>(d);
    return true;
  }

  // Has no required form: absent and null leave out as it was. Fractions are accepted, and both
  // bounds are inclusive.
  bool real(const char* key, double lo, double hi, double& out) {
    const Json* v = req_.find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_number() || v->as_number() < lo || v->as_number() > hi) {
      return fail(std::string(key) + " must be a number from " + fmt(lo) + " to " + fmt(hi));
    }
    out = v->as_number();
    return true;
  }

  bool flag(const char* key, bool& out) {
    const Json* v = req_.find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_bool()) return fail(std::string(key) + " must be a boolean");
    out = v->as_bool();
    return true;
  }

  // Required means present and not null; an empty string satisfies it, so a caller that needs some
  // text must check for that itself.
  bool text(const char* key, bool required, std::string& out) {
    const Json* v = req_.find(key);
    if (v == nullptr || v->is_null()) {
      if (!required) return true;
      return fail(std::string(key) + " is required");
    }
    if (!v->is_string()) return fail(std::string(key) + " must be a string");
    out = v->as_string();
    return true;
  }

  // The argument is mandatory here even when min is 0. The limits apply to the decoded bytes, not
  // to the hex digits: "0a0b" counts as two. The output may already have been overwritten when the
  // length check fails, so it must not be used after a false return.
  bool bytes(const char* key, std::size_t min, std::size_t max, std::vector<std::uint8_t>& out) {
    const Json* v = req_.find(key);
    if (v == nullptr || !v->is_string() || !decode_hex(v->as_string(), out)) {
      return fail(std::string(key) + " must be a Buffer");
    }
    if (out.size() < min || out.size() > max) {
      return fail(std::string(key) + " must hold " + std::to_string(min) + " to " +
                  std::to_string(max) + " bytes");
    }
    return true;
  }

  // Returns false so that a reader or handler can record the message and leave in one statement. A
  // later call replaces an earlier message.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

 private:
  // Uses the JSON number writer because std::to_string would print a limit of 127 as 127.000000.
  static std::string fmt(double d) {
    std::string s;
    append_json_number(s, d);
    return s;
  }
  const Json& req_;
  std::string& error_;
};

// Serves one request. A handler appends exactly one JSON value to out_ and returns true, or leaves
// a message through args_ and returns false, in which case answer() drops whatever was appended.
// Arguments are checked before the simulator is changed, so a refused argument leaves its state as
// it was. The caller must hold the simulator's lock throughout.
class Rpc {
 public:
  Rpc(Simulator& sim, const Json& req, std::string& out, std::string& error)
      : sim_(sim), w_(sim.world()), args_(req, error), out_(out) {}

  bool dispatch(const std::string& op);

 private:
  using Handler = bool (Rpc::*)();
  struct Op {
    const char* name;
    Handler handler;
  };
  static const Op kOps[];

  bool result(const Json& j) {
    j.dump_to(out_);
    return true;
  }
  // For requests with nothing to report. Something has to be written, because an empty body would
  // make answer() produce "result":} and that is not valid JSON.
  bool ok() {
    out_ += "null";
    return true;
  }

  // Turns the "radio" argument, the part of the device path after /dev/spidev, into an index in
  // the world. A spidev device that exists without a chip attached is refused just like an unknown
  // name.
  bool radio(int& index) {
    std::string name;
    if (!args_.text("radio", true, name)) return false;
    index = sim_.radio_world_index(name);
    if (index < 0) return args_.fail("no transceiver on spidev " + name);
    return true;
  }

  bool reg_addr(int& addr) { return args_.integer_as("addr", 0, kHighestRegister, true, addr); }

  bool reset();
  bool topology() { return result(topology_to_json(sim_.topology())); }
  bool default_topology_op() { return result(topology_to_json(default_topology())); }
  bool now() {
    append_json_uint(out_, w_.now());
    return true;
  }
  bool advance();
  bool log();
  bool clear_log() {
    sim_.log().clear();
    return ok();
  }
  bool set_log_limit();
  bool set_logging();
  bool open_descriptors();
  bool inject();
  bool clear_faults() {
    sim_.clear_faults();
    return ok();
  }
  // The qualified name is needed: inside this class a plain allocations() would find the member
  // itself and recurse. The same goes for reset_allocations below.
  bool allocations() {
    append_json_uint(out_, kavra::sim::allocations());
    return true;
  }
  bool reset_allocations() {
    kavra::sim::reset_allocations();
    return ok();
  }
  bool reg();
  bool set_register();
  bool override_register();
  bool rx_fifo();
  bool tx_fifo();
  bool push_rx();
  bool push_tx();
  bool radio_state();
  bool set_loss();
  bool transmit();
  bool carrier();
  bool capture();
  bool clear_capture() {
    w_.clear_capture();
    return ok();
  }
  bool pcap();

  bool fifo(const std::vector<FifoEntry>& entries, bool transmit_side);
  bool reg_value(int addr, std::vector<std::uint8_t>& bytes);

  Simulator& sim_;
  World& w_;
  Args args_;
  std::string& out_;
};

// The strings are the operation names clients send, so renaming one breaks them. A new handler
// needs its declaration in the class and a row here. The order of rows has no effect on the
// outcome as long as names are unique; of two equal names, the first would win.
const Rpc::Op Rpc::kOps[] = {
    {"reset", &Rpc::reset},
    {"topology", &Rpc::topology},
    {"defaultTopology", &Rpc::default_topology_op},
    {"now", &Rpc::now},
    {"advance", &Rpc::advance},
    {"log", &Rpc::log},
    {"clearLog", &Rpc::clear_log},
    {"setLogLimit", &Rpc::set_log_limit},
    {"setLogging", &Rpc::set_logging},
    {"openDescriptors", &Rpc::open_descriptors},
    {"inject", &Rpc::inject},
    {"clearFaults", &Rpc::clear_faults},
    {"allocations", &Rpc::allocations},
    {"resetAllocations", &Rpc::reset_allocations},
    {"register", &Rpc::reg},
    {"setRegister", &Rpc::set_register},
    {"override", &Rpc::override_register},
    {"rxFifo", &Rpc::rx_fifo},
    {"txFifo", &Rpc::tx_fifo},
    {"pushRx", &Rpc::push_rx},
    {"pushTx", &Rpc::push_tx},
    {"radioState", &Rpc::radio_state},
    {"setLoss", &Rpc::set_loss},
    {"transmit", &Rpc::transmit},
    {"carrier", &Rpc::carrier},
    {"capture", &Rpc::capture},
    {"clearCapture", &Rpc::clear_capture},
    {"pcap", &Rpc::pcap},
};

bool Rpc::dispatch(const std::string& op) {
  for (const Op& o : kOps) {
    if (op == o.name) return (this->*o.handler)();
  }
  return args_.fail("unknown request '" + op + "'");
}

// Without a topology, or with null, the simulator goes back to the default board. A document is
// parsed into a local copy first, so an invalid one is reported and the running topology stays.
// Applying one also clears the log and the faults, and makes open descriptors stale.
bool Rpc::reset() {
  Topology t = default_topology();
  const Json* doc = args_.get("topology");
  if (doc != nullptr && !doc->is_null()) {
    std::string error;
    if (!topology_from_json(*doc, t, error)) return args_.fail("invalid topology: " + error);
  }
  sim_.apply_topology(t);
  return ok();
}

bool Rpc::advance() {
  double ns = 0;
  // The upper limit is 2^53 - 1. Numbers arrive as doubles, and above that neighbouring integers
  // can no longer be told apart.
  if (!args_.integer("ns", 0, 9007199254740991.0, true, ns)) return false;
  w_.advance(static_cast<Nanos>(ns));
  return ok();
}

// Streams the entries straight into the answer without building a Json tree first. An empty log
// gives [].
bool Rpc::log() {
  Out o(out_);
  o.open('[');
  const Log& l = sim_.log();
  for (std::size_t i = 0; i < l.size(); ++i) write_entry(o, l.at(i), sim_);
  o.close(']');
  return true;
}

bool Rpc::set_log_limit() {
  double n = 0;
  if (!args_.integer("n", 0, 1e9, true, n)) return false;
  sim_.log().set_limit(static_cast<std::size_t>(n));
  return ok();
}

// The argument is checked by hand because Args::flag accepts an absent value, and here a missing
// "on" has to be an error.
bool Rpc::set_logging() {
  bool on = true;
  const Json* v = args_.get("on");
  if (v == nullptr || !v->is_bool()) return args_.fail("setLogging takes a boolean");
  on = v->as_bool();
  sim_.log().set_enabled(on);
  return ok();
}

// Lists the virtual descriptors in ascending order of number; duplicates of one open file appear
// once for each number. A descriptor opened before the latest topology change is still listed,
// with "stale" set to true.
bool Rpc::open_descriptors() {
  Out o(out_);
  o.open('[');
  for (const auto& [fd, v] : sim_.descriptors()) {
    o.open('{');
    o.num("fd", fd);
    o.str("path", v->path);
    o.str("kind", kDescriptorKinds[static_cast<int>(v->kind)]);
    o.boolean("stale", !sim_.current(*v));
    o.close('}');
  }
  o.close(']');
  return true;
}

// Adds to the faults already set; clearFaults or a reset removes them. Most kinds live in sets, so
// repeating a request changes nothing, but spiMessage and ceWrite append to lists, so sending the
// same request twice stores two faults.
bool Rpc::inject() {
  std::string fault;
  if (!args_.text("fault", true, fault)) return false;
  Faults& f = sim_.faults();
  int chip = -1;
  int line = -1;
  std::string device;
  if (fault == "listDev") {
    f.list_dev = true;
    return ok();
  }
  if (fault == "chipOpen" || fault == "chipInfo" || fault == "lineInfo") {
    if (!args_.integer_as("chip", 0, 255, true, chip)) return false;
    // A reference, so the insert below changes the chosen set inside the simulator's faults and
    // not a copy.
    std::set<int>& set = fault == "chipOpen"   ? f.chip_open
                         : fault == "chipInfo" ? f.chip_info
                                               : f.line_info;
    set.insert(chip);
    return ok();
  }
  if (fault == "lineBusy") {
    if (!args_.integer_as("chip", 0, 255, true, chip)) return false;
    if (!args_.integer_as("line", 0, 65535, true, line)) return false;
    f.line_busy.insert({chip, line});
    return ok();
  }
  if (fault == "spiConfig") {
    std::string request;
    if (!args_.text("device", true, device) || !args_.text("request", true, request)) return false;
    bool known = false;
    // Compared with the names the log uses for these requests, so a misspelt one is reported to
    // the caller at once instead of being stored.
    for (const char* name : kSpiRequestNames) known = known || request == name;
    if (!known) return args_.fail("unknown SPI configuration request '" + request + "'");
    f.spi_config.insert({device, request});
    return ok();
  }
  if (fault == "missingSpidev") {
    if (!args_.text("device", true, device)) return false;
    f.missing_spidev.insert(device);
    return ok();
  }
  // Arguments left out keep the defaults CountedFault gives them. A spiMessage fault can be
  // narrowed to a device, a ceWrite fault to a chip and a line.
  if (fault == "spiMessage" || fault == "ceWrite") {
    CountedFault c;
    if (!args_.integer_as("nth", 0, 1e15, false, c.nth)) return false;
    if (!args_.integer_as("count", 1, 1e15, false, c.count)) return false;
    if (fault == "spiMessage") {
      if (!args_.text("device", false, c.device)) return false;
      f.spi_message.push_back(c);
    } else {
      if (!args_.integer_as("chip", 0, 255, false, c.chip)) return false;
      if (!args_.integer_as("line", 0, 65535, false, c.line)) return false;
      f.ce_write.push_back(c);
    }
    return ok();
  }
  return args_.fail("unknown fault '" + fault +
                    "' (listDev, chipOpen, chipInfo, lineBusy, lineInfo, spiConfig, "
                    "missingSpidev, spiMessage, ceWrite)");
}

bool Rpc::reg() {
  int r = 0;
  int addr = 0;
  if (!radio(r) || !reg_addr(addr)) return false;
  std::vector<std::uint8_t> bytes = w_.reg_bytes(r, static_cast<std::uint8_t>(addr));
  if (is_address_register(addr)) {
    out_ += '"';
    append_hex(out_, bytes.data(), bytes.size());
    out_ += '"';
  } else {
    // An empty register value is answered as 0, so the result remains a number.
    append_json_uint(out_, bytes.empty() ? 0 : bytes[0]);
  }
  return true;
}

// Accepts a number or a hex string. A number becomes exactly one byte, even for an address
// register: 255 gives ff and 256 is refused. A string may hold one byte, or up to five for an
// address register. An absent or null value ends up in bytes(), which refuses it.
bool Rpc::reg_value(int addr, std::vector<std::uint8_t>& bytes) {
  const Json* v = args_.get("value");
  std::size_t width = is_address_register(addr) ? 5 : 1;
  if (v != nullptr && v->is_number()) {
    double n = v->as_number();
    if (n != std::floor(n) || n < 0 || n > 255)
      return args_.fail("value must be a byte (0 to 255)");
    bytes.assign(1, static_cast<std::uint8_t>(n));
    return true;
  }
  return args_.bytes("value", 1, width, bytes);
}

bool Rpc::set_register() {
  int r = 0;
  int addr = 0;
  std::vector<std::uint8_t> bytes;
  // The order of the checks matters: reg_value derives the permitted width from the addr that
  // reg_addr has just filled in.
  if (!radio(r) || !reg_addr(addr) || !reg_value(addr, bytes)) return false;
  w_.set_reg(r, static_cast<std::uint8_t>(addr), bytes);
  return ok();
}

bool Rpc::override_register() {
  int r = 0;
  int addr = 0;
  if (!radio(r) || !reg_addr(addr)) return false;
  const Json* v = args_.get("value");
  // Here a missing or null value is meaningful and is passed on as nullopt, so it must be handled
  // before reg_value, which would refuse it.
  if (v == nullptr || v->is_null()) {
    w_.override_reg(r, static_cast<std::uint8_t>(addr), std::nullopt);
    return ok();
  }
  std::vector<std::uint8_t> bytes;
  if (!reg_value(addr, bytes)) return false;
  w_.override_reg(r, static_cast<std::uint8_t>(addr), bytes);
  return ok();
}

// Shared by both queues, in the order the world returns them. The two acknowledgement fields are
// written for the transmit side alone.
bool Rpc::fifo(const std::vector<FifoEntry>& entries, bool transmit_side) {
  Out o(out_);
  o.open('[');
  for (const FifoEntry& e : entries) {
    o.open('{');
    o.hex("payload", e.payload.data(), e.payload.size());
    o.num("pipe", e.pipe);
    if (transmit_side) {
      o.boolean("noAck", e.no_ack);
      o.boolean("ackPayload", e.ack_payload);
    }
    o.close('}');
  }
  o.close(']');
  return true;
}

bool Rpc::rx_fifo() {
  int r = 0;
  if (!radio(r)) return false;
  return fifo(w_.rx_fifo(r), false);
}

bool Rpc::tx_fifo() {
  int r = 0;
  if (!radio(r)) return false;
  return fifo(w_.tx_fifo(r), true);
}

bool Rpc::push_rx() {
  int r = 0;
  FifoEntry e;
  // The pipe is mandatory here, unlike in push_tx, where leaving it out keeps the entry's own
  // default.
  if (!radio(r) || !args_.integer_as("pipe", 0, kPipes - 1, true, e.pipe) ||
      !args_.bytes("payload", 1, kMaxPayload, e.payload)) {
    return false;
  }
  w_.push_rx(r, e);
  return ok();
}

bool Rpc::push_tx() {
  int r = 0;
  FifoEntry e;
  if (!radio(r) || !args_.bytes("payload", 1, kMaxPayload, e.payload) ||
      !args_.flag("noAck", e.no_ack) || !args_.flag("ackPayload", e.ack_payload) ||
      !args_.integer_as("pipe", 0, kPipes - 1, false, e.pipe)) {
    return false;
  }
  w_.push_tx(r, e);
  return ok();
}

bool Rpc::radio_state() {
  int r = 0;
  if (!radio(r)) return false;
  Out o(out_);
  o.open('{');
  o.boolean("ce", w_.ce(r));
  o.str("mode", w_.mode(r));
  o.boolean("carrier", w_.carrier_on(r));
  o.str("variant", w_.spec(r).variant == Variant::Plus ? "plus" : "older");
  o.close('}');
  return true;
}

// Sets all three values on every call. An argument left out returns to its initial value here, not
// to the one set earlier: sending just loss 0.5 also puts corrupt back to 0 and the seed to 1.
bool Rpc::set_loss() {
  double loss = 0;
  double corrupt = 0;
  double seed = 1;
  if (!args_.real("loss", 0, 1, loss) || !args_.real("corrupt", 0, 1, corrupt) ||
      !args_.integer("seed", 0, 9007199254740991.0, false, seed)) {
    return false;
  }
  w_.set_loss(loss, corrupt, static_cast<std::uint64_t>(seed));
  return ok();
}

bool Rpc::transmit() {
  ForeignPacket p;
  int rate = 0;
  if (!args_.integer_as("channel", 0, kHighestChannel, true, p.channel) ||
      !args_.integer_as("dataRate", 0, 2, true, rate) || !args_.bytes("address", 2, 5, p.address) ||
      !args_.bytes("payload", 0, kMaxPayload, p.payload) ||
      !args_.integer_as("crcLength", 0, 2, false, p.crc_length) ||
      !args_.integer_as("pid", 0, 3, false, p.pid) || !args_.flag("noAck", p.no_ack) ||
      !args_.flag("shockburst", p.shockburst)) {
    return false;
  }
  // The range check above limits the number to 0, 1 or 2, so Rate must keep enumerators for these
  // values.
  p.rate = static_cast<Rate>(rate);
  // Read before the packet is handed over, so the reported start does not depend on what the
  // transmission does to the clock. The end is this time plus the packet's air time.
  const Nanos start = w_.now();
  w_.transmit_foreign(p);
  const Nanos end = start + World::air_time(p);
  Out o(out_);
  o.open('{');
  o.unum("start", start);
  o.unum("end", end);
  o.close('}');
  return true;
}

// "on" must be given explicitly; an absent value is refused and not taken as false.
bool Rpc::carrier() {
  int channel = 0;
  bool on = false;
  if (!args_.integer_as("channel", 0, kHighestChannel, true, channel)) return false;
  const Json* v = args_.get("on");
  if (v == nullptr || !v->is_bool()) return args_.fail("on must be a boolean");
  on = v->as_bool();
  w_.set_foreign_carrier(channel, on);
  return ok();
}

bool Rpc::capture() {
  Out o(out_);
  o.open('[');
  for (const AirPacket& p : w_.capture()) {
    o.open('{');
    o.unum("start", p.start);
    o.unum("end", p.end);
    o.num("channel", p.channel);
    o.num("dataRate", static_cast<int>(p.rate));
    o.hex("address", p.address.data(), p.address.size());
    o.hex("payload", p.payload.data(), p.payload.size());
    o.num("pid", p.pid);
    o.boolean("noAck", p.no_ack);
    o.boolean("ack", p.is_ack);
    o.boolean("shockburst", p.shockburst);
    o.num("crcLength", p.crc_length);
    o.num("crc", p.crc);
    o.hex("raw", p.raw.data(), p.raw.size());
    // A negative source marks a packet that came from none of the simulated radios, so there is no
    // device name to look up.
    if (p.source >= 0) {
      o.str("source", sim_.world_radio_name(p.source));
    } else {
      o.str("source", "foreign");
    }
    o.boolean("lost", p.lost);
    o.boolean("corrupted", p.corrupted);
    o.close('}');
  }
  o.close(']');
  return true;
}

// A null or absent path closes the capture file. An empty string is refused, so that a path lost
// on the caller's side does not silently end a capture.
bool Rpc::pcap() {
  const Json* v = args_.get("path");
  if (v == nullptr || v->is_null()) {
    sim_.close_pcap();
    return ok();
  }
  if (!v->is_string() || v->as_string().empty()) return args_.fail("path must be a string or null");
  std::string error;
  if (!sim_.open_pcap(v->as_string(), error)) return args_.fail(error);
  return ok();
}

// The body is spliced in as it is because handlers already write JSON. The error is plain text
// that may quote parts of the request, so it has to be escaped. With ok false the body is ignored,
// including anything written before the failure.
void answer(std::string& response, bool ok, const std::string& body, const std::string& error) {
  if (ok) {
    response = "{\"ok\":true,\"result\":";
    response += body;
    response += '}';
  } else {
    response = "{\"ok\":false,\"error\":";
    append_json_string(response, error);
    response += '}';
  }
}

}  // namespace


}  // namespace kavra::sim

// Returns 0 whenever an answer was produced, also for a malformed or refused request; the outcome
// is in the answer's "ok" field. If no memory is left for the answer, it returns ENOMEM and does
// not touch the two output parameters. The caller owns the returned buffer and gives it back
// through kavra_sim_rpc_free.
extern "C" __attribute__((visibility("default"))) int kavra_sim_rpc(const char* request, size_t len,
                                                                    char** response,
                                                                    size_t* response_len) {
  using namespace kavra::sim;
  // Declared first, so it is constructed before the strings and the parsed request and destroyed
  // after them. Their allocations and releases thus fall within its lifetime.
  AllocationPause pause;
  std::string answer_text;
  std::string body;
  std::string error;
  Json req;
  bool ok = false;
  if (!parse_json(std::string_view(request, len), req, error)) {
    error = "malformed request: " + error;
  } else if (!req.is_object() || req.find("op") == nullptr || !req.find("op")->is_string()) {
    error = "malformed request: no op";
  } else {
    Simulator& sim = Simulator::instance();
    // Taken after parsing and released before the answer is assembled, so the lock covers just the
    // handler's work. It must come after instance(), whose first call runs a constructor that
    // takes the same non-recursive lock.
    std::lock_guard<SimLock> lock(sim.mutex);
    Rpc rpc(sim, req, body, error);
    ok = rpc.dispatch(req.find("op")->as_string());
  }
  answer(answer_text, ok, body, error);
  // The extra byte carries the string's terminating zero, which response_len does not count. The
  // buffer comes from malloc to match the free() in kavra_sim_rpc_free.
  char* out = static_cast<char*>(std::malloc(answer_text.size() + 1));
  if (out == nullptr) return ENOMEM;
  std::memcpy(out, answer_text.data(), answer_text.size() + 1);
  *response = out;
  *response_len = answer_text.size();
  return 0;
}

// Passing null is harmless, since free() ignores it. Each answer may be released once.
extern "C" __attribute__((visibility("default"))) void kavra_sim_rpc_free(char* response) {
  std::free(response);
}
