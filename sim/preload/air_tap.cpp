// Packets leaving the air model, written to a pcap file when one is open.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/preload/simulator.hpp"

namespace kavra::sim {

namespace {

// pcap with nanosecond time stamps; the link type is the first of the
// user-defined ones: each record is the packet's bits as they went on air.
constexpr std::uint32_t kPcapMagicNanos = 0xA1B23C4D;
constexpr std::uint32_t kLinkTypeUser0 = 147;
constexpr std::uint32_t kSnapLength = 65535;

struct PcapHeader {
  std::uint32_t magic;
  std::uint16_t major;
  std::uint16_t minor;
  std::int32_t zone;
  std::uint32_t sigfigs;
  std::uint32_t snaplen;
  std::uint32_t linktype;
};

struct PcapRecord {
  std::uint32_t seconds;
  std::uint32_t nanos;
  std::uint32_t captured;
  std::uint32_t length;
};

}  // namespace

void Simulator::install_air_tap() {
  world().set_packet_listener([this](const AirPacket& p) { on_packet(p); });
  if (pcap_ == nullptr) {
    const char* path = std::getenv("KAVRA_SIM_PCAP");
    static bool env_tried = false;
    if (path != nullptr && path[0] != '\0' && !env_tried) {
      env_tried = true;
      std::string error;
      if (!open_pcap(path, error)) std::fprintf(stderr, "kavra-sim: %s\n", error.c_str());
    }
  }
}

// Runs inside the world's event processing, with the simulator's lock held.
void Simulator::on_packet(const AirPacket& p) {
  if (pcap_ == nullptr) return;
  PcapRecord r;
  r.seconds = static_cast<std::uint32_t>(p.start / 1000000000ULL);
  r.nanos = static_cast<std::uint32_t>(p.start % 1000000000ULL);
  r.captured = static_cast<std::uint32_t>(p.raw.size());
  r.length = r.captured;
  std::fwrite(&r, sizeof r, 1, pcap_);
  if (!p.raw.empty()) std::fwrite(p.raw.data(), 1, p.raw.size(), pcap_);
  std::fflush(pcap_);
}

bool Simulator::open_pcap(const std::string& path, std::string& error) {
  close_pcap();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = "cannot write the pcap file " + path + ": " + std::strerror(errno);
    return false;
  }
  PcapHeader h{kPcapMagicNanos, 2, 4, 0, 0, kSnapLength, kLinkTypeUser0};
  std::fwrite(&h, sizeof h, 1, f);
  std::fflush(f);
  pcap_ = f;
  return true;
}

void Simulator::close_pcap() {
  if (pcap_ != nullptr) std::fclose(pcap_);
  pcap_ = nullptr;
}

}  // namespace kavra::sim
