// The device layer of the simulator: the virtual GPIO chips and spidev
// devices, the descriptors that the program holds on them, injected faults
// and the log. One instance per process; every member is used with `mutex`
// held, except the descriptor flags, which the interposers read without it
// so that real files stay on a cheap path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>  // std::lock_guard, std::unique_lock over SimLock
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/core/world.hpp"
#include "sim/preload/log.hpp"
#include "sim/preload/sim_lock.hpp"
#include "sim/preload/topology.hpp"

struct spi_ioc_transfer;  // <linux/spi/spidev.h>

namespace kavra::sim {

enum class VfdKind : std::uint8_t { None, GpioChip, LineHandle, Spidev, LineEvent };

struct Vfd;

struct LineState {
  bool requested = false;
  std::string consumer;
  bool out = false;
  bool handle_active_low = false;  // GPIOHANDLE_REQUEST_ACTIVE_LOW of the current request
  std::uint32_t handle_flags = 0;
  int level = 0;   // physical pin level
  int radio = -1;  // world index of the radio whose CE is wired here
  bool wired_active_low = false;
  int irq_radio = -1;           // world index of the radio whose IRQ output drives this line
  Vfd* event_holder = nullptr;  // the line-event handle that holds the line
};

struct ChipState {
  ChipTopology topo;
  std::vector<LineState> lines;
};

// SPI configuration as spidev keeps it for the device (it outlives a
// descriptor, as the kernel's spi_device does).
struct SpiState {
  int bus = 0;
  int cs = 0;
  int world = -1;  // index in World
  bool attached = true;
  std::uint32_t mode = 0;
  std::uint8_t bits = 8;
  std::uint32_t speed_hz = 0;
  std::string name;   // "B.C"
  int irq_chip = -1;  // chip index and line of the radio's IRQ; -1: not wired
  int irq_line = -1;
};

// A bounded queue of fixed-size records, as the kernel's kfifo of a line
// event or of a chip's watched lines: once full, new records are dropped.
// Its storage is taken once, when it is made.
struct EventQueue {
  EventQueue(std::size_t record_size, std::size_t capacity)
      : record(record_size), slots(capacity), bytes(record_size * capacity) {}
  bool empty() const { return count == 0; }
  bool push(const void* r);
  void pop(void* out);

  std::size_t record;
  std::size_t slots;
  std::size_t head = 0;
  std::size_t count = 0;
  std::vector<unsigned char> bytes;
};

// One open file of a virtual device. Every descriptor number that refers to
// it (the one open() returned and its duplicates from dup, dup2, dup3 and
// fcntl F_DUPFD) shares this record, as the kernel's descriptors share a
// struct file; it goes away, releasing a line handle's lines, with the last.
struct Vfd {
  VfdKind kind = VfdKind::None;
  int index = -1;  // chip index or spidev index
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> offsets;  // line handle, line event (one offset)
  std::string path;
  // The device number of a character device (gpiochip, spidev), kept for
  // fstat() after the topology it belonged to is gone; 0:0 for anon inodes.
  unsigned major = 0;
  unsigned minor = 0;
  // A line event: the GPIOEVENT_REQUEST_* edges and the queue of
  // gpioevent_data. A chip: the watched lines (one byte per line, empty
  // before the first watch) and the queue of gpioline_info_changed. The
  // descriptor's eventfd counter is nonzero exactly while `events` holds
  // records, so poll, select and epoll see it readable then.
  std::uint32_t event_flags = 0;
  std::unique_ptr<EventQueue> events;
  std::vector<std::uint8_t> watched;
  // A descriptor of its own on the eventfd, made with the event queue: a
  // duplicate may outlive the number open() returned, and readiness must
  // reach every number of the open file.
  int ready_fd = -1;

