// The control interface of sim/include/kavra_sim.h: each call checks its
// arguments, then acts on the simulator with its lock held. Lists are
// copied under the lock and visited after it is released. A call is the
// simulator's own work, its visits included, so its allocations are not
// counted.
#include "sim/include/kavra_sim.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>  // std::unique_lock over SimLock
#include <new>
#include <string>
#include <vector>

#include "sim/air/packet.hpp"
#include "sim/chip/chip.hpp"
#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/clock.hpp"
#include "sim/preload/simulator.hpp"

namespace kavra::sim {

namespace {

// The conversions below cast between the simulator's enums and the interface's by number. These
// assertions stop the build when a pinned enumerator gets a different number on one side, which
// the casts themselves would let through.
static_assert(static_cast<int>(LogKind::Opendir) == KAVRA_SIM_LOG_OPENDIR);
static_assert(static_cast<int>(SpiRequest::RdLsbFirst) == KAVRA_SIM_RD_LSB_FIRST);
static_assert(static_cast<int>(GpioRequest::SetConfig) == KAVRA_SIM_GPIO_SETCONFIG);
static_assert(static_cast<int>(GpioRequest::LineEvent) == KAVRA_SIM_GPIO_LINEEVENT);
static_assert(static_cast<int>(GpioRequest::EventRead) == KAVRA_SIM_GPIO_EVENTREAD);
static_assert(static_cast<int>(FileKind::Spidev) == KAVRA_SIM_FD_SPIDEV);
static_assert(static_cast<int>(FileKind::LineEvent) == KAVRA_SIM_FD_LINEEVENT);
static_assert(static_cast<int>(FileKind::LineRequest) == KAVRA_SIM_FD_LINEREQUEST);
static_assert(static_cast<int>(Variant::Older) == KAVRA_SIM_OLDER);
static_assert(static_cast<int>(Rate::Kbps250) == KAVRA_SIM_250KBPS);
static_assert(static_cast<int>(TimeModel::Deterministic) == KAVRA_SIM_TIME_DETERMINISTIC);

// The largest integer a JavaScript number holds exactly.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
constexpr auto kMaxLogLimit = static_cast<std::int64_t>(Log::kMaxLimit);
// Below kMaxSafeInteger, so a JavaScript caller can pass any accepted count exactly.
constexpr std::int64_t kMaxFaultCount = 1000000000000000;
constexpr std::int64_t kMaxChip = 255;
constexpr std::int64_t kMaxLine = 65535;
// The ranges that integer() checks include both ends, so the highest index is one less than the
// count.
constexpr std::int64_t kHighestRegister = chip::REGISTER_COUNT - 1;
constexpr std::int64_t kHighestPipe = chip::PIPE_COUNT - 1;

// ---------------------------------------------------------------------------
// Refusals: each check records the first reason on the calling thread and
// returns false, so that checks chained with && stop at the first one.

thread_local std::string t_error;
// The operating system's part of the last refusal. An error of 0 means that the refusal came from
// an argument check.
thread_local SystemFailure t_system;
// Storage for what failure() returns. Its pointers lead into t_error and t_system of the same
// thread, so they hold until that thread's next refusal.
thread_local kavra_sim_failure t_failure;

// Clears t_system too, or failure() would pair this message with the errno of an earlier refusal.
// A call that succeeds leaves both as they were, so the message means something just after a call
// that returned -1.
bool refuse(std::string message) {
  t_error = std::move(message);
  t_system = SystemFailure{};
  return false;
}

// The operating system refused: the message, with errno, call and file.
bool refuse(const SystemFailure& f) {
  t_error = f.message;
  t_system = f;
  return false;
}

// The unset marker is tested before the range, so a missing argument is reported as required and
// not as out of range. Both ends are allowed: with 0 to 255, 255 passes and 256 is refused.
bool integer(const char* name, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  if (value == KAVRA_SIM_UNSET) return refuse(std::string(name) + " is required");
  if (value < lo || value > hi) {
    return refuse(std::string(name) + " must be an integer from " + std::to_string(lo) + " to " +
                  std::to_string(hi));
  }
  return true;
}

// An optional integer: not given takes `fallback`.
bool integer_or(const char* name, std::int64_t& value, std::int64_t lo, std::int64_t hi,
                std::int64_t fallback) {
  // The fallback is not held against the range. fault_member relies on this when it passes -1 with
  // a lower bound of 0.
  if (value == KAVRA_SIM_UNSET) {
    value = fallback;
    return true;
  }
  return integer(name, value, lo, hi);
}

// A probability: NaN (not given) takes 0.
bool probability(const char* name, double& value) {
  if (std::isnan(value)) {
    value = 0;
    return true;
  }
  if (!(value >= 0 && value <= 1))
    return refuse(std::string(name) + " must be a number from 0 to 1");
  return true;
}

// The length is checked before the pointer, and a null pointer is accepted with length 0. Where
// min is 0, as for the payload in transmit, an empty argument may therefore come as null.
bool bytes(const char* name, const std::uint8_t* data, std::size_t length, std::size_t min,
           std::size_t max) {
  if (length < min || length > max) {
    return refuse(std::string(name) + " must hold " + std::to_string(min) + " to " +
                  std::to_string(max) + " bytes");
  }
  if (length != 0 && data == nullptr) return refuse(std::string(name) + " is required");
  return true;
}

// Lets a pointer test stand in a && chain with the other checks. The refusal is recorded just when
// `present` is false.
bool given(const char* name, bool present) {
  return present || refuse(std::string(name) + " is required");
}

// Length 0 returns before `data` is used, since bytes() lets it be null then.
std::vector<std::uint8_t> copy(const std::uint8_t* data, std::size_t length) {
  return length == 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(data, data + length);
}

// ---------------------------------------------------------------------------
// The simulator, locked for one call.

class Locked {
 public:
  // Every call first brings the world up to the program's time.
  Locked() : sim_(Simulator::instance()), lock_(sim_.mutex) { catch_up(sim_.world()); }
  Simulator& operator*() { return sim_; }
  Simulator* operator->() { return &sim_; }
  World& world() { return sim_.world(); }

