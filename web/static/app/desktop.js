// Inside the desktop window the native side offers a small bridge (window.nimbrelDesktop):
// the web view can neither save a download nor open the user's browser by itself.
export function desktopBridge() {
  const b = window.nimbrelDesktop;
  return b && typeof b.save_file === 'function' ? b : null;
}

// Links to other sites go to the user's browser (the window only opens the product website).
export function initDesktopLinks() {
  const bridge = desktopBridge();
  if (!bridge) return;
  document.addEventListener('click', (e) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || e.defaultPrevented) return;
    let url;
    try { url = new URL(a.href, location.href); } catch { return; }
    if (url.origin === location.origin || !/^https?:$/.test(url.protocol)) return;
    e.preventDefault();
    bridge.open_url(url.href);
  });
}
