// The simulator's control add-on: the JavaScript face of the interface in
// sim/include/kavra_sim.h, in raw Node-API. It links nothing of the
// simulator: it looks the interface up in the running process, so that it
// works exactly when the program runs on the simulator.
//
// Values go straight between JavaScript and the interface's records. The
// interface checks the values (ranges, lengths, which radios exist); this
// file checks the JavaScript types the interface cannot see. Either way a
// refusal throws an Error "kavra/sim: <operation>: <reason>" with code
// KAVRA_SIM_INVALID_ARG.
#include <dlfcn.h>
#include <fcntl.h>
#include <node_api.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/include/kavra_sim.h"

namespace {

const kavra_sim_api_v1* api() {
  static const kavra_sim_api_v1* const found = [] {
    auto get = reinterpret_cast<kavra_sim_api_fn>(dlsym(RTLD_DEFAULT, "kavra_sim_api"));
    return get != nullptr ? get(KAVRA_SIM_API_VERSION) : nullptr;
  }();
  return found;
}

// ---------------------------------------------------------------------------
// Names JavaScript sees for the interface's numbers.

constexpr const char* kLogKinds[] = {"spi",  "spi-config", "ce",    "sleep",
                                     "gpio", "open",       "close", "opendir"};
constexpr const char* kSpiRequests[] = {
    "WR_MODE",         "RD_MODE",   "WR_BITS_PER_WORD", "RD_BITS_PER_WORD", "WR_MAX_SPEED_HZ",
    "RD_MAX_SPEED_HZ", "WR_MODE32", "RD_MODE32",        "WR_LSB_FIRST",     "RD_LSB_FIRST",
};
constexpr const char* kGpioRequests[] = {"CHIPINFO",  "LINEINFO",  "LINEHANDLE",
                                         "SETCONFIG", "LINEEVENT", "EVENTREAD"};
constexpr const char* kDescriptorKinds[] = {"none",   "gpiochip",  "linehandle",
                                            "spidev", "lineevent", "linerequest"};
// The fault kinds, by kind: their names and the members they take.
struct FaultKind {
  const char* name;
  int members;  // KAVRA_SIM_TAKES_* and KAVRA_SIM_COUNTED
};
#define KAVRA_SIM_FAULT_NAME(kind, name, point, error, members) {name, members},
constexpr FaultKind kFaults[] = {KAVRA_SIM_FAULT_KINDS(KAVRA_SIM_FAULT_NAME)};
#undef KAVRA_SIM_FAULT_NAME

int fault_kind(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kFaults); ++i) {
    if (name == kFaults[i].name) return static_cast<int>(i);
  }
  return -1;
}

// "(listDev, chipOpen, ...)", for a fault of no known kind.
std::string fault_names() {
  std::string list;
  for (const FaultKind& k : kFaults) list += (list.empty() ? "" : ", ") + std::string(k.name);
  return "(" + list + ")";
}

// The members a fault of that kind takes, in the order its message names them.
std::vector<const char*> fault_members(const FaultKind& kind) {
  std::vector<const char*> members = {"fault"};
  const auto take = [&](int member, const char* name) {
    if ((kind.members & member) != 0) members.push_back(name);
  };
  take(KAVRA_SIM_COUNTED, "nth");
  take(KAVRA_SIM_COUNTED, "count");
  take(KAVRA_SIM_TAKES_CHIP, "chip");
  take(KAVRA_SIM_TAKES_LINE, "line");
  take(KAVRA_SIM_TAKES_DEVICE, "device");
  take(KAVRA_SIM_TAKES_REQUEST, "request");
  return members;
}

constexpr const char* kPushTxMembers[] = {"noAck", "ackPayload", "pipe"};
constexpr const char* kLossMembers[] = {"loss", "corrupt", "seed"};
constexpr const char* kPacketMembers[] = {"channel",   "dataRate", "address", "payload",
                                          "crcLength", "pid",      "noAck",   "shockburst"};

struct ErrnoName {
  int value;
  const char* name;
};
// The errors of the virtual devices and of opening and writing a file.
constexpr ErrnoName kErrnoNames[] = {
    {EPERM, "EPERM"},       {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},       {EIO, "EIO"},
    {ENXIO, "ENXIO"},       {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},     {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},     {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},       {EEXIST, "EEXIST"},
    {ENODEV, "ENODEV"},     {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},     {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},     {EMFILE, "EMFILE"},
    {ENOTTY, "ENOTTY"},     {ETXTBSY, "ETXTBSY"},
    {EFBIG, "EFBIG"},       {ENOSPC, "ENOSPC"},
    {ESPIPE, "ESPIPE"},     {EROFS, "EROFS"},
    {EPIPE, "EPIPE"},       {ENAMETOOLONG, "ENAMETOOLONG"},
    {ELOOP, "ELOOP"},       {EOVERFLOW, "EOVERFLOW"},
    {EMSGSIZE, "EMSGSIZE"}, {EDQUOT, "EDQUOT"},
};

const char* errno_name(int err) {
  for (const ErrnoName& e : kErrnoNames) {
    if (e.value == err) return e.name;
  }
  return "UNKNOWN";
}

const char* clock_name(int clock) {
  switch (clock) {
    case CLOCK_REALTIME:
      return "CLOCK_REALTIME";
    case CLOCK_MONOTONIC:
      return "CLOCK_MONOTONIC";
    case CLOCK_BOOTTIME:
      return "CLOCK_BOOTTIME";
    case CLOCK_TAI:
      return "CLOCK_TAI";
    default:
      return "OTHER";
  }
}