  // The world index of the transceiver on spidev `name`.
  bool radio(const char* name, int& index) {
    // The null test must come first: the lookup and the message below both use the name as a
    // string. On refusal `index` may already hold the negative lookup result, so callers must not
    // use it.
    if (!given("radio", name != nullptr)) return false;
    index = sim_.devices().radio(name);
    return index >= 0 || refuse(std::string("no transceiver on spidev ") + name);
  }

 private:
  // The order of these two members matters. Members are initialised as declared, and lock_ takes
  // the mutex of the simulator that sim_ refers to. The constructor's body, and so catch_up, then
  // runs with the lock held until the object goes out of scope.
  Simulator& sim_;
  std::unique_lock<SimLock> lock_;
};

// An index outside the list, -1 included, gives an empty string instead of null. Any other result
// points into `names`, which must outlive the record that carries it.
const char* name_at(const std::vector<std::string>& names, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < names.size()
             ? names[static_cast<std::size_t>(index)].c_str()
             : "";
}

// Turns a check's result into the interface's return code: 0 for success, -1 for a refusal whose
// reason is already recorded.
int done(bool ok) { return ok ? 0 : -1; }

// ---------------------------------------------------------------------------
// Topology and clock

const char* error() { return t_error.c_str(); }

// Fills the calling thread's record anew from the last refusal. The call and path are null unless
// the operating system refused, so a caller can tell the two sorts apart by them or by the error
// number.
const kavra_sim_failure* failure() {
  const bool system = t_system.error != 0;
  t_failure = {t_error.c_str(), t_system.error, system ? t_system.call : nullptr,
               system ? t_system.path.c_str() : nullptr};
  return &t_failure;
}

// A null text stands for the default topology. The text is parsed into a local topology before the
// lock is taken, so a refused one leaves the running simulator as it was.
int reset(const char* text) {
  AllocationPause pause;
  Topology t = default_topology();
  std::string why;
  if (text != nullptr && !topology_from_json(text, t, why)) {
    return done(refuse("invalid topology: " + why));
  }
  Locked sim;
  sim->apply_topology(t);
  return 0;
}

// The text belongs to the caller of this function and is passed for the length of the visit, so a
// visitor that wants it later must copy it. The size leaves out the terminating zero.
int visit_text(const std::string& text, kavra_sim_text_fn visit, void* context) {
  if (!given("visit", visit != nullptr)) return -1;
  visit(context, text.c_str(), text.size());
  return 0;
}

int topology(kavra_sim_text_fn visit, void* context) {
  AllocationPause pause;
  Topology t;
  {
    Locked sim;
    t = sim->topology();
  }
  return visit_text(topology_to_json(t), visit, context);
}

int default_topology_text(kavra_sim_text_fn visit, void* context) {
  AllocationPause pause;
  return visit_text(topology_to_json(default_topology()), visit, context);
}

uint64_t now() {
  // The catch-up lets the chips' due events happen, and on a shared air the
  // clock is the server's: either is the simulator's own work, nothing here
  // counts as the program's allocation.
  AllocationPause pause;
  Locked sim;
  return sim.world().now();
}

// The check refuses negative values before the cast to Nanos. Locked has already caught up with
// the program's time, so `ns` counts from the present. With real time and a world of its own,
// skip_ahead also adds `ns` to the lead, which keeps the chips' clock ahead by that much from then
// on.
int advance(std::int64_t ns) {
  AllocationPause pause;
  if (!integer("ns", ns, 0, kMaxSafeInteger)) return -1;
  Locked sim;
  skip_ahead(sim.world(), static_cast<Nanos>(ns));
  return 0;
}

// Needs neither the lock nor a pause: it reads one value, which start_clock sets.
int model() { return static_cast<int>(time_model()); }

// ---------------------------------------------------------------------------
// The log

kavra_sim_log_entry record_of(const LogRecord& e, const std::vector<std::string>& spidevs,
                              const std::vector<std::string>& radios) {
  // Zeroed first, so members that a kind of entry does not set stay 0 or null. The result owns
  // nothing: its data pointers lead into the record `e` and its names into the two lists, and all
  // of them must live until the visit is over.
  kavra_sim_log_entry r{};
  r.t = e.t;
  r.kind = static_cast<kavra_sim_log_kind>(e.kind);
  r.ok = e.ok ? 1 : 0;
  r.error = e.err;
  r.chip = e.chip;
  r.line = e.line;
  r.fd = e.fd;
  const std::uint8_t* data = e.data();
  switch (e.kind) {
    case LogKind::Spi: {
      // The bytes sent, then those received; a failed message received none.
      const std::size_t sent = e.ok ? e.length / 2 : e.length;
      r.device = name_at(spidevs, e.device);
      r.tx = data;
      r.tx_length = sent;
      // A successful message of 3 bytes has e.length 6: tx is the first 3 bytes and rx the 3 from
      // data + 3. A failed one of 3 bytes has e.length 3, so tx_length is 3 and rx_length 0.
      r.rx = data + sent;
      r.rx_length = e.length - sent;
      break;
    }
    case LogKind::SpiConfig:
      r.device = name_at(spidevs, e.device);
      r.spi_request = static_cast<kavra_sim_spi_request>(e.request);
      r.value = static_cast<std::uint32_t>(e.value);
      break;
    case LogKind::Ce:
      r.value = static_cast<std::uint32_t>(e.value);
      r.level = e.level;
      r.ce = e.ce;
      // For this kind e.device indexes the transceivers, not the spidevs. A negative ce leaves the
      // radio null, which differs from the empty string name_at gives for an unknown index.
      r.radio = e.ce >= 0 ? name_at(radios, e.device) : nullptr;
      break;
    case LogKind::Sleep:
      r.ns = e.value;
      r.call = e.request == 1 ? KAVRA_SIM_NANOSLEEP : KAVRA_SIM_CLOCK_NANOSLEEP;
      // A sleep keeps its clock id in the record's line member. The general copy above has put
      // that id into r.line, so it is moved to r.clock and r.line is set back to -1.
      r.clock = e.line;
      r.line = -1;
      break;
    case LogKind::Gpio:
      r.gpio_request = static_cast<kavra_sim_gpio_request>(e.request);
      // The offsets (4-byte aligned: the data starts 8-byte aligned), the
      // default values, the consumer.
      r.offsets = reinterpret_cast<const std::uint32_t*>(data);
      r.offset_count = e.lines;
      r.flags = static_cast<std::uint32_t>(e.value);
      // Each offset takes 4 bytes and each default value 1. With two lines the offsets fill bytes
      // 0 to 7, the defaults bytes 8 and 9, and the consumer starts at byte 10, which is 5 * 2. A
      // request other than a line handle gets an empty consumer here.
      r.defaults = data + 4 * e.lines;
      r.default_count = e.lines;
      r.consumer = e.request == static_cast<std::uint8_t>(GpioRequest::LineHandle)
                       ? reinterpret_cast<const char*>(data + 5 * e.lines)
                       : "";
      if (e.request == static_cast<std::uint8_t>(GpioRequest::LineEvent)) {
        // One offset, no default values, the consumer; the event flags above
        // the handle flags.
        r.default_count = 0;
        r.consumer = reinterpret_cast<const char*>(data + 4);
        // One 64-bit value carries both sets of flags: the upper 32 bits go here, and the lower 32
        // are already in r.flags.
        r.value = static_cast<std::uint32_t>(e.value >> 32);
      }
      // Setting the counts to 0 is what marks the lists as empty. The pointers set above stay
      // non-null, so a visitor must go by the counts.
      if (e.request == static_cast<std::uint8_t>(GpioRequest::EventRead)) {
        r.offset_count = 0;
        r.default_count = 0;
        r.value = static_cast<std::uint32_t>(e.value);
      }
      break;
    case LogKind::Open:
    case LogKind::Close:
    case LogKind::Opendir:
      r.path = reinterpret_cast<const char*>(data);
      break;
  }
  return r;
}

// The entries are copied as they lie in the log's block, in one piece.
int log(kavra_sim_log_fn visit, void* context) {
  AllocationPause pause;
  if (!given("visit", visit != nullptr)) return -1;
  std::vector<std::byte> block;
  std::vector<std::string> spidevs;
  std::vector<std::string> radios;
  {
    // The names are taken under the same lock as the entries, so a reset from another thread
    // cannot come between them and change what the indexes refer to.
    Locked sim;
    sim->log().copy(block);
    for (const auto& s : sim->devices().spidevs()) spidevs.push_back(s->name());
    radios = sim->devices().radio_names();
  }
  // Records differ in length, so each one says through size() where the next begins. The block
  // must not be changed during the loop, because every `r` points into it.
  for (std::size_t at = 0; at < block.size();) {
    const auto& e = *std::launder(reinterpret_cast<const LogRecord*>(block.data() + at));
    const kavra_sim_log_entry r = record_of(e, spidevs, radios);
    visit(context, &r);
    at += e.size();
  }
  return 0;
}

void clear_log() {
  AllocationPause pause;
  Locked sim;
  sim->log().clear();
}

int set_log_limit(std::int64_t n) {
  AllocationPause pause;
  // Not given restores the default limit, while 0 is accepted as a limit of its own.
  if (!integer_or("n", n, 0, kMaxLogLimit, static_cast<std::int64_t>(Log::kDefaultLimit))) {
    return -1;
  }
  Locked sim;
  sim->log().set_limit(static_cast<std::size_t>(n));
  return 0;
}

void set_logging(int on) {
  AllocationPause pause;
  Locked sim;
  sim->log().set_enabled(on != 0);
}

int descriptors(kavra_sim_descriptor_fn visit, void* context) {
  AllocationPause pause;
  if (!given("visit", visit != nullptr)) return -1;
  // Holds the path as its own string: once the lock is released another thread may close the file,
  // and a pointer into it would dangle during the visit.
  struct Copy {
    int fd;
    std::string path;
    FileKind kind;
    bool stale;
  };
  std::vector<Copy> copies;
  {
    Locked sim;
    for (const auto& [fd, f] : sim->files().list()) {
      copies.push_back({fd, f->path(), f->kind(), !sim->files().current(*f)});
    }
  }
  for (const Copy& c : copies) {
    const kavra_sim_descriptor d{c.fd, c.path.c_str(),
                                 static_cast<kavra_sim_descriptor_kind>(c.kind), c.stale ? 1 : 0};
    visit(context, &d);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Faults

// A fault kind: the rule it arms and the members it takes.
struct FaultKind {
  FaultPoint point;
  int error;
  int members;  // KAVRA_SIM_TAKES_* and KAVRA_SIM_COUNTED
};

// Makes one table entry from each item of KAVRA_SIM_FAULT_KINDS, in the list's order. inject()
// uses the kind's number as the index, so that order must agree with the numbering of the kinds.
#define KAVRA_SIM_FAULT_KIND(kind, name, at, errno_value, takes) \
  {FaultPoint::at, errno_value, takes},
constexpr FaultKind kFaultKinds[] = {KAVRA_SIM_FAULT_KINDS(KAVRA_SIM_FAULT_KIND)};
#undef KAVRA_SIM_FAULT_KIND

// A member of a fault: required by a kind that takes it, unless the kind is
// counted (then not given is any: -1).
bool fault_member(const FaultKind& kind, int member, const char* name, std::int64_t value,
                  std::int64_t hi, int& out) {
  // A member the kind does not take is ignored, whatever its value, and `out` keeps the rule's
  // default.
  if ((kind.members & member) == 0) return true;
  std::int64_t v = value;
  if ((kind.members & KAVRA_SIM_COUNTED) != 0) {
    if (!integer_or(name, v, 0, hi, -1)) return false;
  } else if (!integer(name, v, 0, hi)) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

// Works on a copy of the caller's struct and builds the whole rule before it takes the lock, so a
// refused fault arms nothing.
int inject(const kavra_sim_fault* fault) {
  AllocationPause pause;
  if (!given("fault", fault != nullptr)) return -1;
  const kavra_sim_fault f = *fault;
  // As an unsigned index a negative kind becomes a huge number, so the one comparison below
  // refuses it along with kinds past the end.
  const auto index = static_cast<std::size_t>(f.kind);
  if (index >= std::size(kFaultKinds)) {
    return done(refuse("unknown fault kind " + std::to_string(static_cast<int>(f.kind))));
  }
  const FaultKind& kind = kFaultKinds[index];
  FaultRule rule;
  rule.point = kind.point;
  rule.error = kind.error;
  if ((kind.members & KAVRA_SIM_COUNTED) != 0) {
    std::int64_t nth = f.nth;
    std::int64_t count = f.count;
    // For a counted kind, nth falls back to 0 and count to 1, and a count of 0 is refused. A kind
    // that is not counted skips this block and keeps the rule's own defaults.
    if (!integer_or("nth", nth, 0, kMaxFaultCount, 0) ||
        !integer_or("count", count, 1, kMaxFaultCount, 1)) {
      return -1;
    }
    rule.nth = static_cast<std::uint64_t>(nth);
    rule.count = static_cast<std::uint64_t>(count);
  }
  if (!fault_member(kind, KAVRA_SIM_TAKES_CHIP, "chip", f.chip, kMaxChip, rule.chip) ||
      !fault_member(kind, KAVRA_SIM_TAKES_LINE, "line", f.line, kMaxLine, rule.line)) {
    return -1;
  }
  if ((kind.members & KAVRA_SIM_TAKES_DEVICE) != 0) {
    // A counted kind may leave the device out, and the rule's device then stays at its default.
    // For other kinds that take a device it is required.
    if (f.device != nullptr) {
      rule.device = f.device;
    } else if ((kind.members & KAVRA_SIM_COUNTED) == 0) {
      return done(refuse("device is required"));
    }
  }
  if ((kind.members & KAVRA_SIM_TAKES_REQUEST) != 0) {
    if (const int request = f.request; request < 0 || request > KAVRA_SIM_RD_LSB_FIRST) {
      return done(refuse("unknown SPI configuration request " + std::to_string(request)));
    }
    rule.request = static_cast<int>(f.request);
  }
  Locked sim;
  sim->faults().arm(std::move(rule));
  return 0;
}

void clear_faults() {
  AllocationPause pause;
  Locked sim;
  sim->faults().clear();
}

// ---------------------------------------------------------------------------
// Radios

// Called once addr is known to be a register address.
std::size_t register_width(std::int64_t addr) {
  // This is the most bytes a register takes, used as an upper bound: a shorter value for an
  // address register passes the check too.
  return chip::is_address_register(static_cast<std::uint8_t>(addr)) ? chip::MAX_ADDRESS_LENGTH : 1;
}

int radio_state(const char* radio, kavra_sim_radio_state* out) {
  AllocationPause pause;
  Locked sim;
  int r = 0;
  if (!sim.radio(radio, r) || !given("out", out != nullptr)) return -1;
  World& w = sim.world();
  out->ce = w.ce(r) ? 1 : 0;
  out->mode = w.mode(r);
  out->carrier = w.carrier_on(r) ? 1 : 0;
  out->variant = static_cast<kavra_sim_variant>(w.spec(r).variant);
  return 0;
}

int irq(const char* radio, int* asserted) {
  AllocationPause pause;
  Locked sim;
  int r = 0;
  if (!sim.radio(radio, r) || !given("asserted", asserted != nullptr)) return -1;
  *asserted = sim.world().irq_asserted(r) ? 1 : 0;
  return 0;
}

// Copies no more than `size` bytes but reports the register's full width. A caller can pass size 0
// with a null `out` to learn the width first, and can tell a cut-off value by a width above its
// size.
int read_register(const char* radio, std::int64_t addr, std::uint8_t* out, std::size_t size,
                  std::size_t* width) {
  AllocationPause pause;
  Locked sim;
  int r = 0;
  if (!sim.radio(radio, r) || !integer("addr", addr, 0, kHighestRegister)) return -1;
  if (size != 0 && !given("out", out != nullptr)) return -1;
  const std::vector<std::uint8_t> value = sim.world().reg_bytes(r, static_cast<std::uint8_t>(addr));
  for (std::size_t i = 0; i < value.size() && i < size; ++i) out[i] = value[i];
  if (width != nullptr) *width = value.size();
  return 0;
}

// Presets a register's stored value (set_reg) or what its reads return
// (override_reg), after the same checks of the radio, address and bytes.
template <class Store>
int store_register(const char* radio, std::int64_t addr, const std::uint8_t* value,
                   std::size_t length, Store store) {
  AllocationPause pause;
  Locked sim;
  int r = 0;
  // The order of the chain matters: register_width narrows the address to 8 bits, which is sound
  // once integer() has bounded it. Without that check, 256 would be taken for register 0.
  if (!sim.radio(radio, r) || !integer("addr", addr, 0, kHighestRegister) ||
      !bytes("value", value, length, 1, register_width(addr))) {
    return -1;
  }
  (sim.world().*store)(r, static_cast<std::uint8_t>(addr), copy(value, length));
  return 0;
}

int set_register(const char* radio, std::int64_t addr, const std::uint8_t* value,
                 std::size_t length) {
  return store_register(radio, addr, value, length, &World::set_reg);
}

int override_register(const char* radio, std::int64_t addr, const std::uint8_t* value,
                      std::size_t length) {
  return store_register(radio, addr, value, length, &World::override_reg);
}

int clear_override(const char* radio, std::int64_t addr) {
  AllocationPause pause;
  Locked sim;
  int r = 0;
  if (!sim.radio(radio, r) || !integer("addr", addr, 0, kHighestRegister)) return -1;
  // An empty optional in place of bytes ends the override. override_register cannot ask for this,
  // because it requires at least one byte.
  sim.world().override_reg(r, static_cast<std::uint8_t>(addr), std::nullopt);
  return 0;
}

// The entries are copies, and each record points into its entry's payload. They are gone when this
// returns, so a visitor must copy what it wants to keep.
int visit_fifo(const char* radio, bool transmit_side, kavra_sim_fifo_fn visit, void* context) {
  AllocationPause pause;
  std::vector<FifoEntry> entries;
  {
    Locked sim;
    int r = 0;
    if (!sim.radio(radio, r) || !given("visit", visit != nullptr)) return -1;
    entries = transmit_side ? sim.world().tx_fifo(r) : sim.world().rx_fifo(r);
  }
  for (const FifoEntry& e : entries) {
    const kavra_sim_fifo_entry record{e.payload.data(), e.payload.size(), e.pipe, e.no_ack ? 1 : 0,
                                      e.ack_payload ? 1 : 0};
    visit(context, &record);
  }
  return 0;
}

int rx_fifo(const char* radio, kavra_sim_fifo_fn visit, void* context) {
  return visit_fifo(radio, false, visit, context);
}

int tx_fifo(const char* radio, kavra_sim_fifo_fn visit, void* context) {
  return visit_fifo(radio, true, visit, context);
}

int push_rx(const char* radio, std::int64_t pipe, const std::uint8_t* payload, std::size_t length) {
  AllocationPause pause;
  Locked sim;
  int r = 0;
  // Unlike in push_tx, the pipe must be given here. An empty payload is refused by both.
  if (!sim.radio(radio, r) || !integer("pipe", pipe, 0, kHighestPipe) ||
      !bytes("payload", payload, length, 1, chip::MAX_PAYLOAD)) {
    return -1;
  }
  FifoEntry e;
  e.pipe = static_cast<int>(pipe);
  e.payload = copy(payload, length);
  sim.world().push_rx(r, e);
  return 0;
}

// The pipe is optional and becomes 0 when not given. It is stored whether or not ack_payload is
// set.
int push_tx(const char* radio, const std::uint8_t* payload, std::size_t length, int no_ack,
            int ack_payload, std::int64_t pipe) {
  AllocationPause pause;
  Locked sim;
  int r = 0;
  if (!sim.radio(radio, r) || !bytes("payload", payload, length, 1, chip::MAX_PAYLOAD) ||
      !integer_or("pipe", pipe, 0, kHighestPipe, 0)) {
    return -1;
  }
  FifoEntry e;
  e.payload = copy(payload, length);
  e.no_ack = no_ack != 0;
  e.ack_payload = ack_payload != 0;
  e.pipe = static_cast<int>(pipe);
  sim.world().push_tx(r, e);
  return 0;
}

// ---------------------------------------------------------------------------
// The air

int set_loss(double loss, double corrupt, std::int64_t seed) {
  AllocationPause pause;
  // The checks write their fallbacks into the parameters, so from here on unset probabilities are
  // 0 and an unset seed is 1.
  if (!probability("loss", loss) || !probability("corrupt", corrupt) ||
      !integer_or("seed", seed, 0, kMaxSafeInteger, 1)) {
    return -1;
  }
  Locked sim;
  sim.world().set_loss(loss, corrupt, static_cast<std::uint64_t>(seed));
  return 0;
}

int transmit(const kavra_sim_foreign_packet* packet, uint64_t* start, uint64_t* end) {
  AllocationPause pause;
  if (!given("packet", packet != nullptr)) return -1;
  // A copy, because integer_or writes the defaults for the CRC length and the packet id into it
  // and the caller's packet is const.
  kavra_sim_foreign_packet p = *packet;
  if (!integer("channel", p.channel, 0, ForeignPacket::kMaxChannel) ||
      !integer("dataRate", p.data_rate, KAVRA_SIM_1MBPS, KAVRA_SIM_250KBPS) ||
      !bytes("address", p.address, p.address_length, ForeignPacket::kMinAddressLength,
             chip::MAX_ADDRESS_LENGTH) ||
      !bytes("payload", p.payload, p.payload_length, 0, chip::MAX_PAYLOAD) ||
      !integer_or("crcLength", p.crc_length, 0, ForeignPacket::kMaxCrcLength, 2) ||
      !integer_or("pid", p.pid, 0, ForeignPacket::kMaxPid, 0)) {
    return -1;
  }
  ForeignPacket f;
  f.channel = static_cast<int>(p.channel);
  f.rate = static_cast<Rate>(p.data_rate);
  f.address = copy(p.address, p.address_length);
  f.payload = copy(p.payload, p.payload_length);
  f.crc_length = static_cast<int>(p.crc_length);
  f.pid = static_cast<int>(p.pid);
  f.no_ack = p.no_ack != 0;
  f.shockburst = p.shockburst != 0;
  Locked sim;
  // Read under the same lock as the transmission and before it, so that no other call can move the
  // clock in between. The end time is this plus the packet's air time, and either output may be
  // null.
  const Nanos from = sim.world().now();
  sim.world().transmit_foreign(f);
  if (start != nullptr) *start = from;
  if (end != nullptr) *end = from + air::air_time(f);
  return 0;
}

int carrier(std::int64_t channel, int on) {
  AllocationPause pause;
  if (!integer("channel", channel, 0, ForeignPacket::kMaxChannel)) return -1;
  Locked sim;
  sim.world().set_foreign_carrier(static_cast<int>(channel), on != 0);
  return 0;
}

int capture(kavra_sim_packet_fn visit, void* context) {
  AllocationPause pause;
  if (!given("visit", visit != nullptr)) return -1;
  std::vector<AirPacket> packets;
  std::vector<std::string> radios;
  {
    Locked sim;
    packets = sim.world().capture();
    radios = sim->devices().radio_names();
  }
  for (const AirPacket& p : packets) {
    kavra_sim_packet r{};
    r.start = p.start;
    r.end = p.end;
    r.channel = p.channel;
    r.data_rate = static_cast<kavra_sim_rate>(p.rate);
    r.address = p.address.data();
    r.address_length = p.address.size();
    r.payload = p.payload.data();
    r.payload_length = p.payload.size();
    r.pid = p.pid;
    r.no_ack = p.no_ack ? 1 : 0;
    r.ack = p.is_ack ? 1 : 0;
    r.shockburst = p.shockburst ? 1 : 0;
    r.crc_length = p.crc_length;
    r.crc = p.crc;
    r.raw = p.raw.data();
    r.raw_length = p.raw.size();
    // A negative source marks a packet that none of the simulated transceivers sent. An index past
    // the list gives an empty name instead.
    r.source = p.source >= 0 ? name_at(radios, p.source) : "foreign";
    r.lost = p.lost ? 1 : 0;
    r.corrupted = p.corrupted ? 1 : 0;
    visit(context, &r);
  }
  return 0;
}

void clear_capture() {
  AllocationPause pause;
  Locked sim;
  sim.world().clear_capture();
}

// A path starts a capture and null ends the current one. The empty string is refused, so that it
// is not mistaken for either.
int pcap(const char* path) {
  AllocationPause pause;
  if (path != nullptr && path[0] == '\0') return done(refuse("path must not be empty"));
  Locked sim;
  if (path == nullptr) {
    // A capture that stopped on a failed write reports it here, as close(2)
    // reports a write that failed after write(2) returned. A new capture
    // forgets it.
    SystemFailure earlier;
    const bool failed = sim->air_tap().take_failure(earlier);
    sim->air_tap().close();
    return failed ? done(refuse(earlier)) : 0;
  }
  SystemFailure f;
  if (!sim->air_tap().open(path, f)) return done(refuse(f));
  return 0;
}

// The entries are matched to the struct's members by position. Several neighbours share a
// signature, such as rx_fifo and tx_fifo, so swapping them would still compile and send callers to
// the wrong function.
constexpr kavra_sim_api_v1 kApiV1 = {
    error,
    reset,
    topology,
    default_topology_text,
    now,
    advance,
    log,
    clear_log,
    set_log_limit,
    set_logging,
    descriptors,
    inject,
    clear_faults,
    radio_state,
    read_register,
    set_register,
    override_register,
    clear_override,
    rx_fifo,
    tx_fifo,
    push_rx,
    push_tx,
    set_loss,
    transmit,
    carrier,
    capture,
    clear_capture,
    pcap,
    kavra::sim::allocations,
    kavra::sim::reset_allocations,
    failure,
    irq,
    model,
};

}  // namespace

}  // namespace kavra::sim

// Exported by name so that a program can look it up at run time. An unknown version gets null
// instead of a table whose layout the caller does not expect. The table is static and needs no
// release.
extern "C" __attribute__((visibility("default"))) const kavra_sim_api_v1* kavra_sim_api(
    int version) {
  return version == 1 ? &kavra::sim::kApiV1 : nullptr;
}
