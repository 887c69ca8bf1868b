# The module's target lists its sources; the simulator's targets collect
# theirs with scripts/sources.js.
{
  "target_defaults": {
    "cflags!": ["-Wno-unused-parameter"],
    "cflags_cc!": ["-std=gnu++17", "-fexceptions", "-Wno-unused-parameter"],
    "cflags": ["-Wall", "-Wextra"],
    "cflags_cc": ["-std=c++20", "-fno-exceptions", "-Wall", "-Wextra"],
    "defines": ["NAPI_DISABLE_CPP_EXCEPTIONS", "NAPI_VERSION=8"],
    "include_dirs": ["."]
  },
  "targets": [
    {
      "target_name": "kavra",
      # Raw Node-API, the headers of the Node.js that builds it (see
      # src/node/classes.hpp for why not node-addon-api).
      "sources": [
        "src/ble/advertiser.cpp",
        "src/ble/packet.cpp",
        "src/ble/services.cpp",
        "src/ble/utf8.cpp",
        "src/linux/gpio.cpp",
        "src/linux/linux_hardware.cpp",
        "src/linux/sleep.cpp",
        "src/linux/spidev.cpp",
        "src/linux/standard_output.cpp",
        "src/linux/system_error.cpp",
        "src/node/classes.cpp",
        "src/node/convert.cpp",
        "src/node/errors.cpp",
        "src/node/fake_ble.cpp",
        "src/node/kavra.cpp",
        "src/node/module.cpp",
        "src/node/radio_config.cpp",
        "src/node/services.cpp",
        "src/radio/config.cpp",
        "src/radio/details.cpp",
        "src/radio/driver.cpp",
        "src/radio/pipes.cpp",
        "src/radio/power.cpp",
        "src/radio/receive.cpp",
        "src/radio/rf.cpp",
        "src/radio/status.cpp",
        "src/radio/transmit.cpp"
      ],
      # Only the module's entry point is exported: calls inside the add-on
      # bind directly (no PLT), and the compiler may inline across them.
      "cflags": ["-fvisibility=hidden"],
      "cflags_cc": ["-fvisibility-inlines-hidden"]
    },
    {
      # The simulator's preload library: a plain shared object for LD_PRELOAD,
      # not a Node add-on, so it is built without the Node.js headers' module
      # glue and named kavra_sim.so.
      "target_name": "kavra_sim",
      "type": "loadable_module",
      "product_extension": "so",
      # node-gyp names every loadable module .node in a late target condition,
      # so the name is set again at the same stage.
      "target_conditions": [['_type=="loadable_module"', {"product_extension": "so"}]],
      "sources": ["<!@(node scripts/sources.js sim/preload sim/core sim/chip sim/air)"],
      "libraries": ["-ldl", "-lpthread"]
    },
    {
      "target_name": "kavra_sim_control",
      "sources": ["<!@(node scripts/sources.js sim/control)"],
      "include_dirs": ["<!(node -p \"require('node-addon-api').include_dir\")"],
      "libraries": ["-ldl"]
    }
  ]
}
