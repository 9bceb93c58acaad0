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
  // Block i's last drawn height, else `rows` rows of `estimate` pixels.
  height(i: number, rows: number, estimate: number): number;
}

export function useBlocks(): Blocks {
  // The first two blocks are drawn before any observation, so the first
  // screen never waits for one.
  const [near, setNear] = useState<ReadonlySet<number>>(() => new Set([0, 1]));
  const heights = useRef(new Map<number, number>());
  const bodies = useRef(new Map<number, HTMLTableSectionElement>());
  const observer = useRef<IntersectionObserver | null>(null);
  useEffect(() => {
    const io = new IntersectionObserver(
      (entries) => {
        setNear((prev) => {
          const next = new Set(prev);
          for (const e of entries) {
            const i = Number((e.target as HTMLElement).dataset.block);
            if (e.isIntersecting) next.add(i);
            else next.delete(i);
          }
          return next.size === prev.size && [...next].every((i) => prev.has(i)) ? prev : next;
        });
      },
      { rootMargin: "150% 0px" },
    );
    observer.current = io;
    for (const el of bodies.current.values()) io.observe(el);
    return () => io.disconnect();
  }, []);
  // Remember each drawn block's height for when it is replaced.
  useLayoutEffect(() => {
    for (const [i, el] of bodies.current) if (near.has(i)) heights.current.set(i, el.offsetHeight);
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
          if (el === null) bodies.current.delete(i);
          else if (had !== el) {
            bodies.current.set(i, el);
            observer.current?.observe(el);
          }
        };
        refs.current.set(i, fn);
      }
      return fn;
    },
    height: (i, rows, estimate) => heights.current.get(i) ?? rows * estimate,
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
