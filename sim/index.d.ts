/// <reference types="node" />
// Types of the simulator's control API, `require('kavra/sim')`, available
// inside a program started with `npx kavra-sim node app.js`. Every function is
// synchronous; times are virtual nanoseconds; byte sequences are Buffers.
// Radios are named by their spidev "B.C". Outside the simulator the require
// throws an Error with code "KAVRA_SIM_NOT_LOADED".
//
// A refused call throws an Error (a TypeError for a value of the wrong type)
// with a `code`: see SimErrorCode. An object argument with a member the call
// does not take is refused, naming the member.

/**
 * The `code` of an Error thrown by the control API: a refused argument (out
 * of range, wrong type, unknown member, a topology that does not hold
 * together), require('kavra/sim') outside the simulator, or the errno's name
 * ("ENOENT", "ENOSPC", ...) when the operating system refused (the pcap file).
 */
export type SimErrorCode = 'KAVRA_SIM_INVALID_ARG' | 'KAVRA_SIM_NOT_LOADED' | (string & {});

/** An Error thrown by the control API. */
export interface SimError extends Error {
  code: SimErrorCode;
  /** When the operating system refused: the negated errno, as Node.js's system errors carry it. */
  errno?: number;
  /** When the operating system refused: the call that failed, "open" or "write". */
  syscall?: string;
  /** When the operating system refused: the file. */
  path?: string;
}

/** A simulated GPIO chip, /dev/gpiochipN. */
export interface GpioChipTopology {
  /** N of /dev/gpiochipN, 0 to 255. */
  number: number;
  /** Chip label (default "kavra-sim-gpio"). */
  label?: string;
  /** Number of lines, 1 to 1024. */
  lines: number;
  /** Line names, at most `lines` long (default "GPIO0", "GPIO1", ...). */
  names?: string[];
}

/** A simulated transceiver on /dev/spidevB.C with its CE line. */
export interface RadioTopology {
  /** "B.C" of /dev/spidevB.C. */
  spidev: string;
  /** Chip variant (default "plus"). */
  variant?: 'plus' | 'older';
  /** Where CE is wired: `chip` (default 0), `line` (required), `activeLow` (default false). */
  ce: { chip?: number; line: number; activeLow?: boolean };
  /**
   * The input line the chip's IRQ output (active-low) drives: `chip`
   * (default 0), `line` (required); null or absent: not wired.
   */
  irq?: { chip?: number; line: number } | null;
  /** What the board got wrong about this radio; a sound board when absent. */
  wiring?: Wiring;
}

/**
 * Wiring and power faults of one radio's board. Every member is optional;
 * `topology()` lists them all for a radio that has any.
 */
export interface Wiring {
  /** MISO: "connected" (default), "open" (every byte reads 0xFF) or "ground" (0x00). */
  miso?: 'connected' | 'open' | 'ground';
  /** false: the chip has no supply: it does nothing, and MISO floats (0xFF). Default true. */
  powered?: boolean;
  /** "open": the chip never sees the CE line. Default "connected". */
  ce?: 'connected' | 'open';
  /** "open": the IRQ line never follows the chip's IRQ output. Default "connected". */
  irq?: 'connected' | 'open';
  /** A weak supply: the chip resets after this many µs transmitting at full power (1 to 10^9); null: it holds. */
  brownOutAfterUs?: number | null;
  /** Long wires: above this SPI clock (Hz) every byte read is shifted by one bit; null: none. */
  bitErrorsAboveHz?: number | null;
}

/** A spidev device with nothing attached; MISO reads all 0x00 or all 0xFF. */
export interface BusTopology {
  spidev: string;
  floating?: 0 | 255;
}

/** The simulated board. */
export interface Topology {
  gpiochips?: GpioChipTopology[];
  radios?: RadioTopology[];
  buses?: BusTopology[];
  /** Fixed bus time of one SPI message in nanoseconds (default 1000). */
  busOverheadNs?: number;
}

/** One entry of the log; `kind` says which further fields it has. */
export interface LogEntry {
  /** Virtual time at which it started. */
  t: number;
  kind: 'spi' | 'spi-config' | 'ce' | 'sleep' | 'gpio' | 'open' | 'close' | 'opendir';
  /** False when the call failed; then `errno` and `code` ("EIO", ...) are set. */
  ok?: boolean;
  errno?: number;
  code?: string;
  /** spi: the bytes sent and received. */
  tx?: Buffer;
  rx?: Buffer;
  [field: string]: unknown;
}

/** A virtual descriptor the program holds. */
export interface OpenDescriptor {
  fd: number;
  path: string;
  kind: 'gpiochip' | 'linehandle' | 'lineevent' | 'linerequest' | 'spidev';
  /** Its device went away with a `reset()`. */
  stale: boolean;
}

/** A fault to arm with `inject`. */
export type Fault =
  | { fault: 'listDev' }
  | { fault: 'chipOpen' | 'chipInfo' | 'lineInfo'; chip: number }
  | { fault: 'lineBusy'; chip: number; line: number }
  | { fault: 'spiConfig'; device: string; request: string }
  | { fault: 'missingSpidev' | 'spidevOpen' | 'spidevBusy'; device: string }
  | { fault: 'spiMessage'; nth?: number; count?: number; device?: string }
  | { fault: 'ceWrite'; nth?: number; count?: number; chip?: number; line?: number }
  | { fault: 'lineEvent'; chip: number; line: number }
  | { fault: 'eventRead'; nth?: number; count?: number; chip?: number; line?: number };

