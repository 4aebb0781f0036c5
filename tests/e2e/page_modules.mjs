// The page's modules and their imports, read from the files, and the first
// import loop among them. Run alone it checks web/ and exits 1 on a loop:
//   node tests/e2e/page_modules.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Static imports and re-exports, side-effect imports and import() with a
// literal path; `from` may sit lines away from `import`.
const IMPORT = /(?:^|[;\n}])\s*(?:import|export)\s*(?:[\w*\s{},$]*?\s*from\s*)?['"]([^'"]+)['"]|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g;

function importsOf(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  return [...code.matchAll(IMPORT)].map((m) => m[1] || m[2]);
}

// Every module reachable from `entry` (a path under `root`), keyed by its
// path relative to `root`, with the modules it imports. A relative import of
// a file that does not exist is an error, so a typo cannot hide an edge.
export function moduleGraph(root, entry) {
  const graph = new Map();
  const visit = (relative) => {
    if (graph.has(relative)) return;
    const file = path.join(root, relative);
    if (!fs.existsSync(file)) throw new Error(`${relative}: no such module`);
    const edges = [];
    graph.set(relative, edges);
    for (const specifier of importsOf(fs.readFileSync(file, 'utf8'))) {
      if (!specifier.startsWith('.')) continue;
      const target = path.relative(root, path.resolve(path.dirname(file), specifier));
      if (!fs.existsSync(path.join(root, target))) throw new Error(`${relative} imports ${specifier}: no such module`);
      edges.push(target);
    }
    for (const target of edges) visit(target);
  };
  visit(entry);
  return graph;
}

// The first loop found as a path that ends where it starts, or null.
export function findCycle(graph) {
  const done = new Set();
  const onPath = [];
  const walk = (node) => {
    const at = onPath.indexOf(node);
    if (at >= 0) return [...onPath.slice(at), node];
    if (done.has(node)) return null;
    onPath.push(node);
    for (const next of graph.get(node) || []) {
      const cycle = walk(next);
      if (cycle) return cycle;
    }
    onPath.pop();
    done.add(node);
    return null;
  };
  for (const node of graph.keys()) {
    const cycle = walk(node);
    if (cycle) return cycle;
  }
  return null;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
  const cycle = findCycle(moduleGraph(web, 'main.js'));
  if (cycle) {
    console.error(`page modules: import loop ${cycle.join(' → ')}`);
    process.exit(1);
  }
  console.log('page modules: no import loop');
}
