// The page's text and number rules. Pure functions of their arguments: no
// document, no shell, so Node's test runner checks them without a browser.

export const FALLBACK_REQUIRED_GB = 2.45;
export const TEXT_DOWNLOADING = 'Descargando el Continente ARVENDEL';
export const TEXT_EXTRACTING = 'Instalando Ficheros del Continente ARVENDEL';
export const TEXT_PAUSED = 'Instalación pausada';

export function asNumber(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function clampPercent(value) {
  return Math.min(100, Math.max(0, asNumber(value)));
}

export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// Power-of-two units; three significant figures at most.
export function formatBytes(bytes) {
  let value = asNumber(bytes);
  if (value < 1024) return `${value} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  value /= 1024;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${units[unit]}`;
}

// The download covers overall progress 0 to 70, the extraction 70 to 100.
export function progressSplit(progress) {
  const overall = clampPercent(progress);
  return {
    overall,
    download: Math.min(100, (overall / 70) * 100),
    extract: overall <= 70 ? 0 : Math.min(100, ((overall - 70) / 30) * 100),
    percent: `${Math.floor(overall)}%`,
    phaseText: overall < 70 ? TEXT_DOWNLOADING : TEXT_EXTRACTING,
    downloadDone: overall >= 70,
    extractDone: overall >= 99,
  };
}

// The file line under the bars: long paths keep their last 37 characters
// (characters, not UTF-16 units: a name never breaks inside a letter).
export function installingLine(path) {
  const chars = Array.from(path);
  return chars.length > 40 ? `Instalando: ...${chars.slice(-37).join('')}` : `Instalando: ${path}`;
}

// The figure at the start of the required-space text ("2.45 GB" gives 2.45);
// 2.45 while it is not known or is 0.
export function requiredGigabytes(text) {
  const match = /^\s*(\d+(?:\.\d+)?)/.exec(text || '');
  const required = match ? parseFloat(match[1]) : 0;
  return required || FALLBACK_REQUIRED_GB;
}

export function diskStatus(free, required) {
  const enough = free >= required;
  return {
    enough,
    text: `${enough ? 'Óptimo' : 'Insuficiente'} (${free.toFixed(2)} GB libres)`,
    color: enough ? '#28a745' : '#dc3545',
  };
}

// The decision dialog's texts for a detected client.
export function decisionTexts(info, chosen, proposed) {
  const current = info.currentVersion;
  if (info.sameVersion) {
    return {
      title: `Reparación limpia ${current}`,
      text: `Ya existe Ky Arvendel ${current} en la carpeta seleccionada.`,
      action: 'Borrar y reinstalar la misma versión',
      target: chosen,
      warning: 'Se eliminará TODO el contenido de esta carpeta, incluidos archivos personales y configuraciones. El borrado comenzará solamente después de completar la descarga.',
      help: 'Presiónalo solo si aceptas borrar esa instalación y volver a instalarla desde cero.',
      primary: 'Borrar y reinstalar',
    };
  }
  const reported = info.version !== null && info.version !== undefined;
  return {
    title: reported ? 'Actualización limpia disponible' : 'Cliente anterior detectado',
    text: reported
      ? `Se detectó Ky Arvendel ${info.version}. Se instalará la versión ${current}.`
      : `La instalación encontrada no informa su versión. Se instalará Ky Arvendel ${current}.`,
    action: `Instalar ${current} en una carpeta nueva`,
    target: proposed,
    warning: `La carpeta anterior se conservará sin cambios: ${chosen}`,
    help: reported
      ? 'Presiónalo para instalar la actualización limpia y conservar el cliente anterior.'
      : 'Presiónalo para crear una instalación limpia y conservar el cliente anterior.',
    primary: 'Instalar actualización',
  };
}

export function ownFolderMessage(chosen, target) {
  return [
    `La carpeta ${chosen} ya contiene otros archivos.`,
    `Ky Arvendel se instalará en su propia carpeta: ${target}`,
    'Así, al desinstalarlo, nada de lo que ya tenías allí se eliminará.',
  ].join('\n\n');
}

export function sharedFolderTexts(target, proposed) {
  return {
    title: 'Carpeta modificable por otras cuentas',
    text: String(target.sharedFolderText),
    action: proposed ? 'Instalar en una carpeta propia' : 'Elegir una carpeta propia',
    target: proposed || String(target.sharedFolder),
    warning: `Si continúas en ${target.targetPath}, el instalador nunca iniciará Launcher.exe con permisos de administrador desde allí.`,
    help: 'Presiónalo para instalar en una carpeta que solo tu cuenta puede modificar.',
    primary: 'Usar la carpeta propia',
  };
}

export function finishMessage(reason, target) {
  return [
    '⚠️ No se pudo abrir Launcher.exe.',
    `Motivo: ${reason}`,
    `Ruta verificada: ${target}\\Launcher.exe`,
    'El instalador seguirá abierto para que puedas reintentar.',
  ].join('\n\n');
}

export const NO_MANIFEST_NOTE =
  'No existe un registro válido de instalación. Ejecute primero el instalador de Ky Arvendel para reparar esta copia.';

// The uninstaller's safety note and start label for the chosen removal.
// Without an installation record the note warns, in red, whatever the box
// says: nothing can be removed until the installer repairs the copy.
export function removalMode({ registrationOnly, removeAll, hasManifest }) {
  let mode;
  if (registrationOnly) {
    mode = { icon: 'fa-shield-halved', text: 'Solo se limpiará la integración obsoleta de Ky Arvendel en Windows.', danger: false, label: 'Limpiar registro' };
  } else if (removeAll) {
    mode = { icon: 'fa-triangle-exclamation', text: 'Se eliminarán todos los archivos y también la carpeta de instalación. Esta acción no se puede deshacer.', danger: true, label: 'Eliminar todo' };
  } else {
    mode = { icon: 'fa-shield-halved', text: 'Se conservarán los datos personales y la carpeta permanecerá únicamente si contiene esos archivos.', danger: false, label: 'Desinstalar' };
  }
  if (!hasManifest && !registrationOnly) {
    mode = { ...mode, icon: 'fa-triangle-exclamation', text: NO_MANIFEST_NOTE, danger: true };
  }
  return mode;
}

export function orphanedDescription(count) {
  return count === 1
    ? 'Se encontró 1 registro anterior de Ky Arvendel cuya carpeta ya no contiene una instalación válida.'
    : `Se encontraron ${count} registros anteriores de Ky Arvendel cuyas carpetas ya no contienen instalaciones válidas.`;
}

// What the information grid shows for the installation being removed.
export function uninstallFacts(info) {
  const registrationOnly = info.registrationOnly === true;
  const path = info.targetPath ? String(info.targetPath) : 'No disponible';
  return {
    version: info.version ? String(info.version) : 'Sin registro',
    files: registrationOnly ? 'Archivos ya retirados' : `${asNumber(info.trackedFiles)} archivos`,
    path,
    size: registrationOnly ? '0 B' : formatBytes(info.estimatedSizeBytes),
  };
}

export function uninstallProgressView(payload) {
  const data = payload || {};
  const progress = clampPercent(data.progress);
  return {
    status: data.status ? String(data.status) : 'Desinstalando...',
    detail: data.detail ? String(data.detail) : '',
    bar: `${progress}%`,
    counter: `${asNumber(data.processed)} de ${asNumber(data.total)} archivos`,
    percent: `${Math.round(progress)}%`,
    eta: data.eta ? String(data.eta) : 'Calculando...',
  };
}

export function uninstallOutcome(result, registrationOnly) {
  const data = result || {};
  const preserved = asNumber(data.preservedFiles);
  const cleaned = asNumber(data.removedOrphanedRegistrations);
  const suffix = cleaned > 0 ? ` · Registros anteriores limpiados: ${cleaned}` : '';
  let resultText;
  if (registrationOnly) resultText = 'La instalación incompleta fue retirada correctamente de Aplicaciones instaladas.';
  else if (preserved > 0) resultText = 'Ky Arvendel fue retirado. Sus archivos personales y no registrados permanecen en la carpeta.';
  else resultText = 'Ky Arvendel fue retirado correctamente. Al finalizar se eliminará también su carpeta de instalación.';
  return {
    summary: registrationOnly
      ? `Registro obsoleto retirado${suffix}`
      : `Archivos eliminados: ${asNumber(data.removedFiles)} · Espacio liberado: ${formatBytes(data.removedBytes)} · Archivos conservados: ${preserved}${suffix}`,
    resultText,
  };
}
