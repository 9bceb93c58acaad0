// How a check's history reads: the state of one bar of the chart (a bucket
// or a group of buckets) and the words of its figures.
//
//   barState({ runs: 4, down: 0, errors: 0, degraded: 0, maintenance: 4 })  // "maintenance"

export interface RunCounts {
  runs: number;
  down: number;
  errors: number;
  degraded: number;
  maintenance: number;
}

export function emptyCounts(): RunCounts {
  return { runs: 0, down: 0, errors: 0, degraded: 0, maintenance: 0 };
}

export function addCounts(into: RunCounts, b: RunCounts): void {
  into.runs += b.runs;
  into.down += b.down;
  into.errors += b.errors;
  into.degraded += b.degraded;
  into.maintenance += b.maintenance;
}

// The bar's state: "none" without runs, else the worst of its runs. A run
// inside a maintenance window is counted only as maintenance (whatever it
// found), so a bar with maintenance runs and no down or degraded one is a
// maintenance bar, never a green one.
export function barState(c: RunCounts): string {
  if (c.runs === 0) return "none";
  if (c.down + c.errors > 0) return "down";
  if (c.degraded > 0) return "degraded";
  if (c.maintenance > 0) return "maintenance";
  return "up";
}

// The bar's figures as words ("4 runs, 0 down, 4 in maintenance").
export function barWords(c: RunCounts): string {
  let text = `${c.runs} runs, ${c.down + c.errors} down`;
  if (c.degraded > 0) text += `, ${c.degraded} degraded`;
  if (c.maintenance > 0) text += `, ${c.maintenance} in maintenance`;
  return text;
}
