// The page's modules import each other in one direction only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findCycle, moduleGraph } from './page_modules.mjs';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

test('the page\'s modules form no import loop, and the page fetches every one of them up front', () => {
  const graph = moduleGraph(web, 'main.js');
  assert.equal(findCycle(graph), null);
  // Every module of js/ is reached from main.js: an import the reader
  // missed would leave a module out (and a loop through it unseen).
  const modules = fs.readdirSync(path.join(web, 'js')).filter((f) => f.endsWith('.js')).map((f) => `js/${f}`);
  assert.deepEqual([...graph.keys()].filter((m) => m !== 'main.js').sort(), modules.sort());
  assert.ok(graph.get('main.js').includes('js/wizard.js'));
  const preloaded = [...fs.readFileSync(path.join(web, 'index.html'), 'utf8')
    .matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(preloaded.sort(), modules.sort());
});

test('findCycle names the loop, or null when the imports only point one way', () => {
  const cases = [
    [{ a: ['b'], b: ['a'] }, ['a', 'b', 'a']],
    [{ a: ['a'] }, ['a', 'a']],
    [{ main: ['w'], w: ['i', 'f'], i: ['r'], f: ['w'], r: [] }, ['w', 'f', 'w']],
    [{ main: ['a', 'b'], a: ['c'], b: ['c'], c: [] }, null],
    [{}, null],
  ];
  for (const [edges, cycle] of cases) {
    assert.deepEqual(findCycle(new Map(Object.entries(edges))), cycle, JSON.stringify(edges));
  }
});

test('the reader follows every form of import, and refuses one of a missing file', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ky-modules-'));
  try {
    fs.mkdirSync(path.join(root, 'js'));
    const write = (name, text) => fs.writeFileSync(path.join(root, name), text);
    write('main.js', "// import { x } from './js/nowhere.js';\nimport {\n  a,\n  b,\n} from './js/a.js';\nimport './js/side.js';\n");
    write('js/a.js', "export { c } from './c.js';\nexport const a = 1, b = 2;\n");
    write('js/c.js', "const later = () => import('./a.js');\nexport const c = later;\n");
    write('js/side.js', "/* import './ghost.js' */\nexport * from \"./leaf.js\";\n");
    write('js/leaf.js', 'export const leaf = 1;\n');
    const graph = moduleGraph(root, 'main.js');
    assert.deepEqual(Object.fromEntries(graph), {
      'main.js': ['js/a.js', 'js/side.js'], 'js/a.js': ['js/c.js'], 'js/c.js': ['js/a.js'],
      'js/side.js': ['js/leaf.js'], 'js/leaf.js': [],
    });
    assert.deepEqual(findCycle(graph), ['js/a.js', 'js/c.js', 'js/a.js']);
    write('js/leaf.js', "import { gone } from './gone.js';\n");
    assert.throws(() => moduleGraph(root, 'main.js'), /js\/leaf\.js imports \.\/gone\.js: no such module/);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