// Index of `name` in `names`, -1 when it is none of them.
template <std::size_t N>
int index_of(const char* const (&names)[N], const std::string& name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// One call from JavaScript: its arguments and the operation it names in
// messages. A failed Node-API call leaves its exception pending, which
// JavaScript sees when the call returns.

class Call {
 public:
  static constexpr std::size_t kMaxArgs = 5;

  Call(napi_env env, napi_callback_info info, const char* op) : env(env), op_(op) {
    std::size_t argc = kMaxArgs;
    napi_get_cb_info(env, info, &argc, args_, nullptr, nullptr);
    napi_get_undefined(env, &undefined_);
    for (std::size_t i = argc; i < kMaxArgs; ++i) args_[i] = undefined_;
  }

  napi_value arg(std::size_t i) const { return args_[i]; }
  napi_value undefined() const { return undefined_; }

  // Throws the refusal; the caller returns what this returns.
  napi_value fail(const std::string& reason) const {
    napi_throw(env, error(reason, kInvalidArgument));
    return nullptr;
  }
  // The interface's answer: undefined, or its refusal thrown. A refusal of
  // the operating system is thrown as Node.js throws its system errors: code
  // the errno's name, errno negated, syscall and path.
  napi_value done(int status) const {
    if (status == 0) return undefined_;
    const kavra_sim_failure& f = *api()->failure();
    if (f.error == 0) return fail(f.message);
    napi_value e = error(f.message, errno_name(f.error));
    napi_value value = nullptr;
    napi_create_int32(env, -f.error, &value);
    napi_set_named_property(env, e, "errno", value);
    napi_create_string_utf8(env, f.syscall, NAPI_AUTO_LENGTH, &value);
    napi_set_named_property(env, e, "syscall", value);
    napi_create_string_utf8(env, f.path, NAPI_AUTO_LENGTH, &value);
    napi_set_named_property(env, e, "path", value);
    napi_throw(env, e);
    return nullptr;
  }

  const napi_env env;

 private:
  static constexpr const char* kInvalidArgument = "KAVRA_SIM_INVALID_ARG";

  // An Error with the operation's prefix and `code`.
  napi_value error(const std::string& reason, const char* code) const {
    // Made with its length: a name quoted in it may hold a NUL character.
    const std::string message = "kavra/sim: " + std::string(op_) + ": " + reason;
    napi_value text = nullptr;
    napi_value code_value = nullptr;
    napi_value e = nullptr;
    napi_create_string_utf8(env, message.data(), message.size(), &text);
    napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &code_value);
    napi_create_error(env, code_value, text, &e);
    return e;
  }

  const char* op_;
  napi_value args_[kMaxArgs];
  napi_value undefined_;
};

// ---------------------------------------------------------------------------
// JavaScript values in

napi_valuetype type_of(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  napi_typeof(env, v, &t);
  return t;
}

double number_of(napi_env env, napi_value v) {
  double d = 0;
  napi_get_value_double(env, v, &d);
  return d;
}

// Not given: undefined, null, and the numbers that are not finite (which
// the control API has always taken as null).
bool absent(napi_env env, napi_value v) {
  const napi_valuetype t = type_of(env, v);
  return t == napi_undefined || t == napi_null ||
         (t == napi_number && !std::isfinite(number_of(env, v)));
}

std::int64_t integer(napi_env env, napi_value v) {
  if (absent(env, v)) return KAVRA_SIM_UNSET;
  // Beyond 2^63 no argument reaches anyway.
  constexpr double kLimit = 9223372036854775808.0;
  switch (type_of(env, v)) {
    case napi_number: {
      const double d = number_of(env, v);
      if (d != std::trunc(d) || d >= kLimit || d < -kLimit) return KAVRA_SIM_NOT_INTEGER;
      return static_cast<std::int64_t>(d);
    }
    case napi_bigint: {
      std::int64_t n = 0;
      bool lossless = false;
      napi_get_value_bigint_int64(env, v, &n, &lossless);
      return lossless ? n : KAVRA_SIM_NOT_INTEGER;
    }
    default:
      return KAVRA_SIM_NOT_INTEGER;
  }
}

// Not given is NaN; a value of another type is infinite, which no range takes.
double real(napi_env env, napi_value v) {
  if (absent(env, v)) return std::nan("");
  switch (type_of(env, v)) {
    case napi_number:
      return number_of(env, v);
    case napi_bigint: {
      std::int64_t n = 0;
      bool lossless = false;
      napi_get_value_bigint_int64(env, v, &n, &lossless);
      return lossless ? static_cast<double>(n) : INFINITY;
    }
    default:
      return INFINITY;
  }
}

// A boolean; anything else fails with `message`, except that an optional
// one not given is false.
bool boolean_arg(const Call& c, napi_value v, bool optional, const std::string& message, int& out) {
  out = 0;
  if (optional && absent(c.env, v)) return true;
  if (type_of(c.env, v) != napi_boolean) {
    c.fail(message);
    return false;
  }
  bool b = false;
  napi_get_value_bool(c.env, v, &b);
  out = b ? 1 : 0;
  return true;
}

