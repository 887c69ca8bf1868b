// A GPIO chip and its descriptor: chip information, line information and
// the watch of lines (v1 and v2), and the pins the topology wires to the
// radios.
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/preload/clock.hpp"
#include "sim/preload/gpio.hpp"
#include "sim/preload/gpio_flags.hpp"
#include "sim/preload/simulator.hpp"

namespace kavra::sim {

namespace {

// The consumer the kernel shows for a line that a request without a label holds.
constexpr const char* kUnnamedConsumer = "?";
// The consumer shown for a line that an injected fault holds.
constexpr const char* kFaultConsumer = "kavra-sim-busy";
// Line-information changes queued per chip descriptor, as the kernel's kfifo holds them.
constexpr std::size_t kLineInfoQueue = 32;
// The two ABIs of line information.
constexpr int kAbiV1 = 1;
constexpr int kAbiV2 = 2;

// The flags are asked for afresh on each call, so wait_for_records() sees a change of O_NONBLOCK
// at its next pass. A descriptor whose flags cannot be read counts as a blocking one.
bool nonblocking(int fd) {
  const long flags =
      ::syscall(SYS_fcntl, static_cast<long>(fd), static_cast<long>(F_GETFL), 0L, 0L, 0L, 0L);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// The kernel copies names into fixed fields, truncated, always terminated.
void copy_name(char (&field)[GPIO_MAX_NAME_SIZE], const std::string& s) {
  // Clearing the whole field first supplies the terminator and leaves no stale bytes behind a
  // short name. With the 32-byte field, a name of 40 characters keeps its first 31.
  std::memset(field, 0, sizeof field);
  std::strncpy(field, s.c_str(), sizeof field - 1);
}

}  // namespace

// lines_ is sized from the member topology_, not from the parameter, which has been moved from by
// then. This relies on topology_ being declared before lines_ in the class.
GpioChip::GpioChip(Kernel& kernel, ChipTopology topology)
    : kernel_(kernel), topology_(std::move(topology)), lines_(topology_.lines) {}

// shared_from_this() needs the chip to be owned by a shared_ptr already. Each descriptor then
// shares that ownership, so the chip outlives the files opened on it.
int GpioChip::open(const std::string& path, int flags) {
  auto file = std::make_shared<GpioChipFile>(shared_from_this(), path, kernel_.files.generation());
  return kernel_.files.add(std::move(file), flags);
}

// Only records the wiring: the radio's CE input is first set by the next drive() of this line.
void GpioChip::wire_ce(std::uint32_t offset, int radio, bool active_low) {
  lines_[offset].ce_radio = radio;
  lines_[offset].wired_active_low = active_low;
}

// The starting level has to match the radio's IRQ state. If an idle line kept the default level 0,
// the first assertion would also give 0, and irq_changed() would drop it as no change.
void GpioChip::wire_irq(std::uint32_t offset, int radio) {
  GpioLine& line = lines_[offset];
  line.irq_radio = radio;
  // The pin is active-low: high while the IRQ is not asserted.
  line.level = kernel_.world.irq_asserted(radio) ? 0 : 1;
}

void GpioChip::drive(std::uint32_t offset, int level) {
  GpioLine& line = lines_[offset];
  line.level = level;
  // CE is asserted when the pin's level differs from the wiring's inversion: level 1 on a plain
  // wire gives true, level 0 on an active-low wire gives true, level 1 on an active-low wire gives
  // false.
  if (line.ce_radio >= 0)
    kernel_.world.set_ce(line.ce_radio, (level != 0) != line.wired_active_low);
}

// Refreshes the level without telling the edge sink, so taking up the pin's state is not reported
// as an edge. A line with no IRQ wired keeps its last level.
void GpioChip::follow_pin(std::uint32_t offset) {
  GpioLine& line = lines_[offset];
  if (line.irq_radio >= 0) line.level = kernel_.world.irq_asserted(line.irq_radio) ? 0 : 1;
}

void GpioChip::irq_changed(std::uint32_t offset, bool asserted, Nanos at) {
  GpioLine& line = lines_[offset];
  const int level = asserted ? 0 : 1;
  // A line the program drives as an output shows what it drives.
  if ((board_line(offset).flags & line_flags::kIsOut) != 0 || line.level == level) return;
  // The level is stored before the sink is called, so a sink that looks at the line finds the new
  // level. A change that came while the line was an output was not stored; follow_pin() fetches
  // the state when the line becomes an input.
  line.level = level;
  if (line.edge_sink != nullptr) line.edge_sink->level_changed(offset, level, at);
}

int GpioChip::write_values(std::span<const std::uint32_t> offsets, const std::uint8_t* values,
                           const std::uint8_t* levels, int refusal) {
  // A refusal decided by the caller comes first: the LineValues fault is then not struck at all.
  // Either error applies to the whole write, so no line is driven while another is refused.
  int err = refusal;
  if (err == 0 && kernel_.faults.armed(FaultPoint::LineValues)) {
    err = kernel_.faults.strike(FaultPoint::LineValues, chip_target(number(), offsets));
  }
  // One time is taken for the whole write, so its log entries all carry the same stamp.
  const Nanos now = kernel_.world.now();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::uint32_t offset = offsets[i];
    GpioLine& line = lines_[offset];
    if (err == 0) drive(offset, levels[i]);
    if (LogRecord* e = kernel_.log.add(LogKind::Ce, now, 0)) {
      e->chip = static_cast<std::int16_t>(number());
      e->line = static_cast<std::int32_t>(offset);
      e->value = values[i];
      // The pin's level after the write. In a refused write this is the old level, while `value`
      // still holds what the program asked for.
      e->level = static_cast<std::int8_t>(line.level);
      // -1 marks a line with no CE input wired to it; otherwise this is the CE state by the same
      // rule as in drive().
      e->ce = static_cast<std::int8_t>(
          line.ce_radio >= 0 ? ((line.level != 0) != line.wired_active_low ? 1 : 0) : -1);
      e->device = line.ce_radio;
      e->ok = err == 0;
      e->err = static_cast<std::int16_t>(err);
    }
  }
  return err;
}

bool GpioChip::held_by_fault(std::uint32_t offset) const {
  const std::uint32_t lines[] = {offset};
  return kernel_.faults.standing(FaultPoint::LineHolder, chip_target(number(), lines)) != 0;
}

void GpioChip::fill_info(std::uint32_t offset, const BoardLine& line,
                         gpio_v2_line_info& info) const {
  // `offset` must be below lines(), as lines_ is indexed unchecked; callers test the range first.
  const bool busy = held_by_fault(offset);
  std::memset(&info, 0, sizeof info);
  info.offset = offset;
  info.flags = gpio_flags::v2_info_flags(line, lines_[offset].wired_active_low, busy);
  copy_name(info.name, line_name(topology_, static_cast<int>(offset)));
  // A real holder's name wins over the fault's. The fault's consumer shows only on a line that
  // nobody holds on the board.
  if (line.held()) {
    copy_name(info.consumer, line.consumer.empty() ? kUnnamedConsumer : line.consumer);
  } else if (busy) {
    copy_name(info.consumer, kFaultConsumer);
  }
  // A debounced line's period, which only a v2 request gives.
  if (line.debounce_us != 0) {
    info.attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
    info.attrs[0].debounce_period_us = line.debounce_us;
    info.num_attrs = 1;
  }
}

namespace {

// The kernel's v1 line information, made from the v2 one.
gpioline_info to_v1(const gpio_v2_line_info& v2) {
  gpioline_info v1;
  std::memset(&v1, 0, sizeof v1);
  // The v2 names are already truncated and terminated, and the fields have the same size, so the
  // bytes can be copied as they are.
  std::memcpy(v1.name, v2.name, sizeof v1.name);
  std::memcpy(v1.consumer, v2.consumer, sizeof v1.consumer);
  v1.line_offset = v2.offset;
  v1.flags = gpio_flags::v1_info_flags(v2.flags);
  return v1;
}

}  // namespace

void GpioChip::fill_v1_info(std::uint32_t offset, const BoardLine& line, void* out) const {
  gpio_v2_line_info info;
  fill_info(offset, line, info);
  const gpioline_info v1 = to_v1(info);
  std::memcpy(out, &v1, sizeof v1);
}

void GpioChip::watch(GpioChipFile* file) {
  // A descriptor is listed once however many lines it watches; its own watched_ bytes tell which
  // ones. The list holds plain pointers, which is why the descriptor's destructor must call
  // unwatch().
  if (std::find(watchers_.begin(), watchers_.end(), file) == watchers_.end()) {
    watchers_.push_back(file);
  }
}

void GpioChip::unwatch(GpioChipFile* file) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), file), watchers_.end());
}

