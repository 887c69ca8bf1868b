// The JavaScript class Kavra: one transceiver, its driver and its devices.
#pragma once

#include <memory>

#include "src/linux/linux_hardware.hpp"
#include "src/node/classes.hpp"
#include "src/radio/driver.hpp"

namespace kavra_node {

// The native object of a Kavra. The driver owns the hardware; `hardware`
// is the same object seen as Linux devices, for the members that report
// device errors themselves (cePin).
struct KavraObject {
  explicit KavraObject(std::unique_ptr<kavra::linux_io::LinuxHardware> devices) noexcept
      : hardware(devices.get()), driver(std::move(devices)) {}

  kavra::linux_io::LinuxHardware* hardware;
  kavra::radio::Driver driver;
};

// `this` of a Kavra member is found by table (see ThisCheck).
inline constexpr ClassOf<KavraObject> kKavra{"Kavra", "kavra_node::radio::interface::Kavra",
                                             ThisCheck::ByTable};

ClassDefinition kavra_class();

}  // namespace kavra_node