  Vfd() = default;
  Vfd(const Vfd&) = delete;
  Vfd& operator=(const Vfd&) = delete;
  ~Vfd();
};

// Device numbers of the emulated character devices: gpiochip N is
// kGpioMajor:N, the spidev devices kSpidevMajor:0, 1, ... in topology order
// (radios, then empty buses).
constexpr unsigned kGpioMajor = 254;
constexpr unsigned kSpidevMajor = 153;

// What stat() and its relatives report for an emulated file, whichever
// structure (stat, stat64, statx) the call fills.
struct FileIdentity {
  unsigned mode = 0;  // file type and permission bits
  unsigned dev_major = 0;
  unsigned dev_minor = 0;
  std::uint64_t ino = 0;
  unsigned nlink = 1;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned rdev_major = 0;
  unsigned rdev_minor = 0;
  std::int64_t size = 0;
  std::int64_t blksize = 4096;
  std::int64_t blocks = 0;
  std::int64_t time = 0;  // seconds since the epoch, every time stamp
};

// A node of the emulated part of sysfs.
enum class SysType : std::uint8_t { Dir, File, Link };
struct SysNode {
  SysType type = SysType::Dir;
  std::string text;    // a file's content, a link's target
  std::string spidev;  // the spidev device it belongs to ("B.C"), or empty
  std::uint64_t ino = 0;
};

// A fault that fails a window of upcoming events: the event `nth` from the
// moment it was armed (0 = the next) and `count - 1` after it.
struct CountedFault {
  std::uint64_t nth = 0;
  std::uint64_t count = 1;
  std::uint64_t seen = 0;
  std::string device;  // spidev name; empty: any device
  int chip = -1;       // CE writes: -1 any chip
  int line = -1;       // CE writes: -1 any line

  // Counts one matching event; true when it falls in the window.
  bool hit() {
    const std::uint64_t k = seen++;
    return k >= nth && k < nth + count;
  }
  bool spent() const { return seen >= nth + count; }
};

// Counts one event against every fault that matches it and drops the spent
// ones; true when any of them fails the event.
template <class Matches>
bool count_fault(std::vector<CountedFault>& faults, Matches matches) {
  bool fail = false;
  for (auto it = faults.begin(); it != faults.end();) {
    if (!matches(*it)) {
      ++it;
      continue;
    }
    fail = it->hit() || fail;
    it = it->spent() ? faults.erase(it) : it + 1;
  }
  return fail;
}

// The SPI configuration requests, numbered as enum kavra_sim_spi_request.
enum class SpiRequest : std::uint8_t {
  WrMode,
  RdMode,
  WrBitsPerWord,
  RdBitsPerWord,
  WrMaxSpeedHz,
  RdMaxSpeedHz,
  WrMode32,
  RdMode32,
  WrLsbFirst,
  RdLsbFirst,
};

struct Faults {
  bool list_dev = false;
  std::set<int> chip_open;
  std::set<int> chip_info;
  std::set<int> line_info;
  std::set<std::pair<int, int>> line_busy;
  std::set<std::pair<std::string, SpiRequest>> spi_config;  // device, request
  std::set<std::string> missing_spidev;
  std::set<std::string> spidev_open;  // spidev devices that refuse to open (EACCES)
  std::vector<CountedFault> spi_message;
  std::vector<CountedFault> ce_write;
  std::set<std::pair<int, int>> line_event;  // chip, line
  std::vector<CountedFault> event_read;
};

// A call to the operating system that failed: its errno, the call ("open",
// "write") and the file, with a message that says all of it.
struct SystemFailure {
  int error = 0;
  const char* call = "";
  std::string path;
  std::string message;
};

struct DirState {
  std::vector<std::string> virtual_names;
  std::size_t next_virtual = 0;
  bool real_done = false;
  std::vector<std::uint64_t> virtual_inodes;  // as stat() gives them, by name
  alignas(8) unsigned char entry[512];        // a dirent / dirent64 handed to the caller
};

class Simulator {
 public:
  static Simulator& instance();
  static constexpr int kMaxFd = 1 << 16;

  // True when `fd` is a virtual descriptor; safe without the lock.
  static bool is_virtual(int fd) {
    return fd >= 0 && fd < kMaxFd && virtual_fds_[fd].load(std::memory_order_acquire) != 0;
  }

  SimLock mutex;

  // Topology. apply_topology resets devices, world, faults and the log.
  void apply_topology(const Topology& t);
  const Topology& topology() const { return topology_; }

