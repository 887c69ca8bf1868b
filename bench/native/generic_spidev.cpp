// A generic spidev binding, the kind a plain-JavaScript driver is written
// over: it knows nothing of the chip. transfer(fd, messages) performs one
// SPI_IOC_MESSAGE of the messages (an array of { sendBuffer, receiveBuffer,
// byteLength }, the shape such bindings take), and setLine(fd, value) one
// GPIOHANDLE_SET_LINE_VALUES request on a line handle. Kept in the bench, so
// that the benchmark needs nothing from outside, and written in raw
// Node-API, so that it costs no more than such a binding must.
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <node_api.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint32_t kMostMessages = 8;

napi_value fail(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

bool bytes_of(napi_env env, napi_value object, const char* name, void** data, std::size_t* length) {
  napi_value value = nullptr;
  bool is_buffer = false;
  return napi_get_named_property(env, object, name, &value) == napi_ok &&
         napi_is_buffer(env, value, &is_buffer) == napi_ok && is_buffer &&
         napi_get_buffer_info(env, value, data, length) == napi_ok;
}

napi_value transfer(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value args[2];
  std::uint32_t fd = 0;
  std::uint32_t count = 0;
  if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc < 2 ||
      napi_get_value_uint32(env, args[0], &fd) != napi_ok ||
      napi_get_array_length(env, args[1], &count) != napi_ok || count == 0 ||
      count > kMostMessages) {
    return fail(env, "transfer(fd, messages) takes a descriptor and 1 to 8 messages");
  }
  spi_ioc_transfer messages[kMostMessages];
  std::memset(messages, 0, sizeof messages);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value message = nullptr;
    napi_value length_value = nullptr;
    std::uint32_t length = 0;
    void* send = nullptr;
    void* receive = nullptr;
    std::size_t send_length = 0;
    std::size_t receive_length = 0;
    if (napi_get_element(env, args[1], i, &message) != napi_ok ||
        !bytes_of(env, message, "sendBuffer", &send, &send_length) ||
        !bytes_of(env, message, "receiveBuffer", &receive, &receive_length) ||
        napi_get_named_property(env, message, "byteLength", &length_value) != napi_ok ||
        napi_get_value_uint32(env, length_value, &length) != napi_ok || length > send_length ||
        length > receive_length) {
      return fail(env, "a message is { sendBuffer, receiveBuffer, byteLength }");
    }
    messages[i].tx_buf = reinterpret_cast<std::uintptr_t>(send);
    messages[i].rx_buf = reinterpret_cast<std::uintptr_t>(receive);
    messages[i].len = length;
  }
  if (ioctl(static_cast<int>(fd), SPI_IOC_MESSAGE(count), messages) < 0) {
    return fail(env, "SPI_IOC_MESSAGE failed");
  }
  return nullptr;
}

napi_value set_line(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value args[2];
  std::uint32_t fd = 0;
  std::uint32_t value = 0;
  if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc < 2 ||
      napi_get_value_uint32(env, args[0], &fd) != napi_ok ||
      napi_get_value_uint32(env, args[1], &value) != napi_ok) {
    return fail(env, "setLine(fd, value) takes numbers");
  }
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  data.values[0] = value != 0 ? 1 : 0;
  if (ioctl(static_cast<int>(fd), GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
    return fail(env, "GPIOHANDLE_SET_LINE_VALUES_IOCTL failed");
  }
  return nullptr;
}

}  // namespace

NAPI_MODULE_INIT() {
  const napi_property_descriptor functions[] = {
      {"transfer", nullptr, transfer, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setLine", nullptr, set_line, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  if (napi_define_properties(env, exports, 2, functions) != napi_ok) return nullptr;
  return exports;
}
