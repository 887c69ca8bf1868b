/// <reference types="node" />
import { EventEmitter } from 'node:events';
import { Duplex } from 'node:stream';
// Types of the kavra module.
//
// Every call is synchronous but those returning a Promise and the receiving
// members, whose events come from the event loop. Numbers marked "0 to 255" are converted as
// unsigned 8-bit values: 256 or more throws "Failed to convert u32 to u8"
// (code "GenericFailure"). Errors are thrown as `KavraError`.

/** Transmit power level (RF_PWR): Min -18 dBm, Low -12 dBm, High -6 dBm, Max 0 dBm. */
export declare const PaLevel: {
  readonly Min: 0;
  readonly Low: 1;
  readonly High: 2;
  readonly Max: 3;
};
export type PaLevel = (typeof PaLevel)[keyof typeof PaLevel];

/** On-air data rate: 1 Mbps, 2 Mbps or 250 kbps. */
export declare const DataRate: {
  readonly Mbps1: 0;
  readonly Mbps2: 1;
  readonly Kbps250: 2;
};
export type DataRate = (typeof DataRate)[keyof typeof DataRate];

/** Length of the packet CRC: none, 1 byte or 2 bytes. */
export declare const CrcLength: {
  readonly Disabled: 0;
  readonly Bit8: 1;
  readonly Bit16: 2;
};
export type CrcLength = (typeof CrcLength)[keyof typeof CrcLength];

/** State of a FIFO of the chip (three entries each way). */
export declare const FifoState: {
  readonly Full: 0;
  readonly Empty: 1;
  readonly Occupied: 2;
};
export type FifoState = (typeof FifoState)[keyof typeof FifoState];

/** Where the transceiver is wired; every field is optional. */
export interface HardwareConfig {
  /** N of /dev/gpiochipN, the chip carrying the CE line (0 to 255, default 0). */
  devGpioChip?: number;
  /** B of /dev/spidevB.C (0 to 255, default 0). */
  devSpiBus?: number;
  /** Maximum SPI clock in Hz (unsigned 32-bit, default 10000000). */
  spiSpeed?: number;
  /**
   * Line offset of the chip's IRQ output on the same GPIO chip as CE
   * (unsigned 32-bit; undefined or null: not wired). Requested as an input
   * with falling-edge events for the asynchronous members.
   */
  irqPin?: number | null;
}

/** Options of `Kavra.sendAsync`, `Kavra.writeAsync` and `Kavra.resendAsync`. */
export interface TransmitOptions {
  /**
   * Ends the wait: a queued call leaves the queue, the transmission under
   * way ends with CE low and the transmit FIFO flushed (the payload may
   * have arrived). The Promise rejects with `signal.reason`.
   */
  signal?: AbortSignal;
}

/** Options of `Kavra.write`; fields must be real booleans when given. */
export interface WriteConfig {
  /** Ask the receiver not to acknowledge this payload (default false; needs `allowAskNoAck(true)` on both sides). */
  askNoAck?: boolean;
  /** Raise CE after queuing so that the chip transmits (default true). */
  startTx?: boolean;
}

/**
 * The three events of the STATUS register. Returned with all three fields;
 * passed in, a missing field counts as false and fields must be real booleans.
 */
export interface StatusFlags {
  /** Data ready: a payload arrived in the receive FIFO (RX_DR). */
  rxDr?: boolean;
  /** Data sent: a payload left, acknowledged when an acknowledgement was expected (TX_DS). */
  txDs?: boolean;
  /** Data failed: retransmissions exhausted (MAX_RT). */
  txDf?: boolean;
}

/** `StatusFlags` as the module returns them: every field present. */
export type StatusFlagsResult = Required<StatusFlags>;

/** Result of `Kavra.availablePipe`. */
export interface AvailablePipe {
  /** The receive FIFO holds a payload. */
  available: boolean;
  /** Pipe (0 to 5) the head payload arrived on; 15 when nothing is available. */
  pipe: number;
}

/**
 * Payloads and addresses are `Uint8Array`s (a `Buffer` is one); other typed
 * arrays, a `DataView` or an `ArrayBuffer` are refused. Payloads hold 1 to
 * 32 bytes: an empty or longer one is refused with code "InvalidArg" before
 * anything is sent. Results are `Buffer`s.
 *
 * Unsigned 32-bit numbers (0 to 4294967295) and 8-bit ones (0 to 255) are
 * truncated toward zero and never wrapped: a value outside, or NaN and
 * ±Infinity, is refused and changes nothing.
 *
 * Errors thrown by the module carry the name of a Node-API status as their code.
 */
