'use strict';
// Service data encodings and the URL compression, checked as byte tables.

const test = require('node:test');
const assert = require('node:assert/strict');

const { BatteryService, TemperatureService, UrlService, BlePayload } = require('..');
const { throwsWith } = require('./helpers/assert');
const { bytes } = require('./helpers/bytes');

const URL_HEADER = '16 AA FE 10 E7';

test('BatteryService stores the level after the Battery Service UUID', async (t) => {
  await t.test('new store and accepted levels', () => {
    const battery = new BatteryService();
    assert.deepEqual(battery.buffer, bytes('04 16 0F 18 00'));
    assert.equal(battery.data, 0);
    for (const [level, stored] of [
      [85, '04 16 0F 18 55'],
      [150, '04 16 0F 18 96'], // no check against 100
      [255, '04 16 0F 18 FF'],
      [0, '04 16 0F 18 00'],
    ]) {
      battery.data = level;
      assert.equal(battery.data, level);
      assert.deepEqual(battery.buffer, bytes(stored));
    }
  });

  await t.test('rejected levels leave the store unchanged', () => {
    const battery = new BatteryService();
    battery.data = 85;
    throwsWith(() => {
      battery.data = 256;
    }, 'Failed to convert u32 to u8', 'GenericFailure');
    throwsWith(() => {
      battery.data = 'full';
    }, /^Failed to convert napi value String/, 'NumberExpected');
    assert.deepEqual(battery.buffer, bytes('04 16 0F 18 55'));
  });

  await t.test('buffer is a copy', () => {
    const battery = new BatteryService();
    battery.buffer[4] = 0x99;
    assert.equal(battery.data, 0);
  });
});

test('TemperatureService stores hundredths of a degree as a signed 24-bit mantissa', async (t) => {
  await t.test('new store', () => {
    const temperature = new TemperatureService();
    assert.deepEqual(temperature.buffer, bytes('07 16 09 18 00 00 00 FE'));
    assert.equal(temperature.data, 0);
  });

  // [value set, mantissa bytes stored, value read back]
  const cases = [
    [25.5, 'F6 09 00', 25.5],
    // 36.6 * 100 in single precision is 3659.9998, truncated to 3659.
    [36.6, '4B 0E 00', 36.59000015258789],
    [0, '00 00 00', 0],
    // Negative values keep their sign in two's complement.
    [-5, '0C FE FF', -5],
    [-40.25, '47 F0 FF', -40.25],
    // Truncation toward zero: -1.5 hundredths stores -1.
    [-0.015, 'FF FF FF', Math.fround(-0.01)],
    // Saturation at the largest finite FLOAT mantissas, 0x7FFFFD and
    // -0x7FFFFD, instead of wrapping; 0x7FFFFF (NaN), 0x800000 (NRes) and
    // the infinities 0x7FFFFE and 0x800002 are never stored.
    [83886.06, 'FD FF 7F', Math.fround(83886.05)],
    [83886.07, 'FD FF 7F', Math.fround(83886.05)],
    [1e6, 'FD FF 7F', Math.fround(83886.05)],
    [Infinity, 'FD FF 7F', Math.fround(83886.05)],
    [-83886.06, '03 00 80', Math.fround(-83886.05)],
    [-83886.08, '03 00 80', Math.fround(-83886.05)],
    [-1e6, '03 00 80', Math.fround(-83886.05)],
    [-Infinity, '03 00 80', Math.fround(-83886.05)],
    [NaN, '00 00 00', 0],
  ];
  for (const [value, mantissa, readBack] of cases) {
    await t.test(`data = ${value}`, () => {
      const temperature = new TemperatureService();
      temperature.data = 12.34; // something to overwrite
      temperature.data = value;
      assert.deepEqual(temperature.buffer, bytes(`07 16 09 18 ${mantissa} FE`));
      assert.equal(temperature.data, readBack);
    });
  }

  await t.test('a value that is not a number is rejected and changes nothing', () => {
    const temperature = new TemperatureService();
    temperature.data = 25.5;
    for (const value of ['20', null, undefined, {}]) {
      throwsWith(() => {
        temperature.data = value;
      }, /^Failed to convert napi value /, 'NumberExpected');
    }
    assert.deepEqual(temperature.buffer, bytes('07 16 09 18 F6 09 00 FE'));
  });
});

