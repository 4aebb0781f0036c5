// The page's text and number rules, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  decisionTexts, diskStatus, formatBytes, installingLine, orphanedDescription, progressSplit, removalMode,
  requiredGigabytes, uninstallFacts, uninstallOutcome, uninstallProgressView, NO_MANIFEST_NOTE,
} from '../../web/js/rules.js';

test('formatBytes uses power-of-two units and the precision rule', () => {
  const cases = [
    [1023, '1023 B'], [0, '0 B'], ['abc', '0 B'], [null, '0 B'], [undefined, '0 B'],
    [1024, '1.00 KB'], [1536, '1.50 KB'], [10 * 1024, '10.0 KB'], [100 * 1024, '100 KB'],
    [10485760, '10.0 MB'], [2.5 * 2 ** 30, '2.50 GB'], [2.5 * 2 ** 40, '2.50 TB'], [2 ** 50, '1024 TB'],
  ];
  for (const [bytes, shown] of cases) assert.equal(formatBytes(bytes), shown, String(bytes));
});

test('overall progress splits at 70 into the download and extraction bars', () => {
  const cases = [
    [35, 50, 0, '35%', false, false], [70, 100, 0, '70%', true, false], [85, 100, 50, '85%', true, false],
    [99.5, 100, 98.33333333333333, '99%', true, true], [120, 100, 100, '100%', true, true],
    [-4, 0, 0, '0%', false, false], ['x', 0, 0, '0%', false, false],
  ];
  for (const [progress, download, extract, percent, downloadDone, extractDone] of cases) {
    const split = progressSplit(progress);
    assert.deepEqual([split.download, split.extract, split.percent, split.downloadDone, split.extractDone],
      [download, extract, percent, downloadDone, extractDone], String(progress));
  }
  assert.equal(progressSplit(69.9).phaseText, 'Descargando el Continente ARVENDEL');
  assert.equal(progressSplit(70).phaseText, 'Instalando Ficheros del Continente ARVENDEL');
});

test('the file line keeps the last 37 characters of paths longer than 40', () => {
  const long = `datos/${'a'.repeat(44)}/final.pak`;
  assert.equal(installingLine(long), `Instalando: ...${long.slice(-37)}`);
  assert.equal(installingLine('b'.repeat(40)), `Instalando: ${'b'.repeat(40)}`);
  // Characters outside the basic plane count as one and are never split.
  const astral = `${'😀'.repeat(41)}`;
  assert.equal(installingLine(astral), `Instalando: ...${'😀'.repeat(37)}`);
});

test('the disk state compares against the leading figure of the required space, 2.45 while unknown', () => {
  const cases = [['2.45 GB', 2.45], ['10.50 GB', 10.5], ['Cargando...', 2.45], ['0 GB', 2.45], ['', 2.45], [' 3 GB', 3]];
  for (const [text, required] of cases) assert.equal(requiredGigabytes(text), required, text);
  assert.deepEqual(diskStatus(2.45, 2.45), { enough: true, text: 'Óptimo (2.45 GB libres)', color: '#28a745' });
  assert.deepEqual(diskStatus(1.5, 2.45), { enough: false, text: 'Insuficiente (1.50 GB libres)', color: '#dc3545' });
});

test('the decision dialog speaks of a repair, an update, or a client without a version', () => {
  const same = decisionTexts({ sameVersion: true, version: '5.1', currentVersion: '5.1' }, 'C:\\A', null);
  assert.equal(same.title, 'Reparación limpia 5.1');
  assert.equal(same.target, 'C:\\A');
  assert.match(same.warning, /^Se eliminará TODO el contenido de esta carpeta/);
  assert.equal(same.help, 'Presiónalo solo si aceptas borrar esa instalación y volver a instalarla desde cero.');
  const other = decisionTexts({ sameVersion: false, version: '4.9', currentVersion: '5.1' }, 'C:\\A', 'C:\\A (2)');
  assert.deepEqual([other.title, other.target, other.warning, other.help], [
    'Actualización limpia disponible', 'C:\\A (2)', 'La carpeta anterior se conservará sin cambios: C:\\A',
    'Presiónalo para instalar la actualización limpia y conservar el cliente anterior.',
  ]);
  const unknown = decisionTexts({ sameVersion: false, version: null, currentVersion: '5.1' }, 'C:\\A', 'C:\\A (2)');
  assert.deepEqual([unknown.title, unknown.help], [
    'Cliente anterior detectado', 'Presiónalo para crear una instalación limpia y conservar el cliente anterior.',
  ]);
});

