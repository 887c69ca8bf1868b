// Settings and records shared by the driver and the JavaScript layer. The
// enumerators' numbers are the values JavaScript sees (PaLevel.Max is 3);
// register encodings live with the operations that write them.
#pragma once

#include <cstdint>

namespace kavra::radio {

enum class PaLevel : std::uint8_t { Min = 0, Low = 1, High = 2, Max = 3 };

enum class DataRate : std::uint8_t { Mbps1 = 0, Mbps2 = 1, Kbps250 = 2 };

enum class CrcLength : std::uint8_t { Disabled = 0, Bit8 = 1, Bit16 = 2 };

enum class FifoState : std::uint8_t { Full = 0, Empty = 1, Occupied = 2 };

// The three events of STATUS (and, in CONFIG, their interrupt masks).
struct StatusFlags {
  bool rx_dr = false;  // RX_DR: a payload arrived
  bool tx_ds = false;  // TX_DS: a payload was sent (and acknowledged, if asked)
  bool tx_df = false;  // MAX_RT: the retries ran out
};

}  // namespace kavra::radio