void GpioChip::line_changed(std::uint32_t offset, const BoardLine& line, LineChange change,
                            std::optional<Nanos> at) {
  // With no watcher the record is not built at all.
  if (watchers_.empty() || offset >= lines()) return;
  gpio_v2_line_info_changed record;
  std::memset(&record, 0, sizeof record);
  fill_info(offset, line, record.info);
  record.timestamp_ns = at ? *at : kernel_.world.now();
  record.event_type = static_cast<std::uint32_t>(change);
  // The loop walks watchers_ itself, so heard() must not add or remove a watcher. Every file gets
  // the v2 record; a v1 watcher's copy is converted only when it is read.
  for (GpioChipFile* file : watchers_) file->heard(offset, &record);
}

// ---------------------------------------------------------------------------
// The chip's descriptor

GpioChipFile::GpioChipFile(std::shared_ptr<GpioChip> chip, std::string path,
                           std::uint64_t generation)
    : VirtualFile(FileKind::GpioChip, std::move(path), generation, Readiness::Records),
      chip_(std::move(chip)) {
  set_device_number(kGpioMajor, static_cast<unsigned>(chip_->number()));
}

GpioChipFile::~GpioChipFile() { chip_->unwatch(this); }

int GpioChipFile::ioctl(int fd, unsigned long request, void* arg) {
  // Pairs each request number with the member that answers it; a new request needs its entry here.
  static constexpr Request<GpioChipFile> kRequests[] = {
      {GPIO_GET_CHIPINFO_IOCTL, &GpioChipFile::chip_info},
      {GPIO_GET_LINEINFO_IOCTL, &GpioChipFile::line_info},
      {GPIO_GET_LINEHANDLE_IOCTL, &GpioChipFile::line_handle},
      {GPIO_GET_LINEEVENT_IOCTL, &GpioChipFile::line_event},
      {GPIO_GET_LINEINFO_WATCH_IOCTL, &GpioChipFile::watch},
      {GPIO_GET_LINEINFO_UNWATCH_IOCTL, &GpioChipFile::unwatch},
      {GPIO_V2_GET_LINEINFO_IOCTL, &GpioChipFile::line_info_v2},
      {GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &GpioChipFile::watch_v2},
      {GPIO_V2_GET_LINE_IOCTL, &GpioChipFile::line_request},
  };
  return answer_request(*this, kRequests, fd, request, arg);
}

