// The world of a program on a shared air: every call goes to the air's
// server, which holds the one world of that air. Radio numbers are the
// program's own (0, 1, ... in the order its topology adds them) and are
// mapped to the server's; packets of radios the program does not have show
// as foreign senders (source -1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/core/world.hpp"
#include "sim/link/client.hpp"

namespace kavra::sim::link {

class RemoteWorld final : public World {
 public:
  explicit RemoteWorld(Client& client);

  void clear_radios() override;
  int add_radio(const RadioSpec& spec) override;
  int radio_count() const override { return static_cast<int>(radios_.size()); }
  const RadioSpec& spec(int radio) const override;
  bool shared() const override { return true; }

  Nanos now() override;
  void advance(Nanos delta) override;
  // The air server keeps the clock in real time and catches its world up
  // itself.
  Nanos advance_to(Nanos) override { return 0; }
  // The server's world is not asked: on a shared air no wait is bounded
  // by this program's view of the next event.
  Nanos next_event_time() override { return kNoEvent; }
  Nanos next_visible_time() override { return kNoEvent; }
  void set_bus_overhead(Nanos ns) override { bus_overhead_ = ns; }
  void spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                   std::uint32_t speed_hz) override;
  void set_ce(int radio, bool high) override;

  std::vector<std::uint8_t> reg_bytes(int radio, std::uint8_t addr) override;
  void set_reg(int radio, std::uint8_t addr, const std::vector<std::uint8_t>& bytes) override;
  void override_reg(int radio, std::uint8_t addr,
                    std::optional<std::vector<std::uint8_t>> bytes) override;
  std::vector<FifoEntry> rx_fifo(int radio) override { return fifo(radio, Op::RxFifo); }
  std::vector<FifoEntry> tx_fifo(int radio) override { return fifo(radio, Op::TxFifo); }
  void push_rx(int radio, const FifoEntry& entry) override { push(radio, entry, Op::PushRx); }
  void push_tx(int radio, const FifoEntry& entry) override { push(radio, entry, Op::PushTx); }
  bool ce(int radio) override { return flag(Op::Ce, radio); }
  const char* mode(int radio) override;
  bool carrier_on(int radio) override { return flag(Op::CarrierOn, radio); }
  bool irq_asserted(int radio) override { return flag(Op::IrqAsserted, radio); }
  void set_irq_listener(IrqListener listener) override { irq_listener_ = std::move(listener); }

  void set_loss(double loss, double corrupt, std::uint64_t seed) override;
  void transmit_foreign(const ForeignPacket& packet) override;
  void set_foreign_carrier(int channel, bool on) override;
  std::vector<AirPacket> capture() override;
  void clear_capture() override { capture_.clear(); }
  void set_capture_limit(std::size_t packets) override;
  void set_packet_listener(PacketListener listener) override {
    packet_listener_ = std::move(listener);
  }

  void reset_state() override;

 private:
  // The packets and IRQ changes a reply brings; true when more wait.
  bool take_tail(Reader& r);
  void irq_change(int server_radio, bool asserted, Nanos at, std::uint64_t seq);
  std::vector<FifoEntry> fifo(int radio, Op op);
  void push(int radio, const FifoEntry& entry, Op op);
  bool flag(Op op, int radio);
  int server_index(int radio) const;
  int local_index(int server_radio) const;

  Client& client_;
  std::vector<std::uint64_t> irq_seen_;  // by local radio: the newest change applied
  std::vector<int> radios_;              // local index -> server index
  std::vector<RadioSpec> specs_;
  Nanos bus_overhead_ = 1000;
  std::deque<AirPacket> capture_;
  std::size_t capture_limit_ = 10000;
  PacketListener packet_listener_;
  IrqListener irq_listener_;
};

}  // namespace kavra::sim::link
