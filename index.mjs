// The package for `import`: Node.js cannot see the names of an add-on's
// exports in index.js, so they are named here. test/esm.test.js checks that
// this list matches the add-on's.
import kavra from './index.js';

export const {
  Kavra,
  RadioConfig,
  bleConfig,
  FakeBle,
  BlePayload,
  BatteryService,
  TemperatureService,
  UrlService,
  PaLevel,
  DataRate,
  CrcLength,
  FifoState,
  list,
} = kavra;
export default kavra;
