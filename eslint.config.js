'use strict';
// ESLint's own recommended rules over the package's JavaScript: CommonJS on
// Node.js, ES modules in .mjs files. `npm run lint` runs it; CI fails on any
// report.

const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['node_modules/', 'build/', 'prebuilds/', '.cache/', 'bench/node_modules/', 'bench/build/'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.node },
  },
  {
    rules: {
      // An argument or a caught error left unnamed says it is not used.
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none' }],
    },
  },
];
