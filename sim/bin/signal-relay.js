'use strict';
// Passes the launcher's signals on to the program it runs, each one once.
//
// The program runs in the launcher's process group, so a signal sent to the
// group has reached it already: Ctrl-C, Ctrl-\ and a hangup from the
// terminal, `kill -- -PGID`, a shell's `kill %job` and the SIGHUP it sends
// every job when it exits. A signal sent to the launcher alone has not:
// `kill PID`, a supervisor that knows only the launcher's process ID. Only
// the latter is passed on.
//
// Node.js does not say who sent a signal or to whom, so the launcher keeps a
// witness in its process group: an idle process that blocks the forwarded
// signals, so that one sent to the group stays queued for it (ShdPnd in
// /proc/PID/status). The kernel queues a group's signal for every member
// before kill() returns, the newest member first, so a witness started after
// the launcher has it before the launcher's handler runs. A witness answers
// once for each kind of signal, as the queued bit stays set; the next signal
// of that kind is answered by a fresh witness, started at once.
//
// The witness is cat(1) on a pipe from the launcher, so it ends with the
// launcher, even by SIGKILL. env(1) blocks the signals (--block-signal, GNU
// coreutils 8.31 and later). Without that option the witness is a plain
// cat, with core dumps off, which the group's signal ends instead (and so
// does a signal that arrives while a witness is still starting): the
// kernel keeps such a signal queued until the launcher reaps the witness,
// and then the exit status names it (receivedSignal). A witness of that kind
// answers once only.
//
// Two signals of one kind that reach a process before it has taken the
// first are one signal (the kernel queues one of each kind), for the
// launcher as for any program.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');

const FORWARDED = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2'];
// An older witness stays for a signal sent before its successor started and
// not handled yet; beyond this many the oldest one is ended.
const MAX_WITNESSES = 3;
// PF_SIGNALED in a process's flags: it is ending by a signal it has taken.
const PF_SIGNALED = 0x400;
// env(1)'s exit code for an option it does not know.
const ENV_FAILED = 125;

// The witness that blocks the signals, and the one that dies of them.
const BLOCKING = ['env', [`--block-signal=${FORWARDED.join(',')}`, 'cat']];
const DYING = ['/bin/sh', ['-c', 'ulimit -c 0 2>/dev/null; exec cat']];

