'use strict';
// Setting a radio up for BLE advertising, and one-line descriptions of what
// a scanner received.

const { FakeBle, bleConfig } = require('kavra');
const { pause } = require('./board');

// RF channel (RF_CH) -> BLE advertising channel.
const BLE_CHANNEL = { 2: 37, 26: 38, 80: 39 };

// BLE advertising mode: 1 Mbps, the advertising access address, no CRC or
// acknowledgement of the chip's own, 32-byte payloads, channel 2 (BLE 37).
function bleRadio(radio, role) {
  radio.withConfig(bleConfig());
  if (role === 'scan') {
    radio.asRx();
    pause(130);
  } else {
    radio.asTx();
  }
  return new FakeBle(radio);
}

// BLE tools show the address most significant byte first.
function macText(bytes) {
  return [...bytes]
    .reverse()
    .map((b) => b.toString(16).padStart(2, '0'))
    .join(':');
}

function describe(payload) {
  const parts = [macText(payload.macAddress)];
  if (payload.shortName !== null) parts.push(`name "${payload.shortName}"`);
  if (payload.txPower !== null) parts.push(`tx power ${payload.txPower} dBm`);
  if (payload.batteryCharge) parts.push(`battery ${payload.batteryCharge.data} %`);
  if (payload.temperature) parts.push(`temperature ${payload.temperature.data} °C`);
  if (payload.url) parts.push(`url ${payload.url.data}`);
  return parts.join(', ');
}

module.exports = { BLE_CHANNEL, bleRadio, describe, macText };
