// ESLint's flat config: the recommended rules over the pages' modules, the browser tests and the
// benchmarks. `scripts/lint` runs it (from the test command); `npx eslint --fix` mends what it can.
import js from '@eslint/js';
import globals from 'globals';

// Browser globals that are also everyday words. The tests and benchmarks run in Node but carry
// callbacks that run in the page (page.evaluate and the like), so they see both sets of globals;
// a bare `name` or `status` there is then a forgotten declaration in the Node code, not the
// window's property, and is reported.
const WINDOW_WORDS = [
  'blur', 'close', 'closed', 'event', 'external', 'find', 'focus', 'frames', 'history', 'length',
  'name', 'open', 'opener', 'origin', 'parent', 'print', 'screen', 'scroll', 'self', 'status',
  'stop', 'top',
];

export default [
  {
    // The vendored QR code library is a copy of an npm package's file; the rest is build and
    // test output.
    ignores: ['web/js/vendor/**', 'build*/**', 'e2e/output/**'],
  },
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  {
    // The pages: ES modules loaded by the browser, no build step.
    files: ['web/js/**/*.js'],
    languageOptions: { globals: { ...globals.browser } },
  },
  {
    // Browser tests and benchmarks: Node ES modules with page-side callbacks.
    files: ['e2e/**/*.js', 'bench/**/*.js'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    rules: { 'no-restricted-globals': ['error', ...WINDOW_WORDS] },
  },
];
