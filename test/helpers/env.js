'use strict';
// Environments for child processes that must run without the simulator's
// preload library. Other preloaded libraries stay: the sanitizer run puts its
// runtime there, and the instrumented add-ons cannot load without it.

function withoutSimulator(env = process.env) {
  const out = { ...env };
  const kept = (env.LD_PRELOAD ?? '')
    .split(/[:\s]+/)
    .filter((entry) => entry && !entry.includes('kavra_sim'));
  if (kept.length) out.LD_PRELOAD = kept.join(':');
  else delete out.LD_PRELOAD;
  return out;
}

module.exports = { withoutSimulator };