bool flag(const Call& c, napi_value v, const char* name, int& out) {
  return boolean_arg(c, v, true, std::string(name) + " must be a boolean", out);
}

std::string utf8(napi_env env, napi_value v) {
  std::size_t length = 0;
  napi_get_value_string_utf8(env, v, nullptr, 0, &length);
  std::string s(length, '\0');
  napi_get_value_string_utf8(env, v, s.data(), length + 1, &length);
  return s;
}

// A string of the interface: `present` is false when it is not given. A C
// string cannot hold a NUL character.
bool text(const Call& c, napi_value v, const char* name, std::string& out, bool& present) {
  present = !absent(c.env, v);
  if (!present) return true;
  if (type_of(c.env, v) == napi_string) {
    out = utf8(c.env, v);
    if (out.find('\0') == std::string::npos) return true;
  }
  c.fail(std::string(name) + " must be a string");
  return false;
}

struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// A Buffer or another Uint8Array.
bool bytes(const Call& c, napi_value v, const char* name, Bytes& out) {
  bool is_typed = false;
  napi_is_typedarray(c.env, v, &is_typed);
  if (is_typed) {
    napi_typedarray_type type = napi_int8_array;
    void* data = nullptr;
    napi_get_typedarray_info(c.env, v, &type, &out.length, &data, nullptr, nullptr);
    out.data = static_cast<const std::uint8_t*>(data);
    if (type == napi_uint8_array) return true;
  }
  c.fail(std::string(name) + " must be a Buffer");
  return false;
}

// A register value: a byte as a number, or the bytes of a Buffer.
bool register_value(const Call& c, napi_value v, std::uint8_t& byte, Bytes& out) {
  const napi_valuetype t = type_of(c.env, v);
  if ((t == napi_number || t == napi_bigint) && !absent(c.env, v)) {
    const double d = real(c.env, v);
    if (d != std::trunc(d) || d < 0 || d > 255) {
      c.fail("value must be a byte (0 to 255)");
      return false;
    }
    byte = static_cast<std::uint8_t>(d);
    out = {&byte, 1};
    return true;
  }
  return bytes(c, v, "value", out);
}

// The transceiver's spidev name, as every radio call takes it.
bool radio_name(const Call& c, std::string& out) {
  napi_value v = c.arg(0);
  if (type_of(c.env, v) == napi_string) {
    out = utf8(c.env, v);
    // No device name holds a NUL character.
    if (out.find('\0') != std::string::npos) {
      c.fail("no transceiver on spidev " + out);
      return false;
    }
    return true;
  }
  bool present = false;
  if (!text(c, v, "radio", out, present)) return false;
  if (!present) c.fail("radio is required");
  return present;
}

napi_value property(napi_env env, napi_value object, const char* key) {
  napi_value v = nullptr;
  napi_get_named_property(env, object, key, &v);
  return v;
}

