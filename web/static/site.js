// Links to files that a deployment may not carry (installer, presentation PDF) show
// only when the file is there, so a visitor never lands on an error page.
for (const link of document.querySelectorAll('a[data-optional]')) {
  const href = link.getAttribute('href');
  fetch(href, { method: 'HEAD' })
    .then((resp) => {
      if (!resp.ok) return;
      link.hidden = false;
      for (const note of document.querySelectorAll('[data-optional-fallback]')) {
        if (note.dataset.optionalFallback === href) note.hidden = true;
      }
    })
    .catch(() => { /* unreachable: the link stays hidden */ });
}