export interface KavraError extends Error {
  /** "InvalidArg", "NumberExpected", "GenericFailure" (driver errors), "Closing" (a closed radio), ... */
  code: string;
  /**
   * Where the operating system refused (a failed SPI message or CE write, a
   * device the constructor could not open or configure): the negated errno,
   * as Node.js's own system errors carry it (`util.getSystemErrorName(errno)`
   * gives "EIO", "EBUSY", ...). Absent otherwise.
   */
  errno?: number;
  /** The system call that failed ("ioctl", "open", "opendir"), with `errno`. */
  syscall?: string;
  /**
   * The file the failed call was about ("/dev/gpiochip0", "/dev/spidev0.0",
   * "/dev"), with `errno`, for the constructor's errors.
   */
  path?: string;
}

/**
 * One transceiver. Driver errors are thrown with code "GenericFailure" and the
 * messages "Spi(Other)", "Gpo(Other)", "BinaryCorruption" or "NotAsTxError".
 */
/** A payload delivered while receiving: the `'payload'` event's argument and `receive()`'s values. */
export interface ReceivedPayload {
  /** The pipe it arrived on, 0 to 5. */
  pipe: number;
  /** Its bytes, in a new Buffer (its own length: the dynamic width or the static payload length). */
  data: Buffer;
}

/** Options of `Kavra.receive`. */
export interface ReceiveOptions {
  /** Ends the iteration: the loop throws the signal's AbortError (as `events.on` does). */
  signal?: AbortSignal;
}

/** Options of `Kavra.stream`. */
export interface StreamOptions {
  /** Destroys the stream with the signal's AbortError. */
  signal?: AbortSignal;
  /** Payloads buffered on each side before backpressure (default 16). */
  highWaterMark?: number;
}

/**
 * One transceiver. It is an EventEmitter: while receiving
 * (`startReceiving()`), every payload is emitted as `'payload'`, and a failed
 * read as `'error'` (which ends receiving).
 */
export declare class Kavra extends EventEmitter {
  /**
   * Opens the devices: the CE line `cePin` (unsigned 32-bit line offset) of
   * /dev/gpiochipN as an output (low) and /dev/spidevB.C with C = `chipSelect`
   * (0 to 255). Nothing is sent to the chip. The devices are released when the
   * object is garbage-collected, when its thread's environment ends (process
   * exit, a worker's exit or termination) or by `close()`; each release first
   * drives CE low and powers the chip down.
   */
  constructor(cePin: number, chipSelect: number, hardwareConfig?: HardwareConfig | null);

  /**
   * Releases the radio at once: CE low, PWR_UP cleared (best effort, without a
   * wait), then the CE line and the spidev device closed, so that a new Kavra
   * may open them right away. Harmless when called again; every other member,
   * and every member of a FakeBle on this radio, then throws with code
   * "Closing".
   */
  close(): void;

  // Bring-up and power

  /** Checks that a chip answers, detects the variant and applies the defaults; blocks 5 ms. */
  begin(): void;
  /** Powers up; then waits `waitUs` microseconds (default 5000, 0 for none); nothing when already up. */
  powerUp(waitUs?: number | null): void;
  /** CE low, then power down. */
  powerDown(): void;
  /** PWR_UP as last written; setting true powers up and blocks 5 ms, false powers down. */
  power: boolean;
  /** Drives CE high (true) or low (false, also when omitted); nothing else changes. */
  cePin(high?: boolean): void;
  /** True on an nKavraL01+, decided by `begin()` (true before it). */
  readonly isPlusVariant: boolean;
  /** Microseconds waited after CE drops when entering the transmit role (unsigned 32-bit, not clamped; set with the data rate: 280, 240 or 505). */
  txDelay: number;
  /** Writes a whole configuration, ending powered up in the transmit role with CE low and empty FIFOs. */
  withConfig(config: RadioConfig): void;

  // RF settings

