// Packets leaving the air model, written to a pcapng file when one is open.
//
// The file has two interfaces, both with nanosecond time stamps in virtual
// time:
//   0 "ble": link type 256 (Bluetooth LE link layer with pseudo-header). BLE
//     advertisements sent with the BLE mode go here, de-whitened, with the RF
//     channel in the pseudo-header and the CRC checked, as a BLE sniffer
//     records them; Wireshark decodes them as advertising packets.
//   1 "air": link type 147 (the first user-defined one). Every other packet,
//     as the bits that went on air, first bit = most significant bit of the
//     first byte: preamble, address (most significant byte first), the 9-bit
//     control field (length, packet id, no-ack; absent in the old format),
//     payload, CRC; the last byte padded with zero bits. A comment on each
//     packet gives channel, data rate, sender and address.

#include "sim/preload/air_tap.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/preload/ble_view.hpp"
#include "sim/preload/devices.hpp"
#include "src/ble/packet.hpp"

namespace kavra::sim {

namespace {

constexpr std::uint32_t kBlockSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kBlockInterfaceDescription = 0x00000001;
constexpr std::uint32_t kBlockEnhancedPacket = 0x00000006;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kVersionMajor = 1;
constexpr std::uint16_t kVersionMinor = 0;
constexpr std::uint64_t kSectionLengthUnknown = ~std::uint64_t{0};

constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptComment = 1;
constexpr std::uint16_t kShbUserAppl = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfDescription = 3;
constexpr std::uint16_t kIfTsresol = 9;
constexpr std::uint8_t kTsresolNanoseconds = 9;

constexpr std::uint16_t kLinkTypeBluetoothLeLlWithPhdr = 256;
constexpr std::uint16_t kLinkTypeUser0 = 147;
constexpr std::uint32_t kInterfaceBle = 0;
constexpr std::uint32_t kInterfaceAir = 1;
constexpr std::uint32_t kSnapLength = 65535;

// Flags of the BLE pseudo-header.
constexpr std::uint16_t kLeDewhitened = 0x0001;
constexpr std::uint16_t kLeReferenceAccessAddressValid = 0x0010;
constexpr std::uint16_t kLeCrcChecked = 0x0400;
constexpr std::uint16_t kLeCrcValid = 0x0800;

const char* const kRateNames[] = {"1 Mbps", "2 Mbps", "250 kbps"};

// One block in little-endian byte order, padded to 32 bits, with its total
// length at both ends.
class Block {
 public:
  explicit Block(std::uint32_t type) {
    u32(type);
    u32(0);  // total length, filled in by write()
  }
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void data(const std::uint8_t* p, std::size_t n) {
    bytes_.insert(bytes_.end(), p, p + n);
    pad();
  }
  void option(std::uint16_t code, const std::string& value) {
    u16(code);
    u16(static_cast<std::uint16_t>(value.size()));
    data(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
  }
  void option(std::uint16_t code, std::uint8_t value) {
    u16(code);
    u16(1);
    data(&value, 1);
  }
  void end_options() {
    u16(kOptEnd);
    u16(0);
  }
  bool write(std::FILE* f) {
    const auto total = static_cast<std::uint32_t>(bytes_.size() + 4);
    u32(total);
    for (int i = 0; i < 4; ++i) bytes_[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    return std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
  }

 private:
  void pad() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  std::vector<std::uint8_t> bytes_;
};

bool interface_block(std::FILE* f, std::uint16_t link_type, const char* name,
                     const char* description) {
  Block b(kBlockInterfaceDescription);
  b.u16(link_type);
  b.u16(0);  // reserved
  b.u32(kSnapLength);
  b.option(kIfName, std::string(name));
  b.option(kIfDescription, std::string(description));
  b.option(kIfTsresol, kTsresolNanoseconds);
  b.end_options();
  return b.write(f);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {  // most significant first
    s += digits[*it >> 4];
    s += digits[*it & 0xF];
  }
  return s;
}

std::string describe(const AirPacket& p, const std::string& sender) {
  std::string s = "channel " + std::to_string(p.channel) + ", ";
  s += kRateNames[static_cast<int>(p.rate) % 3];
  s += ", from " + sender + ", address 0x" + hex(p.address);
  if (p.shockburst) s += ", old format";
  if (p.is_ack) s += ", acknowledgement";
  if (p.no_ack) s += ", no-ack";
  if (p.lost) s += ", lost";
  if (p.corrupted) s += ", corrupted";
  return s;
}

bool packet_block(std::FILE* f, std::uint32_t interface, Nanos time,
                  const std::vector<std::uint8_t>& data, const std::string& comment) {
  Block b(kBlockEnhancedPacket);
  b.u32(interface);
  b.u32(static_cast<std::uint32_t>(time >> 32));
  b.u32(static_cast<std::uint32_t>(time));
  b.u32(static_cast<std::uint32_t>(data.size()));
  b.u32(static_cast<std::uint32_t>(data.size()));
  b.data(data.data(), data.size());
  if (!comment.empty()) b.option(kOptComment, comment);
  b.end_options();
  return b.write(f);
}

// What the failed write of a capture file says; errno as the failed call left it.
SystemFailure write_failure(const std::string& path) {
  SystemFailure f;
  f.error = errno != 0 ? errno : EIO;
  f.call = "write";
  f.path = path;
  f.message = "cannot write the pcap file " + path + ": " + std::strerror(f.error);
  return f;
}

// The pseudo-header of link type 256, then the link-layer packet.
std::vector<std::uint8_t> ble_record(const ble::LinkLayerPacket& ll) {
  std::vector<std::uint8_t> r;
  r.push_back(ll.rf_channel);
  r.push_back(0);  // signal power: not valid
  r.push_back(0);  // noise power: not valid
  r.push_back(0);  // access address offenses: not valid
  for (std::size_t i = 0; i < kavra::ble::kAccessAddressLength; ++i) {
    r.push_back(static_cast<std::uint8_t>(kavra::ble::kAdvertisingAccessAddress >> (8 * i)));
  }
  const std::uint16_t flags = kLeDewhitened | kLeReferenceAccessAddressValid | kLeCrcChecked |
                              (ll.crc_valid ? kLeCrcValid : 0);
  r.push_back(static_cast<std::uint8_t>(flags));
  r.push_back(static_cast<std::uint8_t>(flags >> 8));
  r.insert(r.end(), ll.bytes.begin(), ll.bytes.end());
  return r;
}

}  // namespace

void AirTap::install(World& world) {
  world.set_packet_listener([this](const AirPacket& p) { on_packet(p); });
}

// Runs inside the world's event processing, with the simulator's lock held.
// A write that fails stops the capture: the file is closed, the process's
// standard error says so at once, and the next pcap(null) reports it.
void AirTap::on_packet(const AirPacket& p) {
  if (file_ == nullptr) return;
  const std::string sender = p.source < 0 ? "foreign" : devices_.radio_name(p.source);
  ble::LinkLayerPacket ll;
  errno = 0;
  bool written = false;
  if (ble::as_link_layer(p, ll)) {
    std::string comment = "from " + sender;
    if (p.lost) comment += ", lost";
    if (p.corrupted) comment += ", corrupted";
    written = packet_block(file_, kInterfaceBle, p.start, ble_record(ll), comment);
  } else {
    written = packet_block(file_, kInterfaceAir, p.start, p.raw, describe(p, sender));
  }
  if (written && std::fflush(file_) == 0) return;
  failure_ = write_failure(path_);
  failed_ = true;
  close();
  std::fprintf(stderr, "kavra-sim: %s; the capture stopped\n", failure_.message.c_str());
}

bool AirTap::open(const std::string& path, SystemFailure& failure) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    failure.error = errno;
    failure.call = "open";
    failure.path = path;
    failure.message = "cannot write the pcap file " + path + ": " + std::strerror(errno);
    return false;
  }
  Block section(kBlockSectionHeader);
  section.u32(kByteOrderMagic);
  section.u16(kVersionMajor);
  section.u16(kVersionMinor);
  section.u64(kSectionLengthUnknown);
  section.option(kShbUserAppl, std::string("kavra-sim"));
  section.end_options();
  errno = 0;
  const bool written =
      section.write(f) &&
      interface_block(f, kLinkTypeBluetoothLeLlWithPhdr, "ble",
                      "BLE advertisements on the virtual air, de-whitened") &&
      interface_block(
          f, kLinkTypeUser0, "air",
          "kavra-sim: the on-air bits of each packet, first bit = most significant bit: "
          "preamble, address, 9-bit control field (not in the old format), payload, CRC") &&
      std::fflush(f) == 0;
  if (!written) {
    failure = write_failure(path);
    std::fclose(f);
    return false;
  }
  close();
  file_ = f;
  path_ = path;
  failed_ = false;
  return true;
}

void AirTap::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool AirTap::take_failure(SystemFailure& failure) {
  if (!failed_) return false;
  failure = failure_;
  failed_ = false;
  return true;
}

}  // namespace kavra::sim
