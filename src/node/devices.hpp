// What the machine offers for a transceiver: the part of the package's
// list() that needs the kernel's GPIO requests (lib/list.js does the rest).
#pragma once

#include <node_api.h>

namespace kavra_node {

// gpioChipReport(path): { name, label, lines, held: [{ offset, name,
// consumer, output, activeLow, openDrain, openSource }] } for the GPIO chip
// at path, read with the chip and line information requests; throws the
// constructor's kind of Error, with errno, syscall and path, when the chip
// cannot be opened or read. Defined on the exports, not enumerable.
napi_value gpio_chip_report(napi_env env, napi_callback_info info);

}  // namespace kavra_node
