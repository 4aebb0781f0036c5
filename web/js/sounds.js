// The page's sounds, created at load in both modes so that the first play is
// not delayed. A play the webview refuses is ignored: a missing sound never
// blocks the flow.

function makeSound(file, volume) {
  try {
    const audio = new Audio(file);
    audio.preload = 'auto';
    if (volume !== undefined) audio.volume = volume;
    return audio;
  } catch (error) {
    console.warn('Sonido no disponible:', file, error);
    return null;
  }
}

export const sounds = {
  click: makeSound('sounds/button_hover.wav'),
  intro: makeSound('sounds/intro.mp3', 0.3),
  info: makeSound('sounds/alert_ok.wav'),
  error: makeSound('sounds/alert_error.wav'),
  success: makeSound('sounds/button_click.wav'),
};
if (sounds.intro) sounds.intro.loop = false;

export function playSound(audio) {
  if (!audio) return;
  try {
    audio.currentTime = 0;
    const played = audio.play();
    if (played && typeof played.catch === 'function') played.catch(() => {});
  } catch {
    // refused by the webview
  }
}

let introStarted = false;

// Once per page, never after an installation has started. Marked before the
// play so that a second call cannot start it twice; a refusal (no user
// gesture yet) clears the mark so that the first click tries again.
export function tryStartIntro(installationStarted) {
  const audio = sounds.intro;
  if (!audio || introStarted || installationStarted || !audio.paused) return;
  introStarted = true;
  let played;
  try {
    played = audio.play();
  } catch {
    introStarted = false;
    return;
  }
  if (played && typeof played.catch === 'function') played.catch(() => { introStarted = false; });
}