int GpioChipFile::chip_info(int, void* arg) {
  Kernel& k = chip_->kernel();
  const int number = chip_->number();
  const int err = k.faults.strike(FaultPoint::ChipInfo, chip_target(number));
  if (LogRecord* e = k.log.add(LogKind::Gpio, k.world.now(), 0)) {
    e->chip = static_cast<std::int16_t>(number);
    e->request = static_cast<std::uint8_t>(GpioRequest::ChipInfo);
    e->set_result(err);
  }
  if (err != 0) return refused(err);
  gpiochip_info info;
  std::memset(&info, 0, sizeof info);
  copy_name(info.name, "gpiochip" + std::to_string(number));
  copy_name(info.label, chip_->topology().label);
  info.lines = chip_->lines();
  std::memcpy(arg, &info, sizeof info);
  return 0;
}

int GpioChipFile::info_request(std::uint32_t offset) {
  Kernel& k = chip_->kernel();
  const std::uint32_t lines[] = {offset};
  // The fault is struck before the range check, so its errno wins over EINVAL for an offset past
  // the end. Refusals are logged too.
  int err = k.faults.strike(FaultPoint::LineInfo, chip_target(chip_->number(), lines));
  if (err == 0 && offset >= chip_->lines()) err = EINVAL;
  if (LogRecord* e = k.log.add(LogKind::Gpio, k.world.now(), 0)) {
    e->chip = static_cast<std::int16_t>(chip_->number());
    e->request = static_cast<std::uint8_t>(GpioRequest::LineInfo);
    e->line = static_cast<std::int32_t>(offset);
    e->set_result(err);
  }
  return err;
}