test('UrlService compresses URLs with the Eddystone codes', async (t) => {
  await t.test('new store', () => {
    const url = new UrlService();
    assert.deepEqual(url.buffer, bytes('00'));
    assert.equal(url.data, '');
    assert.equal(url.paLevel, -25);
  });

  // [URL set, encoded bytes after the header, URL read back]
  const cases = [
    ['https://www.example.com/', '01 65 78 61 6D 70 6C 65 00', 'https://www.example.com/'],
    ['http://abc.org', '02 61 62 63 08', 'http://abc.org'],
    ['http://www.a.gov', '00 61 0D', 'http://www.a.gov'],
    ['https://b.info/', '03 62 04', 'https://b.info/'],
    // Expansions are matched anywhere, also inside a host name.
    ['http://x.company', '02 78 07 70 61 6E 79', 'http://x.company'],
    // Cut silently after 12 encoded bytes.
    ['https://abcdefghijklmnop', '03 61 62 63 64 65 66 67 68 69 6A 6B', 'https://abcdefghijk'],
    [
      'https://www.abcdefghijk.net/',
      '01 61 62 63 64 65 66 67 68 69 6A 6B',
      'https://www.abcdefghijk',
    ],
    // Characters up to U+00FF survive; above, only the low 8 bits of the code point stay.
    ['https://\u00e9.com/x', '03 E9 00 78', 'https://\u00e9.com/x'],
    ['https://\u20acab', '03 AC 61 62', 'https://\u00acab'],
    // U+1F600 keeps 0x00, which reads back as an expansion code.
    ['https://a\u{1F600}', '03 61 00', 'https://a.com/'],
  ];
  for (const [text, encoded, readBack] of cases) {
    await t.test(`data = ${JSON.stringify(text)}`, () => {
      const url = new UrlService();
      url.data = text;
      const length = (5 + bytes(encoded).length).toString(16).padStart(2, '0');
      assert.deepEqual(url.buffer, bytes(`${length} ${URL_HEADER} ${encoded}`));
      assert.equal(url.data, readBack);
    });
  }

  await t.test('a shorter URL after a longer one sends only its own bytes', () => {
    const url = new UrlService();
    url.data = 'https://abcdefghijklmnop';
    url.data = 'http://ab';
    assert.deepEqual(url.buffer, bytes(`08 ${URL_HEADER} 02 61 62`));
    assert.equal(url.data, 'http://ab');
  });

  await t.test('a URL without one of the four schemes is refused and the previous one kept', () => {
    const url = new UrlService();
    url.data = 'http://abc.org';
    const before = Buffer.from(url.buffer);
    // The empty text included: a frame must start with a scheme code.
    for (const text of ['example.com', '', 'www.example.com', 'a.http://', 'HTTPS://a.org', 'http:/a', 'ftp://a.org', '\u{1F600}']) {
      throwsWith(() => {
        url.data = text;
      }, 'A URL must start with http://www., https://www., http:// or https://', 'InvalidArg');
      assert.deepEqual(url.buffer, before, JSON.stringify(text));
      assert.equal(url.data, 'http://abc.org');
    }
  });

  await t.test('paLevel is a signed byte', () => {
    const url = new UrlService();
    url.data = 'http://a';
    for (const [level, byte] of [[-128, '80'], [127, '7F'], [0, '00'], [-1, 'FF']]) {
      url.paLevel = level;
      assert.equal(url.paLevel, level);
      assert.deepEqual(url.buffer, bytes(`07 16 AA FE 10 ${byte} 02 61`));
    }
    for (const level of [128, -129]) {
      throwsWith(() => {
        url.paLevel = level;
      }, 'Failed to convert i32 to i8', 'GenericFailure');
    }
    assert.equal(url.paLevel, -1);
  });

  await t.test('a URL that is not a string is rejected and changes nothing', () => {
    const url = new UrlService();
    url.data = 'http://abc.org';
    for (const value of [42, null, Buffer.from('x')]) {
      throwsWith(() => {
        url.data = value;
      }, /^Failed to convert napi value /, 'StringExpected');
    }
    assert.equal(url.data, 'http://abc.org');
  });
});

test('service members refuse objects of other classes', () => {
  const others = [{}, new BatteryService(), new TemperatureService(), new UrlService()];
  for (const [Class, member] of [
    [BatteryService, 'data'],
    [TemperatureService, 'data'],
    [UrlService, 'paLevel'],
  ]) {
    const { get } = Object.getOwnPropertyDescriptor(Class.prototype, member);
    for (const other of others.filter((o) => !(o instanceof Class))) {
      throwsWith(
        () => get.call(other),
        `Failed to unwrap exclusive reference of \`${Class.name}\` type from napi value`,
        'InvalidArg',
      );
    }
  }
});

test('BlePayload cannot be constructed from JavaScript', () => {
  assert.throws(() => new BlePayload(), {
    message: 'Class contains no `constructor`, can not new it!',
  });
});
