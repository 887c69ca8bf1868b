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
      // An argument named _x or a caught error is not used on purpose, and
      // a key taken out of an object by destructuring leaves the rest.
      'no-unused-vars': [
        'error',
        { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none', ignoreRestSiblings: true },
      ],
      // Terminal output and names from the kernel are checked for control
      // characters on purpose.
      'no-control-regex': 'off',
    },
  },
];
