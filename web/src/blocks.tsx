// Long tables drawn in blocks: a block far from the viewport is one empty
// row of its last measured height, so thousands of loaded rows keep a page
// of a few hundred, and a change to one row or a page of new ones never
// makes the browser lay out all the others.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

export interface Blocks {
  // Whether block i is near the viewport (and so drawn).
  near(i: number): boolean;
  // The ref of block i's <tbody data-block={i}>.
  bodyRef(i: number): (el: HTMLTableSectionElement | null) => void;
  // Block i's last drawn height, else `rows` rows of the last measured row
  // height (of `estimate` pixels before any).
  height(i: number, rows: number, estimate: number): number;
}

export function useBlocks(): Blocks {
  // Only the first block is drawn before any observation: it fills the
  // first screen, and the observer brings in the next ones.
  const [near, setNear] = useState<ReadonlySet<number>>(() => new Set([0]));
  const drawn = useRef(near);
  drawn.current = near;
  // The blocks the observer last reported near, each with its distance in
  // pixels from the viewport then (0 when on screen).
  const wanted = useRef(new Map<number, number>([[0, 0]]));
  const heights = useRef(new Map<number, number>());
  // The height of a drawn row as last measured: blocks never drawn are
  // sized by it, so the page scarcely moves when they are drawn.
  const perRow = useRef<number | null>(null);
  const bodies = useRef(new Map<number, HTMLTableSectionElement>());
  const observer = useRef<IntersectionObserver | null>(null);
  const pending = useRef(0);
  const unmounted = useRef(false);
  // Drops the blocks no longer near and draws those on screen (a block is
  // taller than a screen, so at most two) or else the closest one: a page of
  // new lines, or the blocks around the viewport, then cost a few frames of
  // one block each rather than one long task that draws and lays out them
  // all at once.
  const step = () =>
    setNear((prev) => {
      const next = new Set([...prev].filter((i) => wanted.current.has(i)));
      let pick = -1;
      let onScreen = false;
      for (const [i, d] of wanted.current) {
        if (next.has(i)) continue;
        if (d === 0) {
          next.add(i);
          onScreen = true;
        } else if (pick < 0 || d < (wanted.current.get(pick) ?? 0)) pick = i;
      }
      if (!onScreen && pick >= 0) next.add(pick);
      return next.size === prev.size && [...next].every((i) => prev.has(i)) ? prev : next;
    });
  useEffect(() => {
    const io = new IntersectionObserver(
      (entries) => {
        const screen = window.innerHeight;
        for (const e of entries) {
          const i = Number((e.target as HTMLElement).dataset.block);
          // A drawn block's height comes with its entry, measured in the
          // frame's own layout: reading offsetHeight after each render
          // would force a layout of the whole table inside the render's task.
          // The frame may have been laid out before the block's rows went
          // in: then its one row is still the spacer, which says nothing.
          const rows = (e.target as HTMLTableSectionElement).rows;
          if (drawn.current.has(i) && rows.length > 0 && !rows[0].classList.contains("spacer")) {
            heights.current.set(i, e.boundingClientRect.height);
            perRow.current = e.boundingClientRect.height / rows.length;
          }
          const r = e.boundingClientRect;
          if (e.isIntersecting) wanted.current.set(i, r.bottom < 0 ? -r.bottom : Math.max(0, r.top - screen));
          else wanted.current.delete(i);
        }
        step();
      },
      { rootMargin: "150% 0px" },
    );
    observer.current = io;
    for (const el of bodies.current.values()) io.observe(el);
    return () => {
      io.disconnect();
      unmounted.current = true;
    };
  }, []);
  // While near blocks wait, the next one is drawn in a task of its own
  // after the coming frame, so each frame lays out at most one new block.
  useEffect(() => {
    if (pending.current !== 0 || ![...wanted.current.keys()].some((i) => !near.has(i))) return;
    pending.current = requestAnimationFrame(() =>
      setTimeout(() => {
        pending.current = 0;
        if (!unmounted.current) step();
      }),
    );
  });
  // One stable ref callback per block, so a render neither unobserves nor
  // re-observes the blocks that stay (each observe reports the block at once).
  const refs = useRef(new Map<number, (el: HTMLTableSectionElement | null) => void>());
  return {
    near: (i) => near.has(i),
    bodyRef: (i) => {
      let fn = refs.current.get(i);
      if (fn === undefined) {
        fn = (el) => {
          const had = bodies.current.get(i);
          if (had !== undefined && had !== el) observer.current?.unobserve(had);
          if (el === null) {
            bodies.current.delete(i);
            wanted.current.delete(i);
          } else if (had !== el) {
            bodies.current.set(i, el);
            observer.current?.observe(el);
          }
        };
        refs.current.set(i, fn);
      }
      return fn;
    },
    height: (i, rows, estimate) => heights.current.get(i) ?? rows * (perRow.current ?? estimate),
  };
}

// The one empty row standing for a block not drawn.
export function BlockSpacer(p: { height: number; columns: number }) {
  const ref = useRef<HTMLTableCellElement>(null);
  // Set through the style object: the content security policy forbids
  // style attributes in markup, not styles set by script.
  useLayoutEffect(() => {
    if (ref.current !== null) ref.current.style.height = `${p.height}px`;
  }, [p.height]);
  return (
    <tr class="spacer" aria-hidden="true">
      <td colSpan={p.columns} ref={ref} />
    </tr>
  );
}
