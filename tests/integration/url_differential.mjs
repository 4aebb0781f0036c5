// Differential test of the URL parser against Node's built-in URL, which
// follows the same standard: for every input of the corpus, kyctl must give
// the href Node gives, or fail where Node throws.
//
//   node url_differential.mjs <path-to-kyctl> <path-to-corpus.json>
//
// Every input goes through `kyctl url --batch` (one process for the whole
// corpus, and the only way to pass U+0000); every tenth input that can be a
// process argument also goes through `kyctl url TEXT`, whose answer must be
// the batch answer and whose exit status must match it.
// Exit status 0 when everything agrees, 1 on any mismatch, 2 on misuse.
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const [kyctl, corpusPath] = process.argv.slice(2);
if (!kyctl || !corpusPath) {
  console.error('usage: node url_differential.mjs <path-to-kyctl> <path-to-corpus.json>');
  process.exit(2);
}

const corpus = JSON.parse(readFileSync(corpusPath, 'utf8'));
if (!Array.isArray(corpus) || corpus.some((input) => typeof input !== 'string')) {
  console.error(`${corpusPath}: expected a JSON array of strings`);
  process.exit(2);
}

function nodeResult(input) {
  try {
    return { href: new URL(input).href };
  } catch {
    return { failed: true };
  }
}

// One answer line of kyctl: {"href":...} or {"error":...}, nothing else.
function readAnswer(line) {
  let answer;
  try {
    answer = JSON.parse(line);
  } catch {
    return { broken: JSON.stringify(line) };
  }
  const keys = Object.keys(answer ?? {}).join(',');
  if (keys === 'href' && typeof answer.href === 'string') return { href: answer.href };
  if (keys === 'error' && typeof answer.error === 'string' && answer.error !== '') {
    return { failed: true, error: answer.error };
  }
  return { broken: JSON.stringify(line) };
}

function describe(result) {
  if (result.broken) return `unexpected output: ${result.broken}`;
  if (result.failed) return result.error ? `failure (${result.error})` : 'failure';
  return JSON.stringify(result.href);
}

const agree = (a, b) => !a.broken && !b.broken && (a.failed ? b.failed === true : b.href === a.href);

let mismatches = 0;
function report(what, input, expected, actual) {
  mismatches++;
  console.log(`MISMATCH (${what}) ${JSON.stringify(input)}`);
  console.log(`  expected: ${describe(expected)}`);
  console.log(`  kyctl:    ${describe(actual)}`);
}

const batchInput = corpus.map((input) => JSON.stringify({ input })).join('\n') + '\n';
const lines = execFileSync(kyctl, ['url', '--batch'], { input: batchInput, encoding: 'utf8' }).split('\n');
if (lines.at(-1) === '') lines.pop();
if (lines.length !== corpus.length) {
  console.log(`kyctl url --batch answered ${lines.length} lines for ${corpus.length} inputs`);
  process.exit(1);
}

let invalid = 0;
let single = 0;
corpus.forEach((input, index) => {
  const expected = nodeResult(input);
  const actual = readAnswer(lines[index]);
  if (expected.failed) invalid++;
  if (!agree(expected, actual)) report('node vs kyctl', input, expected, actual);

  if (index % 10 !== 0 || input.includes('\0')) return;
  single++;
  const run = spawnSync(kyctl, ['url', input], { encoding: 'utf8' });
  const alone = readAnswer(run.stdout.trimEnd());
  const statusOk = run.status === (alone.failed ? 1 : 0);
  if (!statusOk || !agree(actual, alone) || alone.error !== actual.error) {
    report(`argument run, status ${run.status}`, input, actual, alone);
  }
});

console.log(`${corpus.length} inputs (${invalid} invalid for Node, ${single} also run as an argument), ${mismatches} mismatches`);
process.exit(mismatches === 0 ? 0 : 1);
