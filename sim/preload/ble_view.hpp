// The Bluetooth LE view of a packet on the virtual air: a transceiver's
// old-format packet (no control field) at 1 Mbps on RF channel 2, 26 or 80
// whose address is the BLE advertising access address carries a whitened,
// bit-reversed BLE advertising PDU in its payload. This file takes such a
// packet back to the link-layer packet a BLE sniffer would record, with the
// byte work of src/ble (bit order, whitening, CRC-24).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/world.hpp"

namespace kavra::sim::ble {

struct LinkLayerPacket {
  std::uint8_t rf_channel = 0;      // (MHz - 2402) / 2: 0, 12 or 39
  std::vector<std::uint8_t> bytes;  // access address, PDU, CRC, in on-air byte order
  bool crc_valid = false;           // the CRC matches the PDU as received
};

// True when `packet` is a BLE advertisement; `out` then holds its link-layer
// form, de-whitened, with the CRC as it went on air.
bool as_link_layer(const AirPacket& packet, LinkLayerPacket& out);

}  // namespace kavra::sim::ble
