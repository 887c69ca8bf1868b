// Types of the kavra module.

/** Transmit power level. */
export declare const PaLevel: {
  readonly Min: 0;
  readonly Low: 1;
  readonly High: 2;
  readonly Max: 3;
};
export type PaLevel = (typeof PaLevel)[keyof typeof PaLevel];

/** On-air data rate. */
export declare const DataRate: {
  readonly Mbps1: 0;
  readonly Mbps2: 1;
  readonly Kbps250: 2;
};
export type DataRate = (typeof DataRate)[keyof typeof DataRate];

/** Length of the packet CRC. */
export declare const CrcLength: {
  readonly Disabled: 0;
  readonly Bit8: 1;
  readonly Bit16: 2;
};
export type CrcLength = (typeof CrcLength)[keyof typeof CrcLength];

/** State of a FIFO of the chip. */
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
  /** Maximum SPI clock in Hz (default 10000000). */
  spiSpeed?: number;
}

/** Errors thrown by the module carry the name of a Node-API status as their code. */
export interface KavraError extends Error {
  code: string;
}

/** One transceiver. */
export declare class Kavra {
  /**
   * Opens the devices: the CE line `cePin` of /dev/gpiochipN as an output
   * (low) and /dev/spidevB.C with C = `chipSelect`. Nothing is sent to the
   * chip. The devices are released when the object is garbage-collected.
   */
  constructor(cePin: number, chipSelect: number, hardwareConfig?: HardwareConfig | null);

  /** Empties the receive FIFO. */
  flushRx(): void;
}
