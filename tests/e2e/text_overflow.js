// The text of the screen that does not fit, for the page tests and the
// window check alike: a line that runs out of its own box or is cut by a box
// around it (other than a scrolling one, or one that ends in an ellipsis by
// design), lines of two elements drawn over each other, and a page that
// scrolls. Run in the page, so it closes over nothing.
function kyTextOverflow() {
  const blockOf = (element) => {
    let e = element;
    while (e.parentElement && ['inline', 'contents'].includes(getComputedStyle(e).display)) e = e.parentElement;
    return e;
  };
  const problems = [];
  const lines = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const owner = node.parentElement;
    if (!node.textContent.trim() || !owner.checkVisibility({ visibilityProperty: true, checkVisibilityCSS: true })) continue;
    if (owner.closest('[inert]')) continue; // behind an open dialog's overlay
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    const label = `"${node.textContent.trim().slice(0, 40)}"`;
    const block = blockOf(owner);
    const own = block.getBoundingClientRect();
    const clippers = [];
    // Inside a box that scrolls, a line out of sight is reached by
    // scrolling: the boxes around that one do not cut it.
    for (let e = owner; e && e !== document.body; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.textOverflow === 'ellipsis') { clippers.length = 0; clippers.push(null); break; }
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') clippers.push([e, style]);
      if (['auto', 'scroll'].includes(style.overflowY)) break;
    }
    if (clippers[0] === null) continue;
    for (const r of rects) {
      if (r.left < own.left - 1 || r.right > own.right + 1) problems.push(`${label} runs out of its box sideways`);
      for (const [clipper, style] of clippers) {
        const box = clipper.getBoundingClientRect();
        const scrolls = ['auto', 'scroll'].includes(style.overflowY);
        if (r.left < box.left - 1 || r.right > box.right + 1
          || (!scrolls && (r.top < box.top - 1 || r.bottom > box.bottom + 1))) {
          problems.push(`${label} is cut by .${[...clipper.classList].join('.') || clipper.tagName}`);
        }
      }
      if (!clippers.some(([, style]) => ['auto', 'scroll'].includes(style.overflowY))) lines.push([block, label, r]);
    }
  }
  for (let i = 0; i < lines.length; i++) {
    for (let j = i + 1; j < lines.length; j++) {
      const [a, la, ra] = lines[i];
      const [b, lb, rb] = lines[j];
      if (a === b || a.contains(b) || b.contains(a)) continue;
      const across = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
      const down = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
      if (across > 1 && down > 1) problems.push(`${la} and ${lb} overlap`);
    }
  }
  const root = document.scrollingElement;
  if (root.scrollWidth > innerWidth || root.scrollHeight > innerHeight) problems.push('the page scrolls');
  return [...new Set(problems)];
}

// The window check puts this file in front of its driving scripts, where
// there is no module system.
if (typeof module === 'object') module.exports = { kyTextOverflow };
