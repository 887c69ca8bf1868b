// A GPIO chip and its descriptor: chip information, line information and
// the watch of lines, and the pins the topology wires to the radios.
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

bool nonblocking(int fd) {
  const long flags =
      ::syscall(SYS_fcntl, static_cast<long>(fd), static_cast<long>(F_GETFL), 0L, 0L, 0L, 0L);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// The kernel copies names into fixed fields, truncated, always terminated.
void copy_name(char (&field)[GPIO_MAX_NAME_SIZE], const std::string& s) {
  std::memset(field, 0, sizeof field);
  std::strncpy(field, s.c_str(), sizeof field - 1);
}

}  // namespace

GpioChip::GpioChip(Kernel& kernel, ChipTopology topology)
    : kernel_(kernel), topology_(std::move(topology)), lines_(topology_.lines) {}

int GpioChip::open(const std::string& path, bool cloexec) {
  auto file = std::make_shared<GpioChipFile>(shared_from_this(), path, kernel_.files.generation());
  return kernel_.files.add(std::move(file), cloexec);
}

void GpioChip::wire_ce(std::uint32_t offset, int radio, bool active_low) {
  lines_[offset].ce_radio = radio;
  lines_[offset].wired_active_low = active_low;
}

void GpioChip::wire_irq(std::uint32_t offset, int radio) {
  GpioLine& line = lines_[offset];
  line.irq_radio = radio;
  // The pin is active-low: high while the IRQ is not asserted.
  line.level = kernel_.world.irq_asserted(radio) ? 0 : 1;
}

void GpioChip::drive(std::uint32_t offset, int level) {
  GpioLine& line = lines_[offset];
  line.level = level;
  if (line.ce_radio >= 0)
    kernel_.world.set_ce(line.ce_radio, (level != 0) != line.wired_active_low);
}

void GpioChip::follow_pin(std::uint32_t offset) {
  GpioLine& line = lines_[offset];
  if (line.irq_radio >= 0) line.level = kernel_.world.irq_asserted(line.irq_radio) ? 0 : 1;
}

void GpioChip::irq_changed(std::uint32_t offset, bool asserted, Nanos at) {
  GpioLine& line = lines_[offset];
  const int level = asserted ? 0 : 1;
  // A line the program drives as an output shows what it drives.
  if ((board_line(offset).flags & line_flags::kIsOut) != 0 || line.level == level) return;
  line.level = level;
  if (line.event_holder != nullptr) line.event_holder->level_changed(level, at);
}

bool GpioChip::held_by_fault(std::uint32_t offset) const {
  const std::uint32_t lines[] = {offset};
  return kernel_.faults.standing(FaultPoint::LineHolder, chip_target(number(), lines)) != 0;
}

void GpioChip::fill_line_info(std::uint32_t offset, const BoardLine& line, void* out) const {
  const bool busy = held_by_fault(offset);
  gpioline_info info;
  std::memset(&info, 0, sizeof info);
  info.line_offset = offset;
  info.flags = gpio_flags::v1_line_flags(line, lines_[offset].wired_active_low, busy);
  copy_name(info.name, line_name(topology_, static_cast<int>(offset)));
  if (line.held()) {
    copy_name(info.consumer, line.consumer.empty() ? kUnnamedConsumer : line.consumer);
  } else if (busy) {
    copy_name(info.consumer, kFaultConsumer);
  }
  std::memcpy(out, &info, sizeof info);
}

void GpioChip::watch(GpioChipFile* file) {
  if (std::find(watchers_.begin(), watchers_.end(), file) == watchers_.end()) {
    watchers_.push_back(file);
  }
}

void GpioChip::unwatch(GpioChipFile* file) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), file), watchers_.end());
}

void GpioChip::line_changed(std::uint32_t offset, const BoardLine& line, LineChange change,
                            std::optional<Nanos> at) {
  if (watchers_.empty() || offset >= lines()) return;
  gpioline_info_changed record;
  std::memset(&record, 0, sizeof record);
  fill_line_info(offset, line, &record.info);
  record.timestamp = at ? *at : kernel_.world.now();
  record.event_type = static_cast<std::uint32_t>(change);
  for (GpioChipFile* file : watchers_) file->heard(offset, &record);
}

// ---------------------------------------------------------------------------
// The chip's descriptor

GpioChipFile::GpioChipFile(std::shared_ptr<GpioChip> chip, std::string path,
                           std::uint64_t generation)
    : VirtualFile(FileKind::GpioChip, std::move(path), generation), chip_(std::move(chip)) {
  set_device_number(kGpioMajor, static_cast<unsigned>(chip_->number()));
}

GpioChipFile::~GpioChipFile() { chip_->unwatch(this); }

