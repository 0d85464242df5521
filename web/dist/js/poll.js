// Repeats a refresh while the page is open: every `ms` while the tab is
// visible, paused while hidden, and at once when the tab becomes visible again.
export function every(ctx, ms, refresh) {
  let timer = null;
  let stopped = false;
  let running = false;

  async function tick() {
    if (stopped || running) return;
    if (document.visibilityState !== 'visible') return;
    running = true;
    try {
      await refresh();
    } finally {
      running = false;
      if (!stopped) timer = setTimeout(tick, ms);
    }
  }
  function onVisibility() {
    if (document.visibilityState === 'visible') {
      clearTimeout(timer);
      tick();
    }
  }
  document.addEventListener('visibilitychange', onVisibility);
  timer = setTimeout(tick, ms);
  ctx.onLeave(() => {
    stopped = true;
    clearTimeout(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  });
  return { now: () => { clearTimeout(timer); return tick(); } };
}
