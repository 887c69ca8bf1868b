// The JavaScript class Kavra: one transceiver, its driver and its devices.
//
// Members are added by group files (kavra_<group>.cpp) with
//   const RegisterMembers kGroup{kavra_class(), {method(...), accessor(...)}};
// and written with call_member(env, info, kavra_class(), body, converters...)
// where body takes a KavraObject& (see frame.hpp, kavra_receive.cpp).
#pragma once

#include <memory>

#include "src/linux/linux_hardware.hpp"
#include "src/node/registry.hpp"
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

ClassOf<KavraObject>& kavra_class();

}  // namespace kavra_node