  // Interposed entry points, each with the lock held; they return the value
  // the libc function returns and set errno as the kernel would.
  bool owns_path(const char* path) const;  // /dev/gpiochip* or /dev/spidev*
  int open_device(const char* path, int flags);
  // Device identity (files.cpp). `path` is absolute. The path calls return
  // -1 for a path that is not the simulator's (the call passes through), 0
  // with the answer, or the errno the kernel would give.
  int path_identity(const char* path, bool follow, FileIdentity& id);
  // False for a descriptor whose fstat() the real one answers (not
  // virtual, or an anon inode such as a line handle, as its eventfd is).
  bool fd_identity(int fd, FileIdentity& id);
  int path_access(const char* path, bool follow, int mode, bool effective);
  int read_link(const char* path, std::string& target);
  // Opens a device (as open_device) or an emulated sysfs file; -2 when the
  // path is not the simulator's after all.
  int open_path(const char* path, int flags);
  // `to` is a real duplicate of the virtual descriptor `from` (dup, dup2,
  // dup3, F_DUPFD): it refers to the same open file.
  void share_descriptor(int from, int to);
  // The descriptor number `fd` was closed or replaced: it no longer refers
  // to its open file, which closes with its last number.
  void drop_descriptor(int fd);
  // The name /proc/self/fd/N shows for a virtual descriptor; false when
  // `fd` is not virtual.
  bool fd_link(int fd, std::string& out) const;
  int close_fd(int fd, int (*real_close)(int));
  void forget_closed(int fd);  // the descriptor was closed without close()
  // False when `fd` is not (or no longer) virtual: the call passes through.
  bool ioctl(int fd, unsigned long request, void* arg, int& result);
  // read() and write() on a virtual descriptor, as the device's driver
  // answers them; false when `fd` is not virtual.
  bool read(int fd, void* buf, std::size_t count, long& result);
  bool write(int fd, const void* buf, std::size_t count, long& result);
  int sleep(Nanos ns, bool nanosleep_call, int clock);

  bool is_dev_dir(const char* path) const;
  bool opendir_fault(const char* path);  // logs; true when the listing must fail
  void track_dir(void* dir);             // a listing of /dev
  DirState* dir_state(void* dir);
  void untrack_dir(void* dir);
  bool hides_real_entry(const char* name) const;

  Log& log() { return log_; }
  Faults& faults() { return faults_; }
  World& world() { return World::instance(); }

  // Inspection for the control API.
  std::vector<std::pair<int, const Vfd*>> descriptors() const;
  int spi_index(const std::string& name) const;  // -1 when absent
  const std::vector<SpiState>& spis() const { return spis_; }
  int radio_world_index(const std::string& name) const;  // attached radios only
  std::string world_radio_name(int world_index) const;
  void clear_faults();

  // The air tap: a pcap file of every packet. open_pcap writes the file's
  // header at once, so that a file that cannot be written is refused
  // there; a capture open before stays as it was then.
  bool open_pcap(const std::string& path, SystemFailure& failure);
  void close_pcap();
  // A write that failed after the capture opened (the capture stopped then);
  // false when there was none. Reading it forgets it.
  bool take_pcap_failure(SystemFailure& failure);
  // Whether a descriptor is a virtual one that belongs to the current topology.
  bool current(const Vfd& v) const { return v.generation == generation_; }

 private:
  Simulator();

  bool device_at(std::string_view path, VfdKind& kind, int& index, int& number) const;
  // Whether the device at `path` refuses to be opened (chipOpen, spidevOpen).
  bool open_refused(VfdKind kind, int index, int number) const;
  FileIdentity device_identity(unsigned major, unsigned minor) const;
  FileIdentity sys_identity(const SysNode& node) const;
  const SysNode* sys_node(const std::string& path) const;
  int sys_lookup(std::string_view path, bool follow, const SysNode*& node) const;
  void build_sysfs();
  void init_identity();

  int new_descriptor(VfdKind kind, int index, std::string path, bool cloexec);
  Vfd* vfd(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < vfds_.size()
               ? vfds_[static_cast<std::size_t>(fd)].get()
               : nullptr;
  }
  void forget_descriptor(int fd);
  void release_lines(const Vfd& v);
  int chip_index(int number) const;
  void install_air_tap();
  void on_packet(const AirPacket& p);