// Refuses the first own member of `object` that `known` does not list, as
// a typing error that would otherwise be ignored; a member set to
// undefined counts as not given.
bool known_members(const Call& c, napi_value object, std::span<const char* const> known,
                   const std::string& what) {
  napi_value keys = nullptr;
  std::uint32_t count = 0;
  napi_get_all_property_names(
      c.env, object, napi_key_own_only,
      static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
      napi_key_numbers_to_strings, &keys);
  if (keys == nullptr || napi_get_array_length(c.env, keys, &count) != napi_ok) return true;
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    napi_value value = nullptr;
    napi_get_element(c.env, keys, i, &key);
    const std::string name = utf8(c.env, key);
    bool listed = false;
    for (const char* k : known) listed = listed || (k != nullptr && name == k);
    if (listed) continue;
    napi_get_property(c.env, object, key, &value);
    if (type_of(c.env, value) == napi_undefined) continue;
    std::string list;
    for (const char* k : known) {
      if (k != nullptr) list += (list.empty() ? "" : ", ") + std::string(k);
    }
    c.fail("unknown member '" + name + "' of " + what + "; its members are " + list);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// JavaScript values out

napi_value number(napi_env env, double d) {
  napi_value v = nullptr;
  napi_create_double(env, d, &v);
  return v;
}

napi_value boolean(napi_env env, bool b) {
  napi_value v = nullptr;
  napi_get_boolean(env, b, &v);
  return v;
}

napi_value string(napi_env env, const char* s, std::size_t length = NAPI_AUTO_LENGTH) {
  napi_value v = nullptr;
  if (s == nullptr) {
    napi_get_null(env, &v);
  } else {
    napi_create_string_utf8(env, s, length, &v);
  }
  return v;
}

napi_value null(napi_env env) {
  napi_value v = nullptr;
  napi_get_null(env, &v);
  return v;
}

napi_value buffer(napi_env env, const std::uint8_t* data, std::size_t length) {
  napi_value v = nullptr;
  if (length == 0) {
    void* unused = nullptr;
    napi_create_buffer(env, 0, &unused, &v);
  } else {
    napi_create_buffer_copy(env, length, data, nullptr, &v);
  }
  return v;
}

// A plain object filled member by member, in the order JavaScript lists them.
class Object {
 public:
  explicit Object(napi_env env) : env_(env) { napi_create_object(env, &object_); }
  Object& set(const char* key, napi_value v) {
    napi_set_named_property(env_, object_, key, v);
    return *this;
  }
  Object& number(const char* key, double d) { return set(key, ::number(env_, d)); }
  Object& boolean(const char* key, bool b) { return set(key, ::boolean(env_, b)); }
  Object& string(const char* key, const char* s) { return set(key, ::string(env_, s)); }
  Object& null(const char* key) { return set(key, ::null(env_)); }
  Object& bytes(const char* key, const std::uint8_t* data, std::size_t length) {
    return set(key, buffer(env_, data, length));
  }
  napi_value value() const { return object_; }

 private:
  napi_env env_;
  napi_value object_ = nullptr;
};

// Collects the records of a list into a JavaScript array.
struct List {
  napi_env env;
  napi_value array = nullptr;
  std::uint32_t length = 0;

  explicit List(napi_env e) : env(e) { napi_create_array(env, &array); }
  void push(napi_value v) { napi_set_element(env, array, length++, v); }
};

template <typename Record, napi_value (*Convert)(napi_env, const Record&)>
void collect(void* context, const Record* record) {
  List& list = *static_cast<List*>(context);
  list.push(Convert(list.env, *record));
}

// The log, packed for sim/index.js, which makes the entries of it: numbers
// one entry after another (`rows`), the bytes of the SPI messages (`bytes`)
// and the texts the rows name by their index (`strings`). Per entry:
//
//   kind, t, then by kind
//     spi:        device, offset of its bytes, tx length, rx length
//     spi-config: device, request, value
//     ce:         chip, line, value, level, ce (-1: none), radio (-1: none)
//     sleep:      ns, call, clock
//     gpio:       chip, request, then LINEINFO: offset; LINEHANDLE: n, n
//                 offsets, n default values, flags, consumer, fd (-1: none);
//                 SETCONFIG: n, n offsets, n default values, flags
//     open:       path, fd (-1: none);  close: path, fd;  opendir: path
//   then -1 (no ok: close, sleep), 0 (ok), or the errno and its code.
//
// Kinds, names and codes are strings too. Reading a million entries so costs
// a few numbers each rather than an object and two Buffers made here.
struct LogPack {
  std::vector<double> rows;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> strings;
  std::unordered_map<std::string, double> index;

  void number(double d) { rows.push_back(d); }
  void text(const char* s) {
    if (s == nullptr) {
      rows.push_back(-1);
      return;
    }
    const auto [it, added] = index.try_emplace(s, static_cast<double>(strings.size()));
    if (added) strings.emplace_back(s);
    rows.push_back(it->second);
  }
};

void pack_entry(void* context, const kavra_sim_log_entry* entry) {
  LogPack& p = *static_cast<LogPack*>(context);
  const kavra_sim_log_entry& e = *entry;
  p.text(kLogKinds[e.kind]);
  p.number(static_cast<double>(e.t));
  switch (e.kind) {
    case KAVRA_SIM_LOG_SPI:
      p.text(e.device);
      p.number(static_cast<double>(p.bytes.size()));
      p.number(static_cast<double>(e.tx_length));
      p.number(static_cast<double>(e.rx_length));
      p.bytes.insert(p.bytes.end(), e.tx, e.tx + e.tx_length);
      p.bytes.insert(p.bytes.end(), e.rx, e.rx + e.rx_length);
      break;
    case KAVRA_SIM_LOG_SPI_CONFIG:
      p.text(e.device);
      p.text(kSpiRequests[e.spi_request]);
      p.number(e.value);
      break;
    case KAVRA_SIM_LOG_CE:
      p.number(e.chip);
      p.number(e.line);
      p.number(e.value);
      p.number(e.level);
      p.number(e.ce);
      p.text(e.ce >= 0 ? e.radio : nullptr);
      break;
    case KAVRA_SIM_LOG_SLEEP:
      p.number(static_cast<double>(e.ns));
      p.text(e.call == KAVRA_SIM_NANOSLEEP ? "nanosleep" : "clock_nanosleep");
      p.text(clock_name(e.clock));
      break;
    case KAVRA_SIM_LOG_GPIO:
      p.number(e.chip);
      p.text(kGpioRequests[e.gpio_request]);
      if (e.gpio_request == KAVRA_SIM_GPIO_LINEINFO) p.number(e.line);
      if (e.gpio_request == KAVRA_SIM_GPIO_LINEHANDLE ||
          e.gpio_request == KAVRA_SIM_GPIO_SETCONFIG) {
        p.number(static_cast<double>(e.offset_count));
        for (std::size_t i = 0; i < e.offset_count; ++i) p.number(e.offsets[i]);
        for (std::size_t i = 0; i < e.default_count; ++i) p.number(e.defaults[i]);
        p.number(e.flags);
        if (e.gpio_request == KAVRA_SIM_GPIO_LINEHANDLE) {
          p.text(e.consumer);
          p.number(e.fd);
        }
      }
      if (e.gpio_request == KAVRA_SIM_GPIO_LINEEVENT) {
        p.number(e.offsets[0]);
        p.number(e.flags);
        p.number(e.value);
        p.text(e.consumer);
        p.number(e.fd);
      }
      if (e.gpio_request == KAVRA_SIM_GPIO_EVENTREAD) {
        p.number(e.line);
        p.number(e.fd);
        p.number(e.value);
      }
      break;
    case KAVRA_SIM_LOG_OPEN:
    case KAVRA_SIM_LOG_CLOSE:
      p.text(e.path);
      p.number(e.fd);
      break;
    case KAVRA_SIM_LOG_OPENDIR:
      p.text(e.path);
      break;
  }
  if (e.kind == KAVRA_SIM_LOG_CLOSE || e.kind == KAVRA_SIM_LOG_SLEEP) {
    p.number(-1);
  } else if (e.ok != 0) {
    p.number(0);
  } else {
    p.number(e.error);
    p.text(errno_name(e.error));
  }
}

napi_value descriptor(napi_env env, const kavra_sim_descriptor& d) {
  return Object(env)
      .number("fd", d.fd)
      .string("path", d.path)
      .string("kind", kDescriptorKinds[d.kind])
      .boolean("stale", d.stale != 0)
      .value();
}

napi_value rx_entry(napi_env env, const kavra_sim_fifo_entry& e) {
  return Object(env).bytes("payload", e.payload, e.length).number("pipe", e.pipe).value();
}

napi_value tx_entry(napi_env env, const kavra_sim_fifo_entry& e) {
  return Object(env)
      .bytes("payload", e.payload, e.length)
      .number("pipe", e.pipe)
      .boolean("noAck", e.no_ack != 0)
      .boolean("ackPayload", e.ack_payload != 0)
      .value();
}

napi_value packet(napi_env env, const kavra_sim_packet& p) {
  return Object(env)
      .number("start", static_cast<double>(p.start))
      .number("end", static_cast<double>(p.end))
      .number("channel", p.channel)
      .number("dataRate", p.data_rate)
      .bytes("address", p.address, p.address_length)
      .bytes("payload", p.payload, p.payload_length)
      .number("pid", p.pid)
      .boolean("noAck", p.no_ack != 0)
      .boolean("ack", p.ack != 0)
      .boolean("shockburst", p.shockburst != 0)
      .number("crcLength", p.crc_length)
      .number("crc", p.crc)
      .bytes("raw", p.raw, p.raw_length)
      .string("source", p.source)
      .boolean("lost", p.lost != 0)
      .boolean("corrupted", p.corrupted != 0)
      .value();
}

// The JSON text of a topology, as a string.
struct Text {
  napi_env env;
  napi_value value = nullptr;
};

void text_out(void* context, const char* text, std::size_t length) {
  Text& out = *static_cast<Text*>(context);
  out.value = string(out.env, text, length);
}

// ---------------------------------------------------------------------------
// The exported functions, one per operation of sim/index.js.

napi_value Available(napi_env env, napi_callback_info) { return boolean(env, api() != nullptr); }

// reset(topologyJson | null)
napi_value Reset(napi_env env, napi_callback_info info) {
  Call c(env, info, "reset");
  if (absent(env, c.arg(0))) return c.done(api()->reset(nullptr));
  return c.done(api()->reset(utf8(env, c.arg(0)).c_str()));
}

// topology() and defaultTopology(): JSON texts.
napi_value Topology(napi_env env, napi_callback_info info) {
  Call c(env, info, "topology");
  Text out{env};
  if (api()->topology(text_out, &out) != 0) return c.done(-1);
  return out.value;
}

napi_value DefaultTopology(napi_env env, napi_callback_info info) {
  Call c(env, info, "defaultTopology");
  Text out{env};
  if (api()->default_topology(text_out, &out) != 0) return c.done(-1);
  return out.value;
}

napi_value Now(napi_env env, napi_callback_info) {
  return number(env, static_cast<double>(api()->now()));
}

// timeModel() -> 'real' | 'deterministic'
napi_value TimeModel(napi_env env, napi_callback_info) {
  napi_value out = nullptr;
  const char* name = api()->time_model() == KAVRA_SIM_TIME_DETERMINISTIC ? "deterministic" : "real";
  napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &out);
  return out;
}