int GpioChipFile::line_info(int, void* arg) {
  gpioline_info info;
  std::memcpy(&info, arg, sizeof info);
  // `arg` is both input and output: the offset is taken from it before the answer overwrites it.
  const std::uint32_t offset = info.line_offset;
  if (const int err = info_request(offset)) return refused(err);
  chip_->fill_v1_info(offset, chip_->board_line(offset), arg);
  return 0;
}

int GpioChipFile::line_info_v2(int, void* arg) {
  gpio_v2_line_info info;
  std::memcpy(&info, arg, sizeof info);
  // Non-zero padding is refused ahead of info_request(), so such a call strikes no fault and
  // leaves no log entry.
  if (!gpio_flags::all_zero(info.padding)) return refused(EINVAL);
  // The offset is copied out because fill_info() clears `info` before filling it.
  const std::uint32_t offset = info.offset;
  if (const int err = info_request(offset)) return refused(err);
  chip_->fill_info(offset, chip_->board_line(offset), info);
  std::memcpy(arg, &info, sizeof info);
  return 0;
}

int GpioChipFile::unwatch(int, void* arg) {
  // The argument is a bare line offset here, not an information structure, and the same request
  // ends v1 and v2 watches.
  std::uint32_t offset = 0;
  std::memcpy(&offset, arg, sizeof offset);
  if (offset >= chip_->lines()) return refused(EINVAL);
  if (watched_.empty() || watched_[offset] == 0) return refused(EBUSY);  // not watched
  // Only the mark goes. The file stays in the chip's list, where heard() now skips this line, its
  // ABI stays fixed, and changes already queued can still be read.
  watched_[offset] = 0;
  return 0;
}

int GpioChipFile::start_watch(std::uint32_t offset, int version) {
  // The first watch of the descriptor sets its ABI for good.
  if (watch_version_ == 0) watch_version_ = version;
  if (watch_version_ != version) return EPERM;
  if (!watched_.empty() && watched_[offset] != 0) return EBUSY;  // watched already
  if (watched_.empty()) watched_.assign(chip_->lines(), 0);
  if (!changes_) {
    // The queue holds v2 records whichever ABI the watch uses; read() makes the v1 form.
    changes_ = std::make_unique<EventQueue>(sizeof(gpio_v2_line_info_changed), kLineInfoQueue);
  }
  watched_[offset] = 1;
  chip_->watch(this);
  return 0;
}

int GpioChipFile::watch(int, void* arg) {
  gpioline_info info;
  std::memcpy(&info, arg, sizeof info);
  const std::uint32_t offset = info.line_offset;
  if (offset >= chip_->lines()) return refused(EINVAL);
  if (const int err = start_watch(offset, kAbiV1)) return refused(err);
  chip_->fill_v1_info(offset, chip_->board_line(offset), arg);
  return 0;
}