  int gpio_chip_ioctl(Vfd& v, unsigned long request, void* arg);
  int chip_info(Vfd& v, void* arg);
  int line_info(Vfd& v, void* arg);
  int line_handle(Vfd& v, void* arg);
  int line_handle_ioctl(Vfd& v, unsigned long request, void* arg);
  int set_line_values(Vfd& v, void* arg);
  int get_line_values(Vfd& v, void* arg);
  int set_line_config(Vfd& v, void* arg);
  int line_event_ioctl(Vfd& v, unsigned long request, void* arg);
  void drive_line(ChipState& chip, int offset, int level);
  // The IRQ wiring of the current topology (apply_topology), its changes,
  // and the events of a line.
  void wire_irqs();
  void set_input(ChipState& chip, std::uint32_t offset);
  void on_irq(int radio, bool asserted, Nanos at);
  void line_level_changed(ChipState& chip, int offset, Nanos at);
  void line_info_changed(int chip_index, int offset, std::uint32_t event);
  void lines_released(const Vfd& v);  // after release_lines
  int line_event(Vfd& v, void* arg);
  int watch_line(Vfd& v, unsigned long request, void* arg);
  int ready_fd_of(Vfd& v);
  // Whether `p` is the first number in the table that holds this open file.
  bool first_number(const Vfd* file, const std::shared_ptr<Vfd>* p) const;
  int io_fd_ = -1;  // the descriptor of the read() being answered
  long wait_for_events(Vfd& v, bool info_records, void* buf, std::size_t count);

  int spidev_ioctl(Vfd& v, unsigned long request, void* arg);
  long spidev_read(Vfd& v, void* buf, std::size_t count);
  long spidev_write(Vfd& v, const void* buf, std::size_t count);
  long chip_read(Vfd& v, void* buf, std::size_t count);        // line-info change events
  long line_event_read(Vfd& v, void* buf, std::size_t count);  // edge events
  int spi_config(SpiState& s, SpiRequest request, void* arg);
  int spi_message(SpiState& s, int spi, unsigned long request, void* arg);
  bool spi_message_fault(const SpiState& s);
  void reserve_frame(std::size_t len);
  void spi_frame(SpiState& s, int spi, std::size_t len, std::uint32_t speed_hz);
  int spi_transfers(SpiState& s, int spi, const spi_ioc_transfer* xfers, std::size_t n);
  std::size_t gather_frame(const spi_ioc_transfer* xfers, std::size_t first, std::size_t last);

  static std::atomic<std::uint8_t> virtual_fds_[kMaxFd];

  Topology topology_;
  std::uint64_t generation_ = 1;
  std::vector<ChipState> chips_;
  std::vector<SpiState> spis_;
  // The virtual descriptors by number (null: not virtual). Each open file is
  // held by pointer, so a Vfd& stays good while new descriptors are added;
  // duplicated numbers share it.
  std::vector<std::shared_ptr<Vfd>> vfds_;
  // The emulated sysfs nodes by absolute path, for the current topology.
  std::map<std::string, SysNode, std::less<>> sysfs_;
  // st_dev of the real /dev and /sys, and the time stamps of every
  // emulated file (when the simulator started). No timespec here: this
  // header is compiled with and without 64-bit time on 32-bit machines.
  unsigned dev_major_ = 0, dev_minor_ = 5, sys_major_ = 0, sys_minor_ = 22;
  std::int64_t start_time_ = 0;
  std::unordered_map<void*, DirState> dirs_;
  Faults faults_;
  Log log_;
  std::vector<std::uint8_t> frame_tx_;
  std::vector<std::uint8_t> frame_rx_;
  std::vector<std::uint8_t> read_bounce_;  // spidev read(): the answer before it is copied out
  std::FILE* pcap_ = nullptr;
  std::string pcap_path_;
  bool pcap_failed_ = false;
  SystemFailure pcap_failure_;
};

// A request's argument in the lowest page, which is never mapped: the
// kernel would fail to copy it with EFAULT. (The simulator cannot check
// other addresses the way the kernel does; a wild pointer faults in the
// program, as it would with any library.)
inline bool unmapped(const void* p) { return reinterpret_cast<std::uintptr_t>(p) < 4096; }
inline bool unmapped(std::uint64_t address) { return address < 4096; }

// Marks the calling thread as the one that drives the radio: its sleeps
// advance the virtual clock.
bool on_radio_thread();
void mark_radio_thread();

// The virtual event loop (virtual_loop.cpp): KAVRA_SIM_VIRTUAL_LOOP=1 puts
// the main thread in virtual time. start_virtual_loop() reads the variable
// on the main thread once the simulator is built (a bad value, or a shared
// air, stops the program with exit code 2).
void start_virtual_loop();
bool virtual_loop_on();
bool on_loop_thread();  // the main thread, in that mode

}  // namespace kavra::sim
