#include "sim/preload/simulator.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/link/client.hpp"
#include "sim/link/protocol.hpp"
#include "sim/link/server.hpp"

namespace kavra::sim {

namespace {

constexpr std::string_view kGpioChipPrefix = "/dev/gpiochip";
constexpr std::string_view kSpidevPrefix = "/dev/spidev";
constexpr std::string_view kGpioChipName = "gpiochip";
constexpr std::string_view kSpidevName = "spidev";

// What spidev reports as its clock before the program sets one: the
// maximum frequency a board's device tree usually gives the device.
constexpr std::uint32_t kDefaultSpiSpeedHz = 125000000;

__attribute__((tls_model("initial-exec"))) thread_local bool t_radio_thread = false;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Plain decimal without leading zeros, as the kernel names its devices.
bool device_number(std::string_view s, int& out) {
  if (!all_digits(s) || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  out = n;
  return true;
}

bool read_topology_file(const char* path, Topology& out, std::string& error) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    error = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return topology_from_json(text, out, error);
}

// The shared air the program is on (sim/link): KAVRA_SIM_AIR and
// KAVRA_SIM_BOARD, else the topology's "air" and "board". A program without
// an air name keeps a world of its own.
void join_air(const Topology& t) {
  std::string names[2] = {t.air, t.board};
  const char* variables[2] = {"KAVRA_SIM_AIR", "KAVRA_SIM_BOARD"};
  for (int i = 0; i < 2; ++i) {
    const char* value = std::getenv(variables[i]);
    if (value == nullptr || value[0] == '\0') continue;
    if (!link::valid_name(value)) {
      std::fprintf(stderr, "kavra-sim: %s must be %s, not '%s'\n", variables[i], link::kNameRule,
                   value);
      std::_Exit(2);
    }
    names[i] = value;
  }
  if (!names[0].empty()) link::Client::start(names[0], names[1]);
}

}  // namespace

std::atomic<std::uint8_t> Simulator::virtual_fds_[Simulator::kMaxFd];

bool on_radio_thread() { return t_radio_thread; }
void mark_radio_thread() { t_radio_thread = true; }

Simulator& Simulator::instance() {
  // Never destroyed: the interposers may run during and after static
  // destruction (threads and atexit handlers of the program still close
  // files then).
  static Simulator* sim = new Simulator();
  return *sim;
}

Simulator::Simulator() {
  // The air server (sim/lib/air.js starts it): this process holds the
  // world of the air and serves the programs on it, and runs nothing else.
  const char* serve = std::getenv("KAVRA_SIM_AIR_SERVE");
  if (serve != nullptr && link::valid_name(serve)) link::serve(serve);
  Topology t = default_topology();
  const char* path = std::getenv("KAVRA_SIM_TOPOLOGY");
  if (path != nullptr && path[0] != '\0') {
    std::string error;
    if (!read_topology_file(path, t, error)) {
      std::fprintf(stderr, "kavra-sim: the topology file %s is not usable: %s\n", path,
                   error.c_str());
      std::_Exit(2);
    }
  }
  join_air(t);
  std::lock_guard<SimLock> lock(mutex);
  init_identity();
  apply_topology(t);
  // The launcher's --pcap: a file that cannot be written stops the program
  // at start, as a bad topology file does.
  const char* pcap = std::getenv("KAVRA_SIM_PCAP");
  if (pcap != nullptr && pcap[0] != '\0') {
    SystemFailure failure;
    if (!open_pcap(pcap, failure)) {
      std::fprintf(stderr, "kavra-sim: %s\n", failure.message.c_str());
      std::_Exit(2);
    }
  }
}

void Simulator::apply_topology(const Topology& t) {
  topology_ = t;
  ++generation_;
  chips_.clear();
  for (const ChipTopology& c : t.chips) {
    ChipState chip;
    chip.topo = c;
    chip.lines.resize(static_cast<std::size_t>(c.lines));
    chips_.push_back(std::move(chip));
  }
  World& w = world();
  w.clear_radios();
  spis_.clear();
  // One spidev device with its bus in the world, a chip on it or not.
  const auto add_spidev = [&](const RadioSpec& spec) -> SpiState& {
    SpiState s;
    s.bus = spec.spi_bus;
    s.cs = spec.spi_cs;
    s.world = w.add_radio(spec);
    s.attached = spec.attached;
    s.speed_hz = kDefaultSpiSpeedHz;
    s.name = spidev_name(spec.spi_bus, spec.spi_cs);
    spis_.push_back(std::move(s));
    return spis_.back();
  };
  for (const RadioTopology& r : t.radios) {
    RadioSpec spec;
    spec.spi_bus = r.bus;
    spec.spi_cs = r.cs;
    spec.variant = r.variant;
    spec.ce_chip = r.ce_chip;
    spec.ce_line = r.ce_line;
    spec.wiring = r.wiring;
    const SpiState& s = add_spidev(spec);
    LineState& line = chips_[static_cast<std::size_t>(chip_index(r.ce_chip))]
                          .lines[static_cast<std::size_t>(r.ce_line)];
    line.radio = s.world;
    line.wired_active_low = r.ce_active_low;
  }
  for (const BusTopology& b : t.buses) {
    RadioSpec spec;
    spec.spi_bus = b.bus;
    spec.spi_cs = b.cs;
    spec.attached = false;
    spec.floating = b.floating;
    spec.ce_chip = -1;
    spec.ce_line = -1;
    add_spidev(spec);
  }
  w.set_bus_overhead(t.bus_overhead_ns);
  w.reset_state();
  install_air_tap();
  wire_irqs();
  // The CE inputs follow the pins, which start low: an active-low wiring
  // therefore starts with CE asserted, as on a board.
  for (const ChipState& chip : chips_) {
    for (const LineState& line : chip.lines) {
      if (line.radio >= 0) w.set_ce(line.radio, (line.level != 0) != line.wired_active_low);
    }
  }
  build_sysfs();
  faults_ = Faults{};
  log_.clear();
}

int Simulator::chip_index(int number) const {
  for (std::size_t i = 0; i < chips_.size(); ++i) {
    if (chips_[i].topo.number == number) return static_cast<int>(i);
  }
  return -1;
}

int Simulator::spi_index(const std::string& name) const {
  for (std::size_t i = 0; i < spis_.size(); ++i) {
    if (spis_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int Simulator::radio_world_index(const std::string& name) const {
  int i = spi_index(name);
  if (i < 0 || !spis_[static_cast<std::size_t>(i)].attached) return -1;
  return spis_[static_cast<std::size_t>(i)].world;
}

std::string Simulator::world_radio_name(int world_index) const {
  for (const SpiState& s : spis_) {
    if (s.world == world_index) return s.name;
  }
  return std::string();
}

bool Simulator::owns_path(const char* path) const {
  std::string_view p(path);
  return p.substr(0, kGpioChipPrefix.size()) == kGpioChipPrefix ||
         p.substr(0, kSpidevPrefix.size()) == kSpidevPrefix;
}

bool Simulator::hides_real_entry(const char* name) const {
  // Every real gpiochip and spidev entry is hidden: the program sees the
  // simulated board only, whatever the machine has.
  std::string_view n(name);
  if (n.substr(0, kGpioChipName.size()) == kGpioChipName) return true;
  return n.substr(0, kSpidevName.size()) == kSpidevName;
}

int Simulator::new_descriptor(VfdKind kind, int index, std::string path, bool cloexec) {
  int fd = ::eventfd(0, cloexec ? EFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    ::syscall(SYS_close, fd);
    errno = EMFILE;
    return -1;
  }
  forget_closed(fd);
  auto v = std::make_shared<Vfd>();
  v->kind = kind;
  v->index = index;
  v->generation = generation_;
  v->path = std::move(path);
  if (vfds_.size() <= static_cast<std::size_t>(fd)) vfds_.resize(static_cast<std::size_t>(fd) + 1);
  vfds_[static_cast<std::size_t>(fd)] = std::move(v);
  virtual_fds_[fd].store(1, std::memory_order_release);
  return fd;
}

Vfd::~Vfd() {
  if (ready_fd >= 0) (void)::syscall(SYS_close, static_cast<long>(ready_fd), 0L, 0L, 0L, 0L, 0L);
}

bool Simulator::first_number(const Vfd* file, const std::shared_ptr<Vfd>* p) const {
  for (const std::shared_ptr<Vfd>& q : vfds_) {
    if (&q == p) return true;
    if (q.get() == file) return false;
  }
  return true;
}

void Simulator::forget_descriptor(int fd) {
  virtual_fds_[fd].store(0, std::memory_order_release);
  if (static_cast<std::size_t>(fd) < vfds_.size()) vfds_[static_cast<std::size_t>(fd)].reset();
}

void Simulator::drop_descriptor(int fd) {
  const Vfd* v = vfd(fd);
  if (v == nullptr) return;
  // The open file closes with its last descriptor.
  if (vfds_[static_cast<std::size_t>(fd)].use_count() == 1) release_lines(*v);
  forget_descriptor(fd);
}

void Simulator::share_descriptor(int from, int to) {
  if (to == from || vfd(from) == nullptr || to < 0) return;
  std::shared_ptr<Vfd> file = vfds_[static_cast<std::size_t>(from)];
  drop_descriptor(to);
  if (to >= kMaxFd) return;  // beyond the table: the duplicate stays a plain eventfd
  if (vfds_.size() <= static_cast<std::size_t>(to)) vfds_.resize(static_cast<std::size_t>(to) + 1);
  vfds_[static_cast<std::size_t>(to)] = std::move(file);
  virtual_fds_[to].store(1, std::memory_order_release);
}

bool Simulator::device_at(std::string_view p, VfdKind& kind, int& index, int& number) const {
  kind = VfdKind::None;
  index = -1;
  number = -1;
  if (p.substr(0, kGpioChipPrefix.size()) == kGpioChipPrefix) {
    if (device_number(p.substr(kGpioChipPrefix.size()), number)) index = chip_index(number);
    if (index >= 0) kind = VfdKind::GpioChip;
  } else if (p.substr(0, kSpidevPrefix.size()) == kSpidevPrefix) {
    std::string name(p.substr(kSpidevPrefix.size()));
    index = spi_index(name);
    if (index >= 0 && faults_.missing_spidev.count(name) == 0) kind = VfdKind::Spidev;
  }
  return kind != VfdKind::None;
}

bool Simulator::open_refused(VfdKind kind, int index, int number) const {
  if (kind == VfdKind::GpioChip) return faults_.chip_open.count(number) != 0;
  return kind == VfdKind::Spidev &&
         faults_.spidev_open.count(spis_[static_cast<std::size_t>(index)].name) != 0;
}

int Simulator::open_device(const char* path, int flags) {
  std::string_view p(path);
  VfdKind kind = VfdKind::None;
  int index = -1;
  int number = -1;
  int err = ENOENT;
  if (device_at(p, kind, index, number) && open_refused(kind, index, number)) err = EACCES;
  if (kind != VfdKind::None && err == ENOENT) {
    if ((flags & O_DIRECTORY) != 0) {
      err = ENOTDIR;
    } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      err = EEXIST;
    } else {
      err = 0;
    }
  }
  int fd = -1;
  if (err == 0) {
    fd = new_descriptor(kind, index, std::string(p), (flags & O_CLOEXEC) != 0);
    if (fd < 0) {
      err = errno;
    } else {
      Vfd& v = *vfd(fd);
      v.major = kind == VfdKind::GpioChip ? kGpioMajor : kSpidevMajor;
      v.minor = static_cast<unsigned>(kind == VfdKind::GpioChip ? number : index);
    }
  }
  if (LogRecord* e = log_.add_text(LogKind::Open, world().now(), p)) {
    e->fd = fd;
    e->ok = err == 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return fd;
}

void Simulator::release_lines(const Vfd& v) {
  if ((v.kind != VfdKind::LineHandle && v.kind != VfdKind::LineEvent) || !current(v)) return;
  ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  for (std::uint32_t offset : v.offsets) {
    LineState& line = chip.lines[offset];
    // The kernel keeps the direction and the level of a released line, and
    // forgets the request's flags.
    line.requested = false;
    line.consumer.clear();
    line.handle_flags = 0;
    line.handle_active_low = false;
  }
  lines_released(v);
}

int Simulator::close_fd(int fd, int (*real_close)(int)) {
  const Vfd* v = vfd(fd);
  if (v == nullptr) return real_close(fd);
  if (LogRecord* e = log_.add_text(LogKind::Close, world().now(), v->path)) e->fd = fd;
  drop_descriptor(fd);
  return real_close(fd);
}

void Simulator::forget_closed(int fd) { drop_descriptor(fd); }

bool Simulator::is_dev_dir(const char* path) const {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p == "/dev";
}

bool Simulator::opendir_fault(const char* path) {
  if (LogRecord* e = log_.add_text(LogKind::Opendir, world().now(), path)) {
    e->ok = !faults_.list_dev;
    e->err = faults_.list_dev ? EACCES : 0;
  }
  return faults_.list_dev;
}

void Simulator::track_dir(void* dir) {
  DirState& d = dirs_[dir];
  d = DirState{};
  for (const ChipState& c : chips_) {
    d.virtual_names.push_back("gpiochip" + std::to_string(c.topo.number));
    d.virtual_inodes.push_back(
        device_identity(kGpioMajor, static_cast<unsigned>(c.topo.number)).ino);
  }
  for (std::size_t i = 0; i < spis_.size(); ++i) {
    if (faults_.missing_spidev.count(spis_[i].name) != 0) continue;
    d.virtual_names.push_back("spidev" + spis_[i].name);
    d.virtual_inodes.push_back(device_identity(kSpidevMajor, static_cast<unsigned>(i)).ino);
  }
}

DirState* Simulator::dir_state(void* dir) {
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? nullptr : &it->second;
}

void Simulator::untrack_dir(void* dir) { dirs_.erase(dir); }

int Simulator::sleep(Nanos ns, bool nanosleep_call, int clock) {
  World& w = world();
  if (LogRecord* e = log_.add(LogKind::Sleep, w.now(), 0)) {
    e->value = ns;
    e->request = nanosleep_call ? 1 : 0;
    e->line = clock;
  }
  w.advance(ns);
  return 0;
}

std::vector<std::pair<int, const Vfd*>> Simulator::descriptors() const {
  std::vector<std::pair<int, const Vfd*>> out;
  for (std::size_t fd = 0; fd < vfds_.size(); ++fd) {
    if (vfds_[fd]) out.emplace_back(static_cast<int>(fd), vfds_[fd].get());
  }
  return out;
}

void Simulator::clear_faults() { faults_ = Faults{}; }

bool Simulator::ioctl(int fd, unsigned long request, void* arg, int& result) {
  Vfd* found = vfd(fd);
  if (found == nullptr) return false;
  // The requests the kernel answers for every open file before its driver
  // sees them (libuv sets O_NONBLOCK with FIONBIO): the eventfd underneath
  // holds the descriptor's flags.
  if (request == FIONBIO || request == FIOASYNC || request == FIOCLEX || request == FIONCLEX) {
    return false;
  }
  Vfd& v = *found;
  mark_radio_thread();
  result = -1;
  if (!current(v)) {
    // The device went away with the topology it belonged to.
    errno = ENODEV;
    return true;
  }
  switch (v.kind) {
    case VfdKind::GpioChip:
      result = gpio_chip_ioctl(v, request, arg);
      break;
    case VfdKind::LineHandle:
      result = line_handle_ioctl(v, request, arg);
      break;
    case VfdKind::Spidev:
      result = spidev_ioctl(v, request, arg);
      break;
    case VfdKind::LineEvent:
      result = line_event_ioctl(v, request, arg);
      break;
    case VfdKind::None:
      errno = ENOTTY;
      break;
  }
  return true;
}

bool Simulator::read(int fd, void* buf, std::size_t count, long& result) {
  Vfd* found = vfd(fd);
  if (found == nullptr) return false;
  Vfd& v = *found;
  mark_radio_thread();
  result = -1;
  if (!current(v)) {
    errno = ENODEV;
    return true;
  }
  io_fd_ = fd;
  switch (v.kind) {
    case VfdKind::GpioChip:
      result = chip_read(v, buf, count);
      break;
    case VfdKind::LineEvent:
      result = line_event_read(v, buf, count);
      break;
    case VfdKind::Spidev:
      result = spidev_read(v, buf, count);
      break;
    case VfdKind::LineHandle:  // a line handle has no read()
    case VfdKind::None:
      errno = EINVAL;
      break;
  }
  return true;
}

bool Simulator::write(int fd, const void* buf, std::size_t count, long& result) {
  Vfd* found = vfd(fd);
  if (found == nullptr) return false;
  Vfd& v = *found;
  mark_radio_thread();
  result = -1;
  if (!current(v)) {
    errno = ENODEV;
    return true;
  }
  if (v.kind == VfdKind::Spidev) {
    result = spidev_write(v, buf, count);
  } else {
    // The GPIO character device's files have no write().
    errno = EINVAL;
  }
  return true;
}

}  // namespace kavra::sim
