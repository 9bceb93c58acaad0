// Re-renders a component whenever a module-level store calls the listeners
// of `listeners` (the session, the address bar).
import { useEffect, useState } from "preact/hooks";

export function useSubscribe(listeners: Set<() => void>): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    const fn = () => setTick((n) => n + 1);
    listeners.add(fn);
    return () => {
      listeners.delete(fn);
    };
  }, [listeners]);
}