int GpioChipFile::watch_v2(int, void* arg) {
  gpio_v2_line_info info;
  std::memcpy(&info, arg, sizeof info);
  if (!gpio_flags::all_zero(info.padding)) return refused(EINVAL);
  const std::uint32_t offset = info.offset;
  if (offset >= chip_->lines()) return refused(EINVAL);
  if (const int err = start_watch(offset, kAbiV2)) return refused(err);
  chip_->fill_info(offset, chip_->board_line(offset), info);
  std::memcpy(arg, &info, sizeof info);
  return 0;
}

void GpioChipFile::heard(std::uint32_t offset, const void* record) {
  // The size test also covers a file that has watched nothing, whose watched_ is empty. A marked
  // line implies that changes_ exists, since start_watch() creates the queue before it sets the
  // mark.
  if (offset >= watched_.size() || watched_[offset] == 0) return;
  const bool was_empty = changes_->empty();
  // Readiness is signalled only when the queue goes from empty to non-empty; it then stays set
  // until read() drains the queue.
  if (changes_->push(record) && was_empty) signal_ready();
}

long GpioChipFile::read(int fd, void* buf, std::size_t count) {
  // The kernel checks the size once a record is there to read, for the
  // kind the descriptor's watches asked for.
  Kernel& k = chip_->kernel();
  // changes_ is null before the first watch, so a blocking read waits until another thread starts
  // one and a change arrives.
  if (wait_for_records(k, fd, ready_fd(), [this] { return changes_ && !changes_->empty(); }) != 0) {
    return -1;
  }
  // The ABI is read after the wait, because the first watch may have been made during it.
  const bool v2 = watch_version_ == kAbiV2;
  const std::size_t size = v2 ? sizeof(gpio_v2_line_info_changed) : sizeof(gpioline_info_changed);
  // Checked before anything is popped, so a buffer that is too small loses no record.
  if (count < size) return refused(EINVAL);
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t n = 0;
  // It goes on while a record of the larger v2 kind would still fit.
  do {
    gpio_v2_line_info_changed record;
    changes_->pop(&record);
    if (v2) {
      std::memcpy(out + n, &record, sizeof record);
    } else {
      gpioline_info_changed v1;
      std::memset(&v1, 0, sizeof v1);
      v1.info = to_v1(record.info);
      v1.timestamp = record.timestamp_ns;
      v1.event_type = record.event_type;
      std::memcpy(out + n, &v1, sizeof v1);
    }
    n += size;
  } while (!changes_->empty() && count >= n + sizeof(gpio_v2_line_info_changed));
  // Records left behind keep the descriptor readable for the next poll or read.
  if (changes_->empty()) clear_ready();
  return static_cast<long>(n);
}

int wait_for_records(Kernel& kernel, int fd, int ready_fd, const std::function<bool()>& queued) {
  // The condition is tested again after each wake: the lock was released meanwhile, so another
  // reader may have taken the record, or the wake may have brought none.
  while (!queued()) {
    if (nonblocking(fd)) {
      return refused(EAGAIN);
    }
    // The file stays while this waits; the program may close every number
    // of it meanwhile, or reset the topology. The clock bounds the wait
    // (clock.hpp): the chips' next event may bring the record.
    std::shared_ptr<VirtualFile> hold = kernel.files.hold(fd);
    const long r = blocking_wait(kernel.lock, ready_fd);
    const int err = errno;
    if (r < 0) {
      errno = err;  // EINTR: a signal came
      return -1;
    }
    // A count of 1 means `hold` is the sole owner left, so the file has to be released here. errno
    // is set after release_last(), which could otherwise overwrite it.
    if (hold.use_count() == 1) {
      // Closed meanwhile: the last number went while this waited.
      kernel.files.release_last(hold);
      errno = EBADF;
      return -1;
    }
    if (!kernel.files.current(*hold)) {
      errno = ENODEV;  // its device went away with a reset()
      return -1;
    }
  }
  return 0;
}

}  // namespace kavra::sim
