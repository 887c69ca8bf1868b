# The module collects its sources with scripts/sources.js, so a new .cpp in
# one of its folders needs no edit here; the simulator's targets list theirs.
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
      "sources": ["<!@(node scripts/sources.js src/node src/radio src/linux src/ble)"],
      # Only the module's entry point is exported: calls inside the add-on
      # bind directly (no PLT), and the compiler may inline across them.
      "cflags": ["-fvisibility=hidden"],
      "cflags_cc": ["-fvisibility-inlines-hidden"],
      "include_dirs": ["<!(node -p \"require('node-addon-api').include_dir\")"]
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
        "sim/preload/gpio.cpp",
        "sim/preload/interpose.cpp",
        "sim/preload/log.cpp",
        "sim/preload/simulator.cpp",
        "sim/preload/spidev.cpp",
        "sim/preload/topology.cpp",
        "sim/core/world.cpp",
        "sim/chip/chip.cpp",
        "sim/air/air.cpp",
        "sim/air/packet.cpp",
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