  /** RF channel 0 to 255 written, clamped to 125 (2400 + channel MHz). */
  channel: number;
  /** Data rate; setting it also sets `txDelay`. Kbps250 on the older nKavraL01 (not plus) is refused (code "InvalidArg") and changes nothing. */
  dataRate: DataRate;
  /** Transmit power level. */
  paLevel: PaLevel;
  /** Switches the LNA gain (LNA_HCURR). */
  setLna(enable: boolean): void;
  /** CRC length. */
  crcLength: CrcLength;
  /** Address length in bytes, 0 to 255 written, clamped to 2..5. */
  addressLength: number;
  /** Retry delay code 0 to 255 (clamped to 15; waits (code + 1) x 250 us) and retry count 0 to 255 (clamped to 15). */
  setAutoRetries(delay: number, count: number): void;
  /** Automatic acknowledgement on all six pipes; disabling also disables ack payloads. */
  setAutoAck(enable: boolean): void;
  /** Automatic acknowledgement on one pipe (0 to 5; larger numbers are ignored). */
  setAutoAckPipe(pipe: number, enable: boolean): void;
  /** Dynamic payload lengths on all pipes; false also disables ack payloads. */
  dynamicPayloads: boolean;
  /** Payloads in acknowledgements; true also enables dynamic payloads. */
  ackPayloads: boolean;
  /** Lets `send(buf, true)` and `write(buf, { askNoAck: true })` ask for no acknowledgement (EN_DYN_ACK). */
  allowAskNoAck(enable: boolean): void;
  /** Static payload length of all pipes, 0 to 255 written, clamped to 1..32. */
  payloadLength: number;

  // Pipes and roles

  /** Opens receive pipe 0 to 5 (larger numbers are ignored): pipes 0 and 1 take up to `addressLength` bytes, pipes 2 to 5 the first byte (the rest is pipe 1's). */
  openRxPipe(pipe: number, address: Uint8Array): void;
  /** Closes receive pipe 0 to 5 (larger numbers are ignored). */
  closeRxPipe(pipe: number): void;
  /** Enters the receive role (CE high); the chip listens after 130 us of settling. */
  asRx(): void;
  /** Enters the transmit role, optionally with a new transmit address (up to `addressLength` bytes); blocks `txDelay` us. */
  asTx(txAddress?: Uint8Array | null): void;
  /** True in the receive role. */
  readonly isRx: boolean;

  // Transmit

  /** Sends one payload (1 to 32 bytes: an empty or detached Buffer is refused, code "InvalidArg") and blocks until it is acknowledged (true) or abandoned after the retries (false). */
  send(payload: Uint8Array, askNoAck?: boolean | null): boolean;
  /** Queues a payload (1 to 32 bytes; empty is refused, as by `send`) without waiting; false when the transmit FIFO is full. */
  write(payload: Uint8Array, options?: WriteConfig | null): boolean;
  /** Sends the head of the transmit FIFO again and blocks for the outcome; false at once in the receive role or with an empty transmit FIFO. */
  resend(): boolean;
  /**
   * `send` without blocking: the outcome is awaited on the event loop (the
   * IRQ line when `irqPin` was given, else a timer polling STATUS). Resolves
   * with what `send` returns; rejects with the Error `send` throws (argument
   * errors included). Calls made while one is pending are queued in order;
   * meanwhile the synchronous members throw with code "Busy".
   */
  sendAsync(payload: Uint8Array, askNoAck?: boolean | null, options?: TransmitOptions | null): Promise<boolean>;
  /** `resend` without blocking, as `sendAsync`. */
  resendAsync(options?: TransmitOptions | null): Promise<boolean>;
  /**
   * `write` that waits for room: resolves true once the payload is queued
   * (waiting on the event loop while the transmit FIFO is full); false when
   * the FIFO stays full because its head ran out of retries (MAX_RT, left
   * set). Queued with `sendAsync` calls, in call order; an abort while it
   * waits leaves the FIFO as it is.
   */
  writeAsync(payload: Uint8Array, config?: WriteConfig | null, options?: TransmitOptions | null): Promise<boolean>;
  /** Marks the head of the transmit FIFO for sending again and raises CE; does not wait. */
  rewrite(): void;
  /** Empties the transmit FIFO. */
  flushTx(): void;
  /** Retransmissions (0 to 15) of the last packet. */
  getLastArc(): number;

  // Receive

  /** True when the receive FIFO holds a payload. */
  available(): boolean;
  /** Whether a payload is waiting and the pipe it arrived on. */
  availablePipe(): AvailablePipe;
  /** Takes the head payload out: `length` bytes (0 to 255, at most 32 are read), else its own length. */
  read(length?: number | null): Buffer;
  /** Takes the head payload out into `into` (its own length, cut at `into.length`), allocating nothing; the count of bytes. */
  read(into: Uint8Array): number;