/** An entry of a chip's receive FIFO. */
export interface RxFifoEntry {
  pipe: number;
  payload: Buffer;
}

/** An entry of a chip's transmit FIFO. */
export interface TxFifoEntry {
  payload: Buffer;
  noAck: boolean;
  ackPayload: boolean;
  pipe: number;
}

/** A transceiver of the topology. */
export interface Radio {
  readonly name: string;
  readonly variant: 'plus' | 'older';
  /** The register as the chip would read it: a number, or 5 bytes for 0x0A, 0x0B and 0x10. */
  register(addr: number): number | Buffer;
  /** Presets the stored register (0 to 0x1F), bypassing write masks. */
  setRegister(addr: number, value: number | Buffer): void;
  /** Every read of `addr` returns `value` until `override(addr, null)`. */
  override(addr: number, value: number | Buffer | null): void;
  rxFifo(): RxFifoEntry[];
  txFifo(): TxFifoEntry[];
  pushRx(pipe: number, payload: Buffer): void;
  pushTx(payload: Buffer, options?: { noAck?: boolean; ackPayload?: boolean; pipe?: number }): void;
  /** The chip's CE input. */
  readonly ce: boolean;
  /** "power-down", "starting", "standby-I", "standby-II", "tx", "rx", ... */
  readonly mode: string;
  /** Emitting a constant carrier. */
  readonly carrier: boolean;
  /** The IRQ output is asserted (its active-low pin is low). */
  readonly irq: boolean;
}

/** A packet for a foreign transmitter; `dataRate` as the module's DataRate. */
export interface ForeignPacket {
  channel: number;
  dataRate: 0 | 1 | 2;
  /** 2 to 5 bytes, least significant first. */
  address: Buffer;
  /** 0 to 32 bytes. */
  payload: Buffer;
  crcLength?: 0 | 1 | 2;
  pid?: number;
  noAck?: boolean;
  /** Old format without the control field. */
  shockburst?: boolean;
}

/** A packet as it went on air. */
export interface CapturedPacket {
  start: number;
  end: number;
  channel: number;
  dataRate: 0 | 1 | 2;
  address: Buffer;
  payload: Buffer;
  pid: number;
  noAck: boolean;
  /** An acknowledgement sent by a receiver. */
  ack: boolean;
  shockburst: boolean;
  crcLength: 0 | 1 | 2;
  crc: number;
  /** The on-air bits, first bit = most significant bit of raw[0]. */
  raw: Buffer;
  /** The sender's spidev name, or "foreign". */
  source: string;
  lost: boolean;
  corrupted: boolean;
}

/** Replaces the topology (the default when omitted) and clears log, capture, faults and loss. */
export declare function reset(topology?: Topology | null): void;
/** The current topology, with defaults filled in. */
export declare function topology(): Required<Topology>;
/** A fresh copy of the default topology. */
export declare function defaultTopology(): Required<Topology>;
/**
 * The chips' clock in nanoseconds: in real time on the scale of
 * CLOCK_MONOTONIC (never behind it), in the deterministic model from 0.
 */
export declare function now(): number;
/** Lets `ns` nanoseconds of virtual time pass at once; radio events happen. */
export declare function advance(ns: number): void;
/**
 * The time model the program runs in, chosen when it started
 * (`kavra-sim --time MODEL`, `KAVRA_SIM_TIME`).
 */
export declare function timeModel(): 'real' | 'deterministic';
/** The log since the last `clearLog()`. */
export declare function log(): LogEntry[];
export declare function clearLog(): void;
/**
 * Keeps only the newest `n` entries (0 to 1000000; omitted: the default,
 * 32768), in at most 128 × `n` bytes: 40 bytes an entry and its data.
 */
export declare function setLogLimit(n?: number): void;
export declare function setLogging(on: boolean): void;
export declare function openDescriptors(): OpenDescriptor[];
/** Arms a fault; a bad fault throws and arms nothing. */
export declare function inject(fault: Fault): void;
export declare function clearFaults(): void;
/** The transceiver on spidev `name`; throws when the topology has none there. */
export declare function radio(name: string): Radio;
/** Drops packets with probability `loss`, flips one bit with probability `corrupt`, seeded. */
export declare function setLoss(options?: { loss?: number; corrupt?: number; seed?: number }): void;
/** A foreign transmitter sends one packet now. */
export declare function transmit(packet: ForeignPacket): { start: number; end: number };
/** A foreign constant carrier on or off. */
export declare function carrier(channel: number, on: boolean): void;
/** Every packet on air since `clearCapture()`. */
export declare function capture(): CapturedPacket[];
export declare function clearCapture(): void;
/**
 * Writes every packet from now on to a pcapng file (null closes it): BLE
 * advertisements as Bluetooth LE link-layer packets, the chip's own packets
 * as their raw on-air bits. The header is written at once: a file that cannot
 * be opened or written throws a SimError with the errno's code, and a capture
 * open before stays open. A write that fails later stops the capture (stderr
 * says so); the next `pcap(null)` throws that failure.
 */
export declare function pcap(path: string | null): void;
