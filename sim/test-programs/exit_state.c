// A library to preload into a program on the simulator, linked against the
// simulator's library: when the program's process exits, after everything
// the program set up later (Node.js's teardown and the module's own exit
// handler included) and before the simulator's own end, it writes the state
// of the radios as one JSON line to standard error:
//
//   {"0.0":{"ce":false,"carrier":false,"pwrUp":false},"0.1":{...}}
//
// So a test sees what the chips are left doing once the program is gone,
// however it ended (short of a signal's default action). Only a process
// whose environment has KAVRA_EXIT_STATE when it exits reports (the
// program sets it), so that the launcher, which gets the same preload,
// says nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../include/kavra_sim.h"

static const struct kavra_sim_api_v1* sim;
static const char* const RADIOS[] = {"0.0", "0.1"};

static void report(void) {
  // Only the process under test reports; the launcher that started it has
  // this library too.
  if (getenv("KAVRA_EXIT_STATE") == NULL) return;
  fputc('{', stderr);
  for (size_t i = 0; i < sizeof RADIOS / sizeof RADIOS[0]; i++) {
    struct kavra_sim_radio_state state;
    uint8_t config = 0;
    size_t width = 0;
    if (sim->radio_state(RADIOS[i], &state) != 0 ||
        sim->read_register(RADIOS[i], 0, &config, 1, &width) != 0) {
      fprintf(stderr, "%s\"%s\":null", i ? "," : "", RADIOS[i]);
      continue;
    }
    fprintf(stderr, "%s\"%s\":{\"ce\":%s,\"carrier\":%s,\"pwrUp\":%s}", i ? "," : "", RADIOS[i],
            state.ce ? "true" : "false", state.carrier ? "true" : "false",
            (config & 0x02) ? "true" : "false");
  }
  fputs("}\n", stderr);
}

__attribute__((constructor)) static void start(void) {
  kavra_sim_api_fn get = (kavra_sim_api_fn)dlsym(RTLD_DEFAULT, "kavra_sim_api");
  sim = get != NULL ? get(KAVRA_SIM_API_VERSION) : NULL;
  if (sim == NULL) return;
  // The simulator's world is made now, before the handler is registered,
  // so that it is still there when the handler runs: exit() runs exit
  // handlers and static destructors in the reverse order of their
  // registration, and the libraries' ends (where a library's handlers may
  // run instead, as under AddressSanitizer) come before those of the
  // libraries they are linked against.
  struct kavra_sim_radio_state state;
  sim->radio_state(RADIOS[0], &state);
  atexit(report);
}
