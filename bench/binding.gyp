# The benchmark's add-ons, built by the bench harness through npm (see
# bench/package.json), never by the package's own build.
{
  "target_defaults": {
    "cflags!": ["-Wno-unused-parameter"],
    "cflags_cc!": ["-std=gnu++17", "-fexceptions", "-Wno-unused-parameter"],
    # Built as the module is built: only the entry points exported.
    "cflags": ["-Wall", "-Wextra", "-fvisibility=hidden"],
    "cflags_cc": ["-std=c++20", "-fno-exceptions", "-Wall", "-Wextra", "-fvisibility-inlines-hidden"],
    "defines": ["NAPI_VERSION=8"],
    "include_dirs": [".."]
  },
  "targets": [
    {
      # The baseline class, the plain-call reference and the native timing,
      # SPI, CE and replay loops.
      "target_name": "kavra_bench_baseline",
      "sources": ["native/baseline.cpp"]
    },
    {
      # The ways to bind a member, side by side (bench/binding.js); the only
      # user of node-addon-api, which the module itself does not use.
      "target_name": "kavra_bench_binding",
      "sources": ["native/binding_probe.cpp"],
      "defines": ["NAPI_DISABLE_CPP_EXCEPTIONS"],
      "include_dirs": ["<!(node -p \"require('node-addon-api').include_dir\")"]
    },
    {
      # A generic spidev binding, the base of the plain-JavaScript driver
      # the member calls are compared with (plain-driver.js).
      "target_name": "kavra_bench_spidev",
      "sources": ["native/generic_spidev.cpp"]
    },
    {
      # The driver and the Linux hardware without the JavaScript layer,
      # compiled as the module compiles them.
      "target_name": "kavra_bench_driver",
      "sources": [
        "native/driver_probe.cpp",
        "<!@(node native/sources.js src/radio src/linux)"
      ]
    },
    {
      # A program of its own for callgrind (bench/sim-message.js): the
      # simulator's instructions per SPI message, without Node.js around it.
      "target_name": "spi_messages",
      "type": "executable",
      "sources": ["native/spi_messages.cpp"],
      "libraries": ["-ldl"]
    }
  ]
}