  // Receive without polling

  /**
   * Enters the receive role unless the radio is in it, then emits every
   * payload the receive FIFO gets as `'payload'` ({ pipe, data }), drained
   * from the event loop at each IRQ (or, without `irqPin`, every
   * millisecond or so). While receiving, the process stays alive. Throws
   * "Busy" while a transmission is pending; harmless when receiving already.
   */
  startReceiving(): void;
  /** Ends the delivery; the radio stays in the receive role and its FIFO fills. Harmless when not receiving. */
  stopReceiving(): void;
  /** True while the radio delivers payloads: after `startReceiving()`, or while an iterator, a stream or a scanner needs them. */
  readonly receiving: boolean;
  /**
   * The payloads as an async iterator, from this call on: receiving starts
   * now unless it is on, and stops when the last iterator (or stream,
   * scanner) that needs it ends, unless `startReceiving()` started it.
   * Every iterator gets every payload. `close()` and `stopReceiving()` end
   * every iterator: a pending `next()` resolves `{ done: true }`.
   */
  receive(options?: ReceiveOptions | null): AsyncIterableIterator<ReceivedPayload>;
  /**
   * A Duplex stream of the radio (object mode): each write is one payload (1
   * to 32 bytes), sent in order with `writeAsync`, with backpressure; the
   * reads are the data of the payloads received (receiving while it is
   * read). Works with `pipeline()`; a write refused (InvalidArg), or a
   * transmit FIFO stuck behind a head out of retries (code
   * "NotAcknowledged"), ends it with that error.
   */
  stream(options?: StreamOptions | null): Duplex;
  /** Lets the radio's waits (a transmission, receiving) keep the process alive again (the default); returns the radio. */
  ref(): this;
  /** Lets the process end while the radio waits for a transmission's outcome or receives; returns the radio. */
  unref(): this;
  on(event: 'payload', listener: (payload: ReceivedPayload) => void): this;
  on(event: 'error', listener: (error: KavraError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'payload', listener: (payload: ReceivedPayload) => void): this;
  once(event: 'error', listener: (error: KavraError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  /** Length (0 to 32) of the head payload with dynamic payloads. */
  getDynamicPayloadLength(): number;
  /** Empties the receive FIFO. */
  flushRx(): void;
  /** State of the transmit FIFO (true) or the receive FIFO (false, also when omitted). */
  getFifoState(aboutTx?: boolean): FifoState;
  /** Queues a payload (1 to 32 bytes; empty is refused, as by `send`) for the next acknowledgement on pipe 0 to 5; false without ack payloads, for a larger pipe or a full FIFO. */
  writeAckPayload(pipe: number, payload: Uint8Array): boolean;

  // Status flags

  /** Refreshes the status byte from the chip. */
  update(): void;
  /** The flags as of the last SPI transaction (call `update()` first for the current ones). */
  getStatusFlags(): StatusFlagsResult;
  /** Chooses which events drive the IRQ pin (all three when omitted). */
  setStatusFlags(flags?: StatusFlags | null): void;
  /** Clears the given events (all three when omitted). */
  clearStatusFlags(flags?: StatusFlags | null): void;

  // Diagnostics

  /** Prints the chip's state on standard output: 36 lines (two labels span two lines each). */
  printDetails(): void;
  /** The lines `printDetails` prints, as one string (each ending with "\n"); throws as `printDetails` does. */
  details(): string;
  /** Starts a constant carrier at `level` on `channel` 0 to 255 (clamped to 125); blocks `txDelay` us and 1 ms more on an nKavraL01+. */
  startCarrierWave(level: PaLevel, channel: number): void;
  /** Ends the constant carrier and powers down; re-apply the configuration afterwards. */
  stopCarrierWave(): void;
  /** Received power detector: a signal above about -64 dBm on the channel while receiving. */
  readonly rpd: boolean;
}

/** A complete radio configuration, edited in JavaScript and applied with `Kavra.withConfig`. */
export declare class RadioConfig {
  /** Defaults: channel 76, 1 Mbps, PA Max, LNA on, 16-bit CRC, 5-byte addresses, 32-byte payloads, retries 5/15, auto-ack on all pipes, pipe 1 open. */
  constructor();
  /** Ack payloads; true also sets dynamic payloads and auto-ack 0xFF, false clears only this bit. */
  ackPayloads: boolean;
  /** Address length in bytes, 0 to 255 written, clamped to 2..5. */
  addressLength: number;
  /** Lets transmissions ask for no acknowledgement (EN_DYN_ACK). */
  askNoAck: boolean;
  /** Auto-ack mask, bit n = pipe n (0 to 255, stored unchanged). */
  autoAck: number;
  /** Retry count 0 to 15. */
  readonly autoRetryCount: number;
  /** Retry delay code 0 to 15: the chip waits (code + 1) x 250 us. */
  readonly autoRetryDelay: number;
  /** RF channel, 0 to 255 written, clamped to 125. */
  channel: number;
  /** Closes pipe 0 to 7 in the record (larger numbers change nothing); its address stays. */
  closeRxPipe(pipe: number): void;
  /** CRC length. */
  crcLength: CrcLength;
  /** Data rate. */
  dataRate: DataRate;
  /** Dynamic payloads; false also clears ack payloads. */
  dynamicPayloads: boolean;
  /** The 5-byte address of pipe 0 to 7 (pipes 2 to 7: own byte, then pipe 1's bytes 1 to 4). */
  getRxAddress(pipe: number): Buffer;
  /** Whether pipe 0 to 7 is enabled; false above 7. */
  isRxPipeEnabled(pipe: number): boolean;
  /** LNA gain. */
  lnaEnable: boolean;
  /** Transmit power level. */
  paLevel: PaLevel;
  /** Static payload length 0 to 255 as stored; applied as 1..32. */
  payloadLength: number;
  /** A received payload drives the IRQ pin. */
  rxDr: boolean;
  /** Retry delay code and count, each 0 to 255, clamped to 15. */
  setAutoRetries(delay: number, count: number): void;
  /** Enables pipe 0 to 7 with an address (pipes 0 and 1: up to 5 bytes; 2 to 7: the first byte); an empty buffer or a pipe above 7 changes nothing. */
  setRxAddress(pipe: number, address: Uint8Array): void;
  /** The 5-byte transmit address; setting replaces its first min(length, 5) bytes. */
  get txAddress(): Buffer;
  set txAddress(address: Uint8Array);
  /** A failed transmission drives the IRQ pin. */
  txDf: boolean;
  /** A successful transmission drives the IRQ pin. */
  txDs: boolean;
}

/** The `RadioConfig` of BLE advertising: 1 Mbps, no CRC, no auto-ack or retries, 4-byte access address, channel 2. */
export declare function bleConfig(): RadioConfig;

/** Options of `FakeBle.advertise`. */
export interface AdvertiseOptions {
  /** Milliseconds from the start of one advertising event to the next (finite, at least 0; default 100). */
  interval?: number;
  /** Ends the loop: the Promise resolves with the number of events (a send under way is abandoned). */
  signal?: AbortSignal;
}

/** Options of `FakeBle.startScanning` and `FakeBle.scan`. */
export interface ScanOptions {
  /** Milliseconds on each advertising channel before hopping to the next (finite, at least 1; default 100). */
  dwell?: number;
  /** `scan()` only: ends the iteration, which throws the signal's AbortError (as `events.on` does). */
  signal?: AbortSignal;
}

/** A decoded advertisement as the scanner delivers it: the `'advertisement'` event's argument and `scan()`'s values. */
export interface ScannedAdvertisement {
  /** The BLE advertising channel it was received on (37, 38 or 39); null when the radio was on another channel. */
  channel: 37 | 38 | 39 | null;
  payload: BlePayload;
}

/**
 * Emulated BLE advertising (non-connectable) on a radio set up with `bleConfig()`.
 * It is an EventEmitter: while scanning (`startScanning()`), every advertisement
 * received with a good CRC is emitted as `'advertisement'`, and a failure as
 * `'error'` (which ends the scan).
 */
export declare class FakeBle extends EventEmitter {
  /** Keeps `radio` alive as long as this object; touches no hardware. */
  constructor(radio: Kavra);
  /** The radio it uses; allowed while a transmission is pending. */
  readonly radio: Kavra;
  /** The BLE advertising channel the radio is on (37, 38, 39; one RF_CH read), null on another RF channel. */
  readonly channel: 37 | 38 | 39 | null;
  /** Moves to the next advertising channel: RF channel 2 -> 26 -> 80 -> 2 (BLE 37, 38, 39); other channels stay. */
  hopChannel(): void;
  /** Bytes left (signed 8-bit) after `hint` in an advertisement; negative when it does not fit. */
  lenAvailable(hint: Uint8Array): number;
  /** Advertiser address, 6 bytes in on-air order (least significant first); set from at least 6 bytes. */
  get macAddress(): number[];
  set macAddress(address: Uint8Array);
  /** Device name (up to 10 UTF-8 bytes, cut there), null when unset; the empty string clears it. */
  get name(): string | null;
  set name(name: string);
  /** Receives one advertisement (check `available()` first); null for a bad length or CRC. */
  read(): BlePayload | null;
  /**
   * Decodes a received payload (the `data` of the radio's `'payload'` event;
   * at most 32 bytes are taken, zeros after a shorter one) with the whitening
   * of BLE `channel` 37, 38 or 39 (another number is refused, code
   * "InvalidArg"), or of the radio's channel when omitted (one RF_CH read);
   * null for a bad length or CRC. With a channel it touches no chip and is
   * allowed while a transmission is pending.
   */
  decode(data: Uint8Array, channel?: number | null): BlePayload | null;
  /** Builds and transmits one advertisement with `serviceData` as its tail (blocks); false when it does not fit (see `lenAvailable`). */
  send(serviceData: Uint8Array): boolean;
  /**
   * `send` without blocking: the advertisement is built at the call and
   * queued with the radio's `sendAsync` calls. Resolves with what `send`
   * returns (false at once when it does not fit); rejects with the Error
   * `send` throws (argument errors included).
   */
  sendAsync(serviceData: Uint8Array, options?: TransmitOptions | null): Promise<boolean>;
  /** Advertisements carry the TX power level. */
  showPaLevel: boolean;

  // On the event loop

  /**
   * Advertises until `options.signal` aborts: each `interval` ms one
   * advertising event, the same advertisement on each of the three channels
   * (`sendAsync`, then `hopChannel`). `serviceData` is the data, or a
   * function called once per event with its number (from 0) that returns it
   * (or a Promise of it). Resolves with the number of complete events on
   * the abort; rejects when an event fails (a send's error, service data
   * that does not fit, code "InvalidArg"), or at once for bad arguments and
   * when this FakeBle advertises already (code "Busy").
   */
  advertise(
    serviceData: Uint8Array | ((event: number) => Uint8Array | Promise<Uint8Array>),
    options?: AdvertiseOptions | null,
  ): Promise<number>;
  /**
   * Starts the scanner: the radio receives (`startReceiving()`), the channel
   * hops every `dwell` ms, and each advertisement is emitted as
   * `'advertisement'` with its channel. Throws as `startReceiving` does
   * ("Busy" while a transmission is pending); harmless when scanning already.
   */
  startScanning(options?: ScanOptions | null): void;
  /** Stops the scanner and the receiving it started. Harmless when not scanning. */
  stopScanning(): void;
  /** True between `startScanning()` and `stopScanning()` (or an `'error'`). */
  readonly scanning: boolean;
  /**
   * The advertisements as an async iterator, from this call on: scanning
   * starts now unless it is on, and stops when the loop ends if it started here.
   */
  scan(options?: ScanOptions | null): AsyncIterableIterator<ScannedAdvertisement>;
  on(event: 'advertisement', listener: (advertisement: ScannedAdvertisement) => void): this;
  on(event: 'error', listener: (error: KavraError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'advertisement', listener: (advertisement: ScannedAdvertisement) => void): this;
  once(event: 'error', listener: (error: KavraError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/** A received, decoded advertisement; created by `FakeBle.read`. */
export declare class BlePayload {
  private constructor();
  /** Battery service data, or null. */
  readonly batteryCharge: BatteryService | null;
  /** Advertiser address, 6 bytes in received order. */
  readonly macAddress: Buffer;
  /** Local name (up to 10 bytes), or null. */
  readonly shortName: string | null;
  /** Health thermometer service data, or null. */
  readonly temperature: TemperatureService | null;
  /** TX power level in dBm (-128 to 127), or null. */
  readonly txPower: number | null;
  /** Eddystone-URL service data, or null. */
  readonly url: UrlService | null;
}

/** Battery Service data (UUID 0x180F). */
export declare class BatteryService {
  constructor();
  /** The 5-byte AD structure, for `FakeBle.send`. */
  readonly buffer: Buffer;
  /** Battery level in percent, 0 to 255 (not checked against 100). */
  data: number;
}

/** Health Thermometer service data (UUID 0x1809). */
export declare class TemperatureService {
  constructor();
  /** The 8-byte AD structure, for `FakeBle.send`. */
  readonly buffer: Buffer;
  /** Temperature in degrees Celsius, hundredths kept; negative values are stored with their sign; saturated at ±83886.05, NaN stores 0. */
  data: number;
}

/** Eddystone-URL service data (UUID 0xFEAA). */
export declare class UrlService {
  constructor();
  /** The AD structure (1 byte before a URL is set, then 6 to 18 bytes), for `FakeBle.send`. */
  readonly buffer: Buffer;
  /** The URL; its encoding is cut after 12 bytes. It must start with http://www., https://www., http:// or https://: anything else, the empty string included, is refused (code "InvalidArg") and the previous URL kept. */
  data: string;
  /** Calibrated TX power at 0 m in dBm, -128 to 127 (default -25). */
  paLevel: number;
}

// ---- What the machine offers: list() ----

/** Why a device could not be opened or read, as Node.js words its own system errors. */
export interface DeviceError {
  /** The errno's name: "EACCES", "EPERM", "EBUSY", "EIO", ... */
  code: string;
  /** The negated errno (`util.getSystemErrorName` names it). */
  errno: number | null;
  /** The call that failed: "open", or "ioctl" for a GPIO chip that does not answer. */
  syscall: string | null;
  /** For example "EACCES: permission denied, open '/dev/spidev0.0'". */
  message: string;
}

/** Who owns a device file, and what that means for this process. */
export interface DeviceOwner {
  uid: number;
  gid: number;
  /** The group's name in /etc/group, null when it has none there. */
  group: string | null;
  /** The permission bits, e.g. 0o660. */
  mode: number;
  /** This process has the file's group now. */
  inGroup: boolean;
  /** The user is listed in /etc/group as a member of the file's group (membership added since the last login does not apply yet). */
  listedInGroup: boolean;
}

/** A spidev device, /dev/spidevB.C. */
export interface SpiDeviceInfo {
  path: string;
  /** B: the `devSpiBus` of HardwareConfig. */
  bus: number;
  /** C: the `chipSelect` of the Kavra constructor. */
  chipSelect: number;
  /** This process may open it for reading and writing. */
  accessible: boolean;
  /** Why it could not be opened; null when it could. */
  error: DeviceError | null;
  /** null when the file cannot be looked at. */
  owner: DeviceOwner | null;
}

/** A GPIO line that a consumer holds (the kernel's line information). */
export interface HeldLine {
  /** The line offset: the `cePin` or `irqPin` that would use it. */
  offset: number;
  /** The line's name, as the chip names it ("GPIO22"); may be empty. */
  name: string;
  /** Who holds it, as the request named itself ("kavra", a driver's name); may be empty. */
  consumer: string;
  output: boolean;
  activeLow: boolean;
  openDrain: boolean;
  openSource: boolean;
}

/** A GPIO chip, /dev/gpiochipN. */
export interface GpioChipInfo {
  path: string;
  /** N: the `devGpioChip` of HardwareConfig. */
  number: number;
  /** The kernel's name ("gpiochip0"), label ("pinctrl-bcm2711") and line count; null when the chip could not be read. */
  name: string | null;
  label: string | null;
  lines: number | null;
  /** This process may open it. */
  accessible: boolean;
  /** Why it could not be opened (`accessible` false) or read (true, `syscall` "ioctl"); null when it could. */
  error: DeviceError | null;
  owner: DeviceOwner | null;
  /** The lines held, in offset order; empty when the chip could not be read. */
  held: HeldLine[];
}

/** The result of `list()`. */
export interface DeviceList {
  /** By bus, then chip select. */
  spi: SpiDeviceInfo[];
  /** By number. */
  gpio: GpioChipInfo[];
  /** This process's user and the groups it has now. */
  user: { uid: number; name: string | null; groups: { gid: number; name: string | null }[] };
}

/**
 * The spidev devices and GPIO chips of this machine: whether this process may
 * open each and why not, and the lines held on each GPIO chip and by whom.
 * Synchronous: it opens each device once and closes it again, requests no
 * line and sends nothing. Throws Node.js's own error when /dev cannot be listed.
 */
export declare function list(): DeviceList;
