# Every target lists its sources.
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
        "src/node/devices.cpp",
        "src/node/errors.cpp",
        "src/node/fake_ble.cpp",
        "src/node/kavra.cpp",
        "src/node/module.cpp",
        "src/node/radio_config.cpp",
        "src/node/services.cpp",
        "src/node/watcher.cpp",
        "src/radio/config.cpp",
        "src/radio/details.cpp",
        "src/radio/driver.cpp",
        "src/radio/engine.cpp",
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
      "sources": [
        "sim/preload/air_tap.cpp",
        "sim/preload/alloc_counter.cpp",
        "sim/preload/api.cpp",
        "sim/preload/ble_view.cpp",
        "sim/preload/clock.cpp",
        "sim/preload/dev_listing.cpp",
        "sim/preload/devices.cpp",
        "sim/preload/faults.cpp",
        "sim/preload/file_table.cpp",
        "sim/preload/files.cpp",
        "sim/preload/gpio_chip.cpp",
        "sim/preload/gpio_lines.cpp",
        "sim/preload/interpose.cpp",
        "sim/preload/log.cpp",
        "sim/preload/nodes.cpp",
        "sim/preload/simulator.cpp",
        "sim/preload/spidev.cpp",
        "sim/preload/sysfs.cpp",
        "sim/preload/topology.cpp",
        "sim/preload/virtual_file.cpp",
        "sim/preload/waits.cpp",
        "sim/board/board.cpp",
        "sim/chip/chip.cpp",
        "sim/air/air.cpp",
        "sim/air/packet.cpp",
        "sim/world/local_world.cpp",
        "sim/link/client.cpp",
        "sim/link/protocol.cpp",
        "sim/link/remote_board.cpp",
        "sim/link/remote_world.cpp",
        "sim/server/server.cpp",
        # The BLE byte work (bit order, whitening, CRC-24) of the pcap file's
        # BLE view, shared with the module.
        "src/ble/packet.cpp"
      ],
      # Topology files are read with the vendored nlohmann/json.
      "include_dirs": ["third_party"],
      "libraries": ["-ldl", "-lpthread"]
    },
    {
      "target_name": "kavra_sim_control",
      # Raw Node-API (node_api.h) and the simulator's C interface.
      "sources": ["sim/control/control.cpp"],
      "libraries": ["-ldl"]
    }
  ]
}