napi_value Advance(napi_env env, napi_callback_info info) {
  Call c(env, info, "advance");
  return c.done(api()->advance(integer(env, c.arg(0))));
}

// log() -> [rows: Float64Array, bytes: ArrayBuffer, strings: string[]], as LogPack says.
napi_value Log(napi_env env, napi_callback_info info) {
  Call c(env, info, "log");
  LogPack pack;
  if (api()->log(pack_entry, &pack) != 0) return c.done(-1);
  napi_value rows_buffer = nullptr;
  napi_value rows = nullptr;
  napi_value bytes = nullptr;
  void* data = nullptr;
  const std::size_t row_bytes = pack.rows.size() * sizeof(double);
  if (napi_create_arraybuffer(env, row_bytes, &data, &rows_buffer) != napi_ok ||
      napi_create_typedarray(env, napi_float64_array, pack.rows.size(), rows_buffer, 0, &rows) !=
          napi_ok) {
    return c.fail("no memory for " + std::to_string(row_bytes) + " bytes of the log");
  }
  if (row_bytes != 0) std::memcpy(data, pack.rows.data(), row_bytes);
  if (napi_create_arraybuffer(env, pack.bytes.size(), &data, &bytes) != napi_ok) {
    return c.fail("no memory for " + std::to_string(pack.bytes.size()) + " bytes of the log");
  }
  if (!pack.bytes.empty()) std::memcpy(data, pack.bytes.data(), pack.bytes.size());
  List strings(env);
  for (const std::string& text : pack.strings) strings.push(string(env, text.c_str(), text.size()));
  List out(env);
  out.push(rows);
  out.push(bytes);
  out.push(strings.array);
  return out.array;
}

