#include "src/node/kavra.hpp"

#include "src/node/frame.hpp"

namespace kavra_node {

namespace {

using kavra::linux_io::HardwareOptions;
using kavra::linux_io::LinuxHardware;
using kavra::linux_io::OpenError;

// The third argument: undefined or null for all defaults, otherwise an
// object whose fields are read in the order devGpioChip, devSpiBus, spiSpeed.
struct HardwareConfigArg {
  Expected<HardwareOptions> operator()(napi_env env, napi_value value) const {
    HardwareOptions options;
    napi_valuetype type;
    const napi_status status = napi_typeof(env, value, &type);
    if (status != napi_ok) return JsError{status, "Failed to get the type of HardwareConfig"};
    if (type == napi_undefined || type == napi_null) return options;

    auto gpio_chip = read_field(env, value, "HardwareConfig", "devGpioChip", arg::u8);
    if (!gpio_chip) return std::move(gpio_chip).error();
    auto spi_bus = read_field(env, value, "HardwareConfig", "devSpiBus", arg::u8);
    if (!spi_bus) return std::move(spi_bus).error();
    auto spi_speed = read_field(env, value, "HardwareConfig", "spiSpeed", arg::u32);
    if (!spi_speed) return std::move(spi_speed).error();

    options.gpio_chip = gpio_chip.value().value_or(options.gpio_chip);
    options.spi_bus = spi_bus.value().value_or(options.spi_bus);
    options.spi_speed = spi_speed.value().value_or(options.spi_speed);
    return options;
  }
};

JsError open_error(OpenError&& error) {
  const napi_status status =
      error.kind == OpenError::Kind::InvalidArgument ? napi_invalid_arg : napi_generic_failure;
  return {status, std::move(error.message)};
}

napi_value construct(napi_env env, napi_callback_info info) {
  return call_constructor(
      env, info, kavra_class(),
      [](std::uint32_t ce_pin, std::uint8_t chip_select,
         HardwareOptions options) -> Expected<std::unique_ptr<KavraObject>> {
        options.ce_pin = ce_pin;
        options.chip_select = chip_select;
        auto devices = LinuxHardware::open(options);
        if (!devices.ok()) return open_error(std::move(devices).error());
        return std::make_unique<KavraObject>(std::move(devices).value());
      },
      arg::u32, arg::u8, HardwareConfigArg{});
}

}  // namespace

ClassOf<KavraObject>& kavra_class() {
  static ClassOf<KavraObject> def{"Kavra", "kavra_node::radio::interface::Kavra", &construct};
  return def;
}

namespace {
const RegisterClass kRegisterKavra{kavra_class()};
}  // namespace

}  // namespace kavra_node
