// What the portal benchmarks share: the browser's long-task record and a
// scroll through a page as a person flicking through a list would.

// Starts recording long tasks (over 50 ms, the browser's own measure of
// jank) in the page; takeLongTasks answers and clears what was recorded.
export async function watchLongTasks(page) {
  // Playwright's own script is evaluated in the page the first time a wait
  // polls there, a long task of 30 to 50 ms in a fresh browser that is no
  // work of the portal's: it is done here, before the record starts.
  await page.waitForFunction(() => true);
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
  });
}

export function takeLongTasks(page) {
  return page.evaluate(() => window.__long.splice(0));
}

// Scrolls to the end of the page a screen at a time, a frame apart.
export function scrollToEnd(page) {
  return page.evaluate(
    () =>
      new Promise((res) => {
        const step = () => {
          const before = window.scrollY;
          window.scrollBy(0, window.innerHeight);
          if (window.scrollY === before) res();
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );
}