// The fields of /proc/PID/stat after the command name (which may hold
// spaces and parentheses), from the state on: [0] state, [2] pgrp,
// [6] flags, [49] exit code; null when the process is gone.
function statFields(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

const processGroupOf = (pid) => statFields(pid)?.[2] ?? null;

// Whether `signal` is queued for the process (not yet reaped), or is ending
// it. A signal that ends a process by its default action stays queued for
// the whole process until the process is reaped, except one that dumps core
// (SIGQUIT), which it takes off the queue first: then the process is marked
// as ending by a signal, and once it is a zombie its exit code names the
// signal.
function receivedSignal(pid, signal) {
  const number = os.constants.signals[signal];
  let status;
  try {
    status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return false;
  }
  const queued = /^ShdPnd:\s*([0-9a-f]+)$/m.exec(status);
  if (queued && ((BigInt(`0x${queued[1]}`) >> BigInt(number - 1)) & 1n) === 1n) return true;
  const fields = statFields(pid);
  if (!fields) return false;
  if (fields[0] === 'Z') return (Number(fields[49]) & 0x7f) === number;
  return signal === 'SIGQUIT' && (Number(fields[6]) & PF_SIGNALED) !== 0;
}

class Witness {
  // onEnd(witness) once it has ended or could not start.
  constructor([file, args], onEnd) {
    this.command = file;
    // The kinds of signal it has answered for.
    this.answered = new Set();
    // Why it cannot answer: null, 'unsupported' (no --block-signal, no
    // env) or 'failed'.
    this.broken = null;
    const env = { ...process.env };
    delete env.LD_PRELOAD; // neither the simulator nor a sanitizer runtime
    this.child = spawn(file, args, { stdio: ['pipe', 'ignore', 'ignore'], env });
    this.child.on('error', (err) => {
      this.broken = err.code === 'ENOENT' && file === BLOCKING[0] ? 'unsupported' : 'failed';
      onEnd(this);
    });
    this.child.on('exit', (code) => {
      // An exit without a signal: env refused the option, or cat is
      // missing, or the launcher has ended.
      if (code !== null) this.broken = code === ENV_FAILED && file === BLOCKING[0] ? 'unsupported' : 'failed';
      onEnd(this);
    });
    this.child.unref();
    this.child.stdin.on('error', () => {});
    this.child.stdin.unref();
  }

  get reaped() {
    return this.child.exitCode !== null || this.child.signalCode !== null;
  }

  // Can answer for a signal of this kind yet to come.
  readyFor(signal) {
    return this.broken === null && !this.reaped && !this.answered.has(signal);
  }

  // Can still answer for anything.
  get useful() {
    if (this.broken !== null) return false;
    if (this.reaped) return FORWARDED.includes(this.child.signalCode) && !this.answered.has(this.child.signalCode);
    return this.answered.size < FORWARDED.length;
  }

  // Whether the process group was sent `signal` while this witness was in
  // it, and it has not answered for that kind before.
  tookGroupSignal(signal) {
    if (this.broken !== null || this.answered.has(signal) || this.child.pid === undefined) return false;
    const received = this.reaped ? this.child.signalCode === signal : receivedSignal(this.child.pid, signal);
    if (received) this.answered.add(signal);
    return received;
  }

  end() {
    if (this.child.pid !== undefined && !this.reaped) this.child.kill('SIGKILL');
  }
}

class SignalRelay {
  // Installs the handlers and starts the first witness; call it before the
  // program starts, so that no signal meant for the program ends the
  // launcher instead.
  constructor() {
    this.child = null;
    this.group = processGroupOf(process.pid);
    // Oldest first.
    this.witnesses = [];
    // null when no witness works: then every signal is passed on.
    this.witnessCommand = this.group === null ? null : BLOCKING;
    this.handlers = new Map();
    for (const signal of FORWARDED) {
      const handler = () => this.relay(signal);
      this.handlers.set(signal, handler);
      process.on(signal, handler);
    }
    this.keepWitnesses(FORWARDED);
  }

  // The program whose signals these are.
  start(child) {
    this.child = child;
  }

  // Drops the witnesses that can answer nothing more, and starts a fresh one
  // when none can answer for one of `signals`.
  keepWitnesses(signals) {
    for (const witness of this.witnesses) if (!witness.useful) witness.end();
    this.witnesses = this.witnesses.filter((w) => w.useful);
    if (this.witnessCommand === null) return;
    if (signals.some((s) => !this.witnesses.some((w) => w.readyFor(s)))) {
      this.witnesses.push(new Witness(this.witnessCommand, (witness) => this.witnessEnded(witness)));
    }
    while (this.witnesses.length > MAX_WITNESSES) this.witnesses.shift().end();
  }

  witnessEnded(witness) {
    if (witness.broken === 'unsupported' && this.witnessCommand === BLOCKING) this.witnessCommand = DYING;
    else if (witness.broken !== null) this.witnessCommand = null;
    this.keepWitnesses(FORWARDED);
  }

  // Whether the program has the signal already: it was sent to the process
  // group, and the program is still in it (setsid(1), or a shell's job
  // control, moves it out). Every witness that has it answers, as the
  // launcher's own pending signal stands for all of them.
  reachedProgram(signal) {
    let toGroup = false;
    for (const witness of this.witnesses) toGroup = witness.tookGroupSignal(signal) || toGroup;
    this.keepWitnesses([signal]);
    return toGroup && processGroupOf(this.child.pid) === this.group;
  }

  relay(signal) {
    const child = this.child;
    if (!child || child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
    if (!this.reachedProgram(signal)) child.kill(signal);
  }

  // Removes the handlers and ends the witnesses.
  stop() {
    for (const [signal, handler] of this.handlers) process.removeListener(signal, handler);
    this.witnessCommand = null;
    for (const witness of this.witnesses) witness.end();
    this.witnesses = [];
  }
}

module.exports = { SignalRelay };