napi_value ClearLog(napi_env env, napi_callback_info info) {
  Call c(env, info, "clearLog");
  api()->clear_log();
  return c.undefined();
}

napi_value SetLogLimit(napi_env env, napi_callback_info info) {
  Call c(env, info, "setLogLimit");
  return c.done(api()->set_log_limit(integer(env, c.arg(0))));
}

napi_value SetLogging(napi_env env, napi_callback_info info) {
  Call c(env, info, "setLogging");
  int on = 0;
  if (!boolean_arg(c, c.arg(0), false, "setLogging takes a boolean", on)) return nullptr;
  api()->set_logging(on);
  return c.undefined();
}

napi_value OpenDescriptors(napi_env env, napi_callback_info info) {
  Call c(env, info, "openDescriptors");
  List list(env);
  if (api()->descriptors(collect<kavra_sim_descriptor, descriptor>, &list) != 0) return c.done(-1);
  return list.array;
}

// inject({ fault, chip, line, device, request, nth, count })
napi_value Inject(napi_env env, napi_callback_info info) {
  Call c(env, info, "inject");
  napi_value spec = c.arg(0);
  std::string name;
  bool present = false;
  if (!text(c, property(env, spec, "fault"), "fault", name, present)) return nullptr;
  if (!present) return c.fail("fault is required");
  const int kind = fault_kind(name);
  if (kind < 0) return c.fail("unknown fault '" + name + "' " + fault_names());
  const FaultKind& taken = kFaults[kind];
  if (!known_members(c, spec, fault_members(taken), "fault '" + name + "'")) return nullptr;

  kavra_sim_fault f{};
  f.kind = static_cast<kavra_sim_fault_kind>(kind);
  f.chip = integer(env, property(env, spec, "chip"));
  f.line = integer(env, property(env, spec, "line"));
  f.nth = integer(env, property(env, spec, "nth"));
  f.count = integer(env, property(env, spec, "count"));
  std::string device;
  if ((taken.members & KAVRA_SIM_TAKES_DEVICE) != 0) {
    if (!text(c, property(env, spec, "device"), "device", device, present)) return nullptr;
    if (present) f.device = device.c_str();
  }
  // The request is read once there is a device, so that a missing device
  // is named first.
  if ((taken.members & KAVRA_SIM_TAKES_REQUEST) != 0 && f.device != nullptr) {
    std::string request;
    if (!text(c, property(env, spec, "request"), "request", request, present)) return nullptr;
    if (!present) return c.fail("request is required");
    const int r = index_of(kSpiRequests, request);
    if (r < 0) return c.fail("unknown SPI configuration request '" + request + "'");
    f.request = static_cast<kavra_sim_spi_request>(r);
  }
  return c.done(api()->inject(&f));
}

napi_value ClearFaults(napi_env env, napi_callback_info info) {
  Call c(env, info, "clearFaults");
  api()->clear_faults();
  return c.undefined();
}

// radioState(radio) -> { ce, mode, carrier, variant }
napi_value RadioState(napi_env env, napi_callback_info info) {
  Call c(env, info, "radioState");
  std::string radio;
  kavra_sim_radio_state s{};
  if (!radio_name(c, radio)) return nullptr;
  if (api()->radio_state(radio.c_str(), &s) != 0) return c.done(-1);
  return Object(env)
      .boolean("ce", s.ce != 0)
      .string("mode", s.mode)
      .boolean("carrier", s.carrier != 0)
      .string("variant", s.variant == KAVRA_SIM_PLUS ? "plus" : "older")
      .value();
}

// irq(radio) -> whether the radio's IRQ output is asserted
napi_value Irq(napi_env env, napi_callback_info info) {
  Call c(env, info, "irq");
  std::string radio;
  int asserted = 0;
  if (!radio_name(c, radio)) return nullptr;
  if (api()->irq(radio.c_str(), &asserted) != 0) return c.done(-1);
  napi_value out = nullptr;
  napi_get_boolean(env, asserted != 0, &out);
  return out;
}

// register(radio, addr) -> a number, or a Buffer for the 5-byte registers
napi_value Register(napi_env env, napi_callback_info info) {
  Call c(env, info, "register");
  std::string radio;
  if (!radio_name(c, radio)) return nullptr;
  std::uint8_t value[8] = {};
  std::size_t width = 0;
  if (api()->read_register(radio.c_str(), integer(env, c.arg(1)), value, sizeof value, &width) !=
      0) {
    return c.done(-1);
  }
  return width == 1 ? number(env, value[0]) : buffer(env, value, width);
}

// setRegister(radio, addr, value)
napi_value SetRegister(napi_env env, napi_callback_info info) {
  Call c(env, info, "setRegister");
  std::string radio;
  std::uint8_t byte = 0;
  Bytes value;
  if (!radio_name(c, radio) || !register_value(c, c.arg(2), byte, value)) return nullptr;
  return c.done(
      api()->set_register(radio.c_str(), integer(env, c.arg(1)), value.data, value.length));
}

// override(radio, addr, value | null)
napi_value Override(napi_env env, napi_callback_info info) {
  Call c(env, info, "override");
  std::string radio;
  if (!radio_name(c, radio)) return nullptr;
  const std::int64_t addr = integer(env, c.arg(1));
  if (absent(env, c.arg(2))) return c.done(api()->clear_override(radio.c_str(), addr));
  std::uint8_t byte = 0;
  Bytes value;
  if (!register_value(c, c.arg(2), byte, value)) return nullptr;
  return c.done(api()->override_register(radio.c_str(), addr, value.data, value.length));
}

