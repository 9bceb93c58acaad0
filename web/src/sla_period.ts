// The SLA page's period and durations, free of the browser so they are
// tested on their own.

// The period's query: a named period, or a custom range typed as local
// dates (the range starts at the first day's midnight and ends at the end
// of the last day, both in the viewer's zone).
export function slaPeriodQuery(period: string, from: string, to: string): string | null {
  if (period !== "custom") return `period=${encodeURIComponent(period)}`;
  const f = localDay(from);
  const t = localDay(to);
  if (f === null) return null;
  const q = new URLSearchParams({ from: String(f) });
  if (t !== null) q.set("to", String(t + 86400));
  return q.toString();
}

function localDay(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (m === null) return null;
  return Math.floor(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() / 1000);
}

export function duration(seconds: number | null): string {
  if (seconds === null) return "—";
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ${seconds % 60 > 0 ? `${seconds % 60} s` : ""}`.trim();
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h < 48) return `${h} h${m > 0 ? ` ${m} min` : ""}`;
  return `${Math.floor(h / 24)} d ${h % 24} h`;
}

