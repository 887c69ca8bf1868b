// The simulator's time, in one of two models chosen when the program
// starts (KAVRA_SIM_TIME, which the launcher's --time sets):
//
// Real time (the default): the chips' clock never falls behind the
// program's CLOCK_MONOTONIC. It starts at that clock's reading, and every
// call the simulator sees (a device call, a call of the control interface,
// a wait for readiness of any thread) first brings it up to the program's
// time, so the chips' events due by then happen. While the program waits,
// one waiting thread (the keeper) has its wait end when the chips' next
// event a program can see is due. A sleep of a thread that drives a radio
// returns at once and puts the chips' clock ahead by its length, for good,
// and so does bus time that outruns real time: the program's time is its
// monotonic clock plus that lead. On a shared air the air server keeps the
// clock, in real time, and sleeps are real.
//
// Deterministic (tests and benchmarks): time moves only by sleeps, bus
// time and waits that jump to the chips' next event; the main thread's
// clocks read it. The same program gives the same result every run.
//
// Every function that takes a World is called with the simulator's lock
// held.
#pragma once

#include <time.h>

#include <cstdint>

#include "sim/core/world.hpp"
#include "sim/preload/sim_lock.hpp"

namespace kavra::sim {

enum class TimeModel : std::uint8_t { Real, Deterministic };

// No bound: nothing is scheduled.
constexpr Nanos kNoBound = ~Nanos{0};

// Reads the model on the main thread once the simulator is built (a bad
// value, or the deterministic model on a shared air, stops the program with
// exit code 2) and, in real time, sets the world's clock to the program's.
void start_clock();
TimeModel time_model();

// Real time with a world of its own: the world is brought up to the
// program's time and the events due by then happen. Otherwise nothing.
void catch_up(World& w);

// Lets `ns` pass at once (a sleep that returns at once, advance()): the
// world runs ahead by `ns`, and in real time it stays that far ahead of the
// program's monotonic clock.
void skip_ahead(World& w, Nanos ns);

// Whether a sleep of the calling thread is the simulator's (it returns at
// once and moves the clock) rather than the real one.
bool sleeps_virtually();

// The device layer's blocking wait (a read() of a line-event handle with
// nothing queued), called with the lock held, which it releases while it
// waits for `fd` to become readable and takes again. In the deterministic
// model, with an event scheduled, it moves the clock to that event instead,
// at once. In real time the wait ends by the chips' next event, even one
// that another thread schedules meanwhile, and that event then happens.
// 0: look again; -1: the wait failed (errno: EINTR).
int blocking_wait(SimLock& lock, int fd);

// Counts the readiness the simulator gives its descriptors (a line-event
// record queued): a wait that let a chip's event happen looks at what is
// ready again only when this moved.
void note_ready();

// The deterministic model's main thread, whose clocks read virtual time.
bool on_loop_thread();

// For the waits (waits.cpp).

// The program's CLOCK_MONOTONIC, read through the C library (the vDSO).
Nanos real_monotonic();
// A valid timespec in nanoseconds, held below kNoBound; and back.
Nanos to_nanos(const timespec& ts);
timespec to_timespec(Nanos ns);
// Real time with a world of its own: every wait catches up, and the
// keeper's is bounded by the chips' next event.
bool real_time_waits();

// A real-time wait of the calling thread, as the world shows it once
// caught up: the real time then, the real time at which the chips' next
// event is due for this thread (kNoBound: none is scheduled, or another
// thread keeps the clock), the readiness count, and the thread's wake
// descriptor (readable when another thread's call made the chips' next
// event sooner than `due`, or handed it the clock; -1 when it has none).
struct WaitPoint {
  Nanos real_now = 0;
  Nanos due = kNoBound;
  Nanos event = kNoBound;  // the chips' next event, in virtual time
  std::uint64_t ready = 0;
  int wake_fd = -1;
};
// A wait with a zero timeout: the world caught up.
void catch_up_now();
// The start of a wait that may block: the thread waits from now on, until
// stop_wait().
WaitPoint start_wait();
// After each part of the wait: `ran_out_at` is the event (its virtual time)
// that bounded a part that ran out at its bound (kNoBound: none did), which
// then happens even when the clock's reading falls short of it.
WaitPoint continue_wait(Nanos ran_out_at);
void stop_wait();
// Empties the thread's wake descriptor after it was readable.
void drain_wake(int fd);
// The program closes or replaces descriptor `fd` (close(), dup2() onto it,
// or the kernel handed its number out again): when it was a thread's wake
// descriptor, the thread takes a new one at its next wait.
void wake_fd_closed(int fd);

}  // namespace kavra::sim