napi_value Fifo(napi_env env, napi_callback_info info, bool transmit_side) {
  Call c(env, info, transmit_side ? "txFifo" : "rxFifo");
  std::string radio;
  if (!radio_name(c, radio)) return nullptr;
  List list(env);
  const int status =
      transmit_side ? api()->tx_fifo(radio.c_str(), collect<kavra_sim_fifo_entry, tx_entry>, &list)
                    : api()->rx_fifo(radio.c_str(), collect<kavra_sim_fifo_entry, rx_entry>, &list);
  if (status != 0) return c.done(-1);
  return list.array;
}

napi_value RxFifo(napi_env env, napi_callback_info info) { return Fifo(env, info, false); }
napi_value TxFifo(napi_env env, napi_callback_info info) { return Fifo(env, info, true); }

// pushRx(radio, pipe, payload)
napi_value PushRx(napi_env env, napi_callback_info info) {
  Call c(env, info, "pushRx");
  std::string radio;
  Bytes payload;
  if (!radio_name(c, radio) || !bytes(c, c.arg(2), "payload", payload)) return nullptr;
  return c.done(
      api()->push_rx(radio.c_str(), integer(env, c.arg(1)), payload.data, payload.length));
}

// pushTx(radio, payload, { noAck, ackPayload, pipe })
napi_value PushTx(napi_env env, napi_callback_info info) {
  Call c(env, info, "pushTx");
  std::string radio;
  Bytes payload;
  int no_ack = 0;
  int ack_payload = 0;
  napi_value options = c.arg(2);
  if (!radio_name(c, radio) || !bytes(c, c.arg(1), "payload", payload) ||
      !known_members(c, options, kPushTxMembers, "the options") ||
      !flag(c, property(env, options, "noAck"), "noAck", no_ack) ||
      !flag(c, property(env, options, "ackPayload"), "ackPayload", ack_payload)) {
    return nullptr;
  }
  return c.done(api()->push_tx(radio.c_str(), payload.data, payload.length, no_ack, ack_payload,
                               integer(env, property(env, options, "pipe"))));
}

// setLoss({ loss, corrupt, seed })
napi_value SetLoss(napi_env env, napi_callback_info info) {
  Call c(env, info, "setLoss");
  napi_value options = c.arg(0);
  if (!known_members(c, options, kLossMembers, "the loss settings")) return nullptr;
  return c.done(api()->set_loss(real(env, property(env, options, "loss")),
                                real(env, property(env, options, "corrupt")),
                                integer(env, property(env, options, "seed"))));
}

// transmit({ channel, dataRate, address, payload, crcLength, pid, noAck, shockburst })
napi_value Transmit(napi_env env, napi_callback_info info) {
  Call c(env, info, "transmit");
  napi_value spec = c.arg(0);
  if (!known_members(c, spec, kPacketMembers, "the packet")) return nullptr;
  Bytes address;
  Bytes payload;
  kavra_sim_foreign_packet p{};
  p.channel = integer(env, property(env, spec, "channel"));
  p.data_rate = integer(env, property(env, spec, "dataRate"));
  p.crc_length = integer(env, property(env, spec, "crcLength"));
  p.pid = integer(env, property(env, spec, "pid"));
  if (!bytes(c, property(env, spec, "address"), "address", address) ||
      !bytes(c, property(env, spec, "payload"), "payload", payload) ||
      !flag(c, property(env, spec, "noAck"), "noAck", p.no_ack) ||
      !flag(c, property(env, spec, "shockburst"), "shockburst", p.shockburst)) {
    return nullptr;
  }
  p.address = address.data;
  p.address_length = address.length;
  p.payload = payload.data;
  p.payload_length = payload.length;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (api()->transmit(&p, &start, &end) != 0) return c.done(-1);
  return Object(env)
      .number("start", static_cast<double>(start))
      .number("end", static_cast<double>(end))
      .value();
}

// carrier(channel, on)
napi_value Carrier(napi_env env, napi_callback_info info) {
  Call c(env, info, "carrier");
  const std::int64_t channel = integer(env, c.arg(0));
  int on = 0;
  if (!boolean_arg(c, c.arg(1), false, "on must be a boolean", on)) return nullptr;
  return c.done(api()->carrier(channel, on));
}

napi_value Capture(napi_env env, napi_callback_info info) {
  Call c(env, info, "capture");
  List list(env);
  if (api()->capture(collect<kavra_sim_packet, packet>, &list) != 0) return c.done(-1);
  return list.array;
}

napi_value ClearCapture(napi_env env, napi_callback_info info) {
  Call c(env, info, "clearCapture");
  api()->clear_capture();
  return c.undefined();
}

// pcap(path | null)
napi_value Pcap(napi_env env, napi_callback_info info) {
  Call c(env, info, "pcap");
  napi_value v = c.arg(0);
  const napi_valuetype type = type_of(env, v);
  if (type == napi_undefined || type == napi_null) return c.done(api()->pcap(nullptr));
  if (type != napi_string) return c.fail("path must be a string or null");
  const std::string path = utf8(env, v);
  // A C string would end at the NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) return c.fail("path must not hold a NUL character");
  return c.done(api()->pcap(path.c_str()));
}