int GpioChipFile::ioctl(int fd, unsigned long request, void* arg) {
  static constexpr Request<GpioChipFile> kRequests[] = {
      {GPIO_GET_CHIPINFO_IOCTL, &GpioChipFile::chip_info},
      {GPIO_GET_LINEINFO_IOCTL, &GpioChipFile::line_info},
      {GPIO_GET_LINEHANDLE_IOCTL, &GpioChipFile::line_handle},
      {GPIO_GET_LINEEVENT_IOCTL, &GpioChipFile::line_event},
      {GPIO_GET_LINEINFO_WATCH_IOCTL, &GpioChipFile::watch},
      {GPIO_GET_LINEINFO_UNWATCH_IOCTL, &GpioChipFile::unwatch},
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

int GpioChipFile::line_info(int, void* arg) {
  Kernel& k = chip_->kernel();
  gpioline_info info;
  std::memcpy(&info, arg, sizeof info);
  const std::uint32_t offset = info.line_offset;
  const std::uint32_t lines[] = {offset};
  int err = k.faults.strike(FaultPoint::LineInfo, chip_target(chip_->number(), lines));
  if (err == 0 && offset >= chip_->lines()) err = EINVAL;
  if (LogRecord* e = k.log.add(LogKind::Gpio, k.world.now(), 0)) {
    e->chip = static_cast<std::int16_t>(chip_->number());
    e->request = static_cast<std::uint8_t>(GpioRequest::LineInfo);
    e->line = static_cast<std::int32_t>(offset);
    e->set_result(err);
  }
  if (err != 0) return refused(err);
  chip_->fill_line_info(offset, chip_->board_line(offset), arg);
  return 0;
}

int GpioChipFile::unwatch(int, void* arg) {
  std::uint32_t offset = 0;
  std::memcpy(&offset, arg, sizeof offset);
  if (offset >= chip_->lines()) return refused(EINVAL);
  if (watched_.empty() || watched_[offset] == 0) return refused(EBUSY);  // not watched
  watched_[offset] = 0;
  return 0;
}

int GpioChipFile::watch(int fd, void* arg) {
  const std::uint32_t lines = chip_->lines();
  gpioline_info info;
  std::memcpy(&info, arg, sizeof info);
  const std::uint32_t offset = info.line_offset;
  if (offset >= lines) return refused(EINVAL);
  if (!watched_.empty() && watched_[offset] != 0) return refused(EBUSY);  // watched already
  if (watched_.empty()) watched_.assign(lines, 0);
  if (!changes_) {
    changes_ = std::make_unique<EventQueue>(sizeof(gpioline_info_changed), kLineInfoQueue);
  }
  ready_fd(fd);
  watched_[offset] = 1;
  chip_->watch(this);
  chip_->fill_line_info(offset, chip_->board_line(offset), arg);
  return 0;
}

void GpioChipFile::heard(std::uint32_t offset, const void* record) {
  if (offset >= watched_.size() || watched_[offset] == 0) return;
  const bool was_empty = changes_->empty();
  if (changes_->push(record) && was_empty) signal_ready();
}

long GpioChipFile::read(int fd, void* buf, std::size_t count) {
  // The kernel checks the size once a record is there to read.
  Kernel& k = chip_->kernel();
  const int ready = ready_fd(fd);
  if (wait_for_records(k, fd, ready, [this] { return changes_ && !changes_->empty(); }) != 0) {
    return -1;
  }
  if (count < sizeof(gpioline_info_changed)) {
    return refused(EINVAL);
  }
  // The kernel goes on while a record of the larger v2 kind would still fit.
  return take_records(*changes_, buf, count, sizeof(gpioline_info_changed),
                      sizeof(gpio_v2_line_info_changed));
}

int wait_for_records(Kernel& kernel, int fd, int ready_fd, const std::function<bool()>& queued) {
  while (!queued()) {
    if (nonblocking(ready_fd)) {
      return refused(EAGAIN);
    }
    // In a virtual event loop the world's next event comes now rather than
    // never: it may bring the record.
    if (virtual_loop_on()) {
      World& w = kernel.world;
      const Nanos next = w.next_event_time();
      if (next != World::kNoEvent) {
        w.advance(next > w.now() ? next - w.now() : 0);
        continue;
      }
    }
    // The file stays while this waits; the program may close every number
    // of it meanwhile, or reset the topology.
    std::shared_ptr<VirtualFile> hold = kernel.files.hold(fd);
    pollfd p{ready_fd, POLLIN, 0};
    kernel.lock.unlock();
    const long r = ::syscall(SYS_ppoll, &p, 1L, nullptr, nullptr, 0L, 0L);
    const int err = errno;
    kernel.lock.lock();
    if (r < 0) {
      errno = err;  // EINTR: a signal came
      return -1;
    }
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
