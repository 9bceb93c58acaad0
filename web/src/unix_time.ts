// Times the daemon answers as Unix numbers, made readable: the ISO text a
// <time> element and <When> take, and the instant a log run's number names.
// Free of the browser, so tested on their own.
//
//   unixISO(1772443800)          // "2026-03-02T09:30:00.000Z"
//   unixISO(0)                   // null: never set, shown as a dash
//   runInstant("1772443800123")  // the same instant, from milliseconds

// The ISO text of Unix seconds; null for an absent or unset (zero) time.
export function unixISO(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || seconds <= 0) return null;
  return new Date(seconds * 1000).toISOString();
}

// Agents commonly name a run by the time it started, as Unix seconds,
// milliseconds, microseconds or nanoseconds (`date +%s%N`). The number of
// digits tells which; a value that is not such a number names no instant.
const runDigits = new Set([10, 13, 16, 19]);

export function runInstant(run: string): Date | null {
  if (!/^[1-9][0-9]*$/.test(run) || !runDigits.has(run.length)) return null;
  // The leading ten digits are the seconds whatever the unit; the next
  // three the milliseconds a Date holds.
  return new Date(Number(run.slice(0, 10)) * 1000 + Number(run.slice(10, 13).padEnd(3, "0")));
}