napi_value Allocations(napi_env env, napi_callback_info) {
  return number(env, static_cast<double>(api()->allocations()));
}

napi_value ResetAllocations(napi_env env, napi_callback_info info) {
  Call c(env, info, "resetAllocations");
  api()->reset_allocations();
  return c.undefined();
}

// exec(file, argv, env): replaces the process with `file` (a path, not
// looked up on PATH), `argv` an array of strings, `env` an object of
// strings. Node.js ignores SIGPIPE and may have blocked or caught signals;
// the program starts as from a shell instead: every signal at its default,
// none blocked, stdin, stdout and stderr open. Returns the errno when
// execve fails, with everything as it was. Needs no simulator (the launcher
// calls it before there is one).
napi_value Exec(napi_env env, napi_callback_info info) {
  Call c(env, info, "exec");
  const auto plain = [&](napi_value v, std::string& out) {
    if (type_of(env, v) != napi_string) return false;
    out = utf8(env, v);
    return out.find('\0') == std::string::npos;
  };
  std::string file;
  if (!plain(c.arg(0), file) || file.empty()) return c.fail("file must be a non-empty string");
  std::vector<std::string> strings[2];
  bool is_array = false;
  napi_is_array(env, c.arg(1), &is_array);
  if (!is_array || type_of(env, c.arg(2)) != napi_object) {
    return c.fail("argv must be an array and env an object");
  }
  napi_value keys = nullptr;
  napi_get_all_property_names(
      env, c.arg(2), napi_key_own_only,
      static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
      napi_key_numbers_to_strings, &keys);
  for (int part = 0; part < 2; ++part) {
    napi_value list = part == 0 ? c.arg(1) : keys;
    std::uint32_t count = 0;
    napi_get_array_length(env, list, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value item = nullptr;
      napi_get_element(env, list, i, &item);
      std::string s;
      std::string value;
      if (part == 1) {
        napi_value v = nullptr;
        napi_get_property(env, c.arg(2), item, &v);
        if (!plain(item, s) || s.empty() || s.find('=') != std::string::npos || !plain(v, value)) {
          return c.fail("env must map names without '=' to strings without NUL");
        }
        s += '=' + value;
      } else if (!plain(item, s)) {
        return c.fail("argv must hold strings without NUL");
      }
      strings[part].push_back(std::move(s));
    }
  }
  std::vector<char*> pointers[2];
  for (int part = 0; part < 2; ++part) {
    for (std::string& s : strings[part]) pointers[part].push_back(s.data());
    pointers[part].push_back(nullptr);
  }
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  struct sigaction saved[NSIG] = {};
  bool changed[NSIG] = {};  // not SIGKILL, SIGSTOP and the C library's own
  for (int sig = 1; sig < NSIG; ++sig) changed[sig] = sigaction(sig, &defaults, &saved[sig]) == 0;
  sigset_t none;
  sigset_t mask;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &mask);
  // Node.js marks the descriptors it inherits close-on-exec as it starts;
  // the program gets stdin, stdout and stderr as the launcher got them.
  int stdio_flags[3];
  for (int fd = 0; fd < 3; ++fd) {
    stdio_flags[fd] = fcntl(fd, F_GETFD);
    if (stdio_flags[fd] > 0) fcntl(fd, F_SETFD, stdio_flags[fd] & ~FD_CLOEXEC);
  }
  execve(file.c_str(), pointers[0].data(), pointers[1].data());
  const int error = errno;
  for (int fd = 0; fd < 3; ++fd) {
    if (stdio_flags[fd] > 0) fcntl(fd, F_SETFD, stdio_flags[fd]);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (changed[sig]) sigaction(sig, &saved[sig], nullptr);
  }
  return number(env, error);
}

}  // namespace

NAPI_MODULE_INIT() {
  struct Function {
    const char* name;
    napi_callback callback;
  };
  // Without the simulator only available() and exec() may be called;
  // sim/index.js checks it first.
  static constexpr Function kFunctions[] = {
      {"available", Available},
      {"reset", Reset},
      {"topology", Topology},
      {"defaultTopology", DefaultTopology},
      {"now", Now},
      {"advance", Advance},
      {"timeModel", TimeModel},
      {"log", Log},
      {"clearLog", ClearLog},
      {"setLogLimit", SetLogLimit},
      {"setLogging", SetLogging},
      {"openDescriptors", OpenDescriptors},
      {"inject", Inject},
      {"clearFaults", ClearFaults},
      {"radioState", RadioState},
      {"irq", Irq},
      {"register", Register},
      {"setRegister", SetRegister},
      {"override", Override},
      {"rxFifo", RxFifo},
      {"txFifo", TxFifo},
      {"pushRx", PushRx},
      {"pushTx", PushTx},
      {"setLoss", SetLoss},
      {"transmit", Transmit},
      {"carrier", Carrier},
      {"capture", Capture},
      {"clearCapture", ClearCapture},
      {"pcap", Pcap},
      {"allocations", Allocations},
      {"resetAllocations", ResetAllocations},
      {"exec", Exec},
  };
  for (const Function& f : kFunctions) {
    napi_value fn = nullptr;
    napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.callback, nullptr, &fn);
    napi_set_named_property(env, exports, f.name, fn);
  }
  return exports;
}
