// Kavra diagnostics: printDetails, startCarrierWave, stopCarrierWave and rpd.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/details.hpp"

namespace kavra_node {

namespace {

using kavra::radio::PaLevel;

// The report goes to the process's standard output, file descriptor 1, one
// write per line so that lines of other writers never split one. A report is
// a diagnostic: when standard output is closed or a broken pipe, its lines
// are dropped and the report goes on (SIGPIPE is ignored by Node.js).
class StandardOutput final : public kavra::radio::ReportSink {
 public:
  void line(std::string_view text) noexcept override {
    while (!text.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }
};

napi_value print_details(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(), [](KavraObject& self) {
    StandardOutput out;
    return kavra::radio::print_details(self.driver, out);
  });
}

napi_value start_carrier_wave(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, PaLevel level, std::uint8_t channel) {
        return kavra::radio::start_carrier_wave(self.driver, level, channel);
      },
      arg::enumeration<PaLevel>, arg::u8);
}

napi_value stop_carrier_wave(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(), [](KavraObject& self) {
    return kavra::radio::stop_carrier_wave(self.driver);
  });
}

napi_value rpd(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::rpd(self.driver); });
}

const RegisterMembers kDetailsMembers{kavra_class(),
                                      {
                                          method("printDetails", &print_details),
                                          accessor("rpd", &rpd),
                                          method("startCarrierWave", &start_carrier_wave),
                                          method("stopCarrierWave", &stop_carrier_wave),
                                      }};

}  // namespace

}  // namespace kavra_node