test('the removal mode picks the note, its colour and the start label', () => {
  const cases = [
    [{ registrationOnly: true, removeAll: true, hasManifest: false }, 'fa-shield-halved', false, 'Limpiar registro'],
    [{ registrationOnly: false, removeAll: true, hasManifest: true }, 'fa-triangle-exclamation', true, 'Eliminar todo'],
    [{ registrationOnly: false, removeAll: false, hasManifest: true }, 'fa-shield-halved', false, 'Desinstalar'],
    // Without a record the warning stays, in red, whatever the box says.
    [{ registrationOnly: false, removeAll: true, hasManifest: false }, 'fa-triangle-exclamation', true, 'Eliminar todo', NO_MANIFEST_NOTE],
    [{ registrationOnly: false, removeAll: false, hasManifest: false }, 'fa-triangle-exclamation', true, 'Desinstalar', NO_MANIFEST_NOTE],
  ];
  for (const [input, icon, danger, label, note] of cases) {
    const mode = removalMode(input);
    assert.deepEqual([mode.icon, mode.danger, mode.label], [icon, danger, label], JSON.stringify(input));
    if (note) assert.equal(mode.text, note);
  }
});

test('the uninstaller card: facts, stale registrations, progress and the summary', () => {
  assert.deepEqual(uninstallFacts({ version: '', targetPath: '', trackedFiles: 'x', estimatedSizeBytes: 1536 }),
    { version: 'Sin registro', files: '0 archivos', path: 'No disponible', size: '1.50 KB' });
  assert.deepEqual(uninstallFacts({ registrationOnly: true, version: '5.1', targetPath: 'C:\\A', estimatedSizeBytes: 99 }),
    { version: '5.1', files: 'Archivos ya retirados', path: 'C:\\A', size: '0 B' });
  assert.match(orphanedDescription(1), /^Se encontró 1 registro anterior/);
  assert.match(orphanedDescription(3), /^Se encontraron 3 registros anteriores/);

  assert.deepEqual(uninstallProgressView({ progress: 49.6, status: 'BORRANDO', detail: 'bin/a.exe', eta: 'Quedan 3 s', processed: 12, total: 40 }),
    { status: 'BORRANDO', detail: 'bin/a.exe', bar: '49.6%', counter: '12 de 40 archivos', percent: '50%', eta: 'Quedan 3 s' });
  assert.deepEqual(uninstallProgressView(null),
    { status: 'Desinstalando...', detail: '', bar: '0%', counter: '0 de 0 archivos', percent: '0%', eta: 'Calculando...' });

  assert.deepEqual(uninstallOutcome({ removedFiles: 3, removedBytes: 2048, preservedFiles: 0, removedOrphanedRegistrations: 2 }, false), {
    summary: 'Archivos eliminados: 3 · Espacio liberado: 2.00 KB · Archivos conservados: 0 · Registros anteriores limpiados: 2',
    resultText: 'Ky Arvendel fue retirado correctamente. Al finalizar se eliminará también su carpeta de instalación.',
  });
  assert.deepEqual(uninstallOutcome(null, true), {
    summary: 'Registro obsoleto retirado',
    resultText: 'La instalación incompleta fue retirada correctamente de Aplicaciones instaladas.',
  });
});

test('the page preloads every one of its modules', async () => {
  const { readFileSync, readdirSync } = await import('node:fs');
  const web = new URL('../../web/', import.meta.url);
  const html = readFileSync(new URL('index.html', web), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]).sort();
  const modules = readdirSync(new URL('js/', web)).filter((name) => name.endsWith('.js')).map((name) => `js/${name}`).sort();
  assert.deepEqual(preloaded, modules);
});
