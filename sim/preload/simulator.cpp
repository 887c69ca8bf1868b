#include "sim/preload/simulator.hpp"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/link/client.hpp"
#include "sim/link/protocol.hpp"
#include "sim/link/remote_board.hpp"
#include "sim/link/remote_world.hpp"
#include "sim/preload/clock.hpp"
#include "sim/world/local_world.hpp"

namespace kavra::sim {

namespace {

// Set for a thread once it does an ioctl, read or write on a virtual descriptor, and not cleared
// again here. The initial-exec model reads it at a fixed offset from the thread pointer, without a
// call into the dynamic linker.
__attribute__((tls_model("initial-exec"))) thread_local bool t_radio_thread = false;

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

// The shared air the program is on (sim/link), and its board there:
// KAVRA_SIM_AIR and KAVRA_SIM_BOARD, else the topology's "air" and "board".
// An empty air name: a world of its own.
std::pair<std::string, std::string> air_and_board(const Topology& t) {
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
  return {names[0], names[1]};
}

}  // namespace

bool on_radio_thread() { return t_radio_thread; }
void mark_radio_thread() { t_radio_thread = true; }

// What the simulator starts from: the topology of the program's start, and
// the world and board that follow from its air and board names.
struct Simulator::Start {
  Topology topology;
  std::unique_ptr<link::Client> client;
  std::unique_ptr<World> world;
  std::unique_ptr<Board> board;
};

// The language makes concurrent first calls wait for one construction. The constructor must
// therefore not reach instance() again, because re-entering the initialisation of a local static
// is undefined.
Simulator& Simulator::instance() {
  // Never destroyed: the interposers may run during and after static
  // destruction (threads and atexit handlers of the program still close
  // files then).
  static Simulator* sim = new Simulator();
  return *sim;
}

Simulator::Simulator()
    : Simulator([] {
        Start s;
        s.topology = default_topology();
        const char* path = std::getenv("KAVRA_SIM_TOPOLOGY");
        if (path != nullptr && path[0] != '\0') {
          std::string error;
          if (!read_topology_file(path, s.topology, error)) {
            std::fprintf(stderr, "kavra-sim: the topology file %s is not usable: %s\n", path,
                         error.c_str());
            std::_Exit(2);
          }
        }
        const auto [air, board] = air_and_board(s.topology);
        if (air.empty()) {
          s.world = std::make_unique<LocalWorld>();
        } else {
          // The event thread hands its events over with the simulator's lock held.
          s.client = link::Client::connect(air, board, [](const std::function<void()>& deliver) {
            Simulator& sim = Simulator::instance();
            std::lock_guard<SimLock> lock(sim.mutex);
            deliver();
          });
          s.world = std::make_unique<link::RemoteWorld>(*s.client);
        }
        // A board that other programs on the air may name too is the
        // server's; without a name a program has a board of its own.
        if (s.client && s.client->named_board()) {
          s.board = std::make_unique<link::RemoteBoard>(*s.client);
        } else {
          s.board = std::make_unique<LocalBoard>();
        }
        return s;
      }()) {}

Simulator::Simulator(Start start)
    : client_(std::move(start.client)),
      world_(std::move(start.world)),
      board_(std::move(start.board)),
      kernel_{*world_, *board_, files_, faults_, log_, mutex},
      devices_(kernel_),
      nodes_(kernel_, devices_),
      listing_(kernel_, devices_, nodes_),
      air_tap_(devices_) {
  std::lock_guard<SimLock> lock(mutex);
  nodes_.init();
  // The board is as the programs before left it (a board of its own starts
  // as nobody used it).
  use_topology(start.topology);
  // The launcher's --pcap: a file that cannot be written stops the program
  // at start, as a bad topology file does.
  const char* pcap = std::getenv("KAVRA_SIM_PCAP");
  if (pcap != nullptr && pcap[0] != '\0') {
    SystemFailure failure;
    if (!air_tap_.open(pcap, failure)) {
      std::fprintf(stderr, "kavra-sim: %s\n", failure.message.c_str());
      std::_Exit(2);
    }
  }
  if (client_) client_->start_events();
}

void Simulator::apply_topology(const Topology& t) {
  // The devices go with their topology: they hear nothing of the board's reset.
  board_->set_line_listener(nullptr);
  board_->reset();
  use_topology(t);
}

void Simulator::use_topology(const Topology& t) {
  topology_ = t;
  files_.next_generation();
  world_->clear_radios();
  devices_.build(t);
  air_tap_.install(*world_);
  nodes_.build_sysfs();
  faults_.clear();
  log_.clear();
}

template <typename Operation>
bool Simulator::dispatch(int fd, long& result, Operation operation) {
  VirtualFile* file = files_.at(fd);
  if (file == nullptr) return false;
  mark_radio_thread();
  // The chips first come up to the program's time (in real time).
  catch_up(*world_);
  if (!files_.current(*file)) {
    // The device went away with the topology it belonged to.
    errno = ENODEV;
    result = -1;
    return true;
  }
  result = operation(*file);
  return true;
}

bool Simulator::ioctl(int fd, unsigned long request, void* arg, int& result) {
  // The requests the kernel answers for every open file before its driver
  // sees them (libuv sets O_NONBLOCK with FIONBIO): the eventfd underneath
  // holds the descriptor's flags.
  if (request == FIONBIO || request == FIOASYNC || request == FIOCLEX || request == FIONCLEX) {
    return false;
  }
  long r = 0;
  const bool answered =
      dispatch(fd, r, [&](VirtualFile& f) -> long { return f.ioctl(fd, request, arg); });
  result = static_cast<int>(r);
  return answered;
}

bool Simulator::read(int fd, void* buf, std::size_t count, long& result) {
  return dispatch(fd, result, [&](VirtualFile& f) { return f.read(fd, buf, count); });
}

bool Simulator::write(int fd, const void* buf, std::size_t count, long& result) {
  return dispatch(fd, result, [&](VirtualFile& f) { return f.write(fd, buf, count); });
}

int Simulator::close_fd(int fd, int (*real_close)(int)) {
  const VirtualFile* file = files_.at(fd);
  if (file == nullptr) return real_close(fd);
  catch_up(*world_);
  if (LogRecord* e = log_.add_text(LogKind::Close, world_->now(), file->path())) e->fd = fd;
  files_.drop(fd);
  return real_close(fd);
}

int Simulator::sleep(Nanos ns, bool nanosleep_call, int clock) {
  catch_up(*world_);
  if (LogRecord* e = log_.add(LogKind::Sleep, world_->now(), 0)) {
    e->value = ns;
    e->request = nanosleep_call ? 1 : 0;
    e->line = clock;
  }
  skip_ahead(*world_, ns);
  return 0;
}

}  // namespace kavra::sim
