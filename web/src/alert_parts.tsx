// What the overview and the alert pages share: the team's live feed as a
// hook, its "live" indicator and trouble notice, the alert rows (each
// re-rendered only when its own alert changed, so a feed update over a
// thousand alerts stays cheap), the activity sparkline and the
// acknowledge button.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { teamApi, seg } from "./api";
import { feedOf, stateWord, type AlertFeed, type AlertView, type FeedState } from "./feed";
import { canIn } from "./perms";
import { teamPath } from "./session";
import { DataTable, Link, Notice, StateWord, useAction, When } from "./ui";
import type { TeamContext } from "./pages/teams";

export function useFeed(tid: string): { feed: AlertFeed; state: FeedState } {
  const feed = feedOf(tid);
  const [state, setState] = useState(feed.snapshot());
  useEffect(() => {
    setState(feed.snapshot());
    return feed.subscribe(() => setState(feed.snapshot()));
  }, [feed]);
  return { feed, state };
}

// Unix seconds as the ISO text `When` shows.
export function unixISO(seconds: number): string | null {
  return seconds > 0 ? new Date(seconds * 1000).toISOString() : null;
}

// Seconds until a time (ms since the epoch), ticking once a second.
function useSecondsUntil(at: number | null): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (at === null) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [at]);
  return at === null ? 0 : Math.max(0, Math.ceil((at - now) / 1000));
}

export function LiveIndicator(p: { state: FeedState }) {
  const live = p.state.status === "live";
  const text = live ? "live" : p.state.status === "loading" ? "connecting" : p.state.status === "retrying" ? "reconnecting" : "paused";
  return (
    <span class={live ? "live" : "live off"} role="status" aria-live="polite" data-feed={p.state.status}>
      <span class="dot" aria-hidden="true" />
      {text}
    </span>
  );
}

// Why live updates are not flowing, and when they resume.
export function FeedTrouble(p: { feed: AlertFeed; state: FeedState }) {
  const wait = useSecondsUntil(p.state.retryAt);
  const err = p.state.error;
  if (err === null || p.state.status === "live") return null;
  if (p.state.status === "stopped") {
    return (
      <Notice kind="error">
        Live updates stopped: {err.message}{" "}
        <button type="button" class="link" onClick={() => p.feed.retryNow()}>
          Try again
        </button>
      </Notice>
    );
  }
  return (
    <Notice kind="info">
      {err.kind === "network" ? "The connection to the server was lost." : err.message} Reconnecting
      {wait > 0 ? ` in ${wait} s` : "…"}; nothing is missed meanwhile.{" "}
      <button type="button" class="link" onClick={() => p.feed.retryNow()}>
        Reconnect now
      </button>
    </Notice>
  );
}

// The 12 five-minute slots of the last hour, oldest first, as bars.
export function Sparkline(p: { counts: number[] | null | undefined; large?: boolean }) {
  const counts = p.counts ?? [];
  if (counts.length === 0) return <span class="muted">—</span>;
  const max = Math.max(1, ...counts);
  const w = p.large ? 10 : 5;
  const h = p.large ? 40 : 16;
  const total = counts.reduce((a, b) => a + b, 0);
  // One path for all bars: a thousand rows of twelve elements each would
  // weigh on every layout of the table.
  let d = "";
  counts.forEach((c, i) => {
    const bh = c === 0 ? 1 : Math.max(2, Math.round((c / max) * h));
    d += `M${i * (w + 1)} ${h - bh}h${w}v${bh}h${-w}z`;
  });
  return (
    <svg
      class="spark"
      width={counts.length * (w + 1)}
      height={h}
      viewBox={`0 0 ${counts.length * (w + 1)} ${h}`}
      role="img"
      aria-label={`${total} event${total === 1 ? "" : "s"} in the last hour, by five minutes: ${counts.join(", ")}`}
    >
      <path d={d} />
    </svg>
  );
}

export function AlertState(p: { alert: AlertView }) {
  return <StateWord state={stateWord(p.alert.state)} />;
}

export function AckButton(p: { team: TeamContext; alert: AlertView; feed: AlertFeed }) {
  const action = useAction(async () => {
    const view = await teamApi(p.team.tid).post<AlertView>(`/v1/alerts/${seg(p.alert.id)}/ack`);
    p.feed.apply(view);
  });
  if (p.alert.state !== "firing" || !canIn(p.team.roles, "POST /v1/alerts/{id}/ack", p.alert.project)) return null;
  return (
    <>
      <button type="button" class="small" disabled={action.busy} onClick={() => action.run()} aria-label={`Acknowledge ${p.alert.last_message || p.alert.rule}`}>
        {action.busy ? "Acknowledging…" : "Acknowledge"}
      </button>
      {action.error !== null && <span class="field-error">{action.error.message}</span>}
    </>
  );
}

interface RowProps {
  team: TeamContext;
  alert: AlertView;
  feed: AlertFeed;
}

// One alert's row. A class with its own update check: the feed replaces
// only the alerts that changed, so the other rows skip rendering.
class AlertRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    return next.alert !== this.props.alert || next.team !== this.props.team;
  }

  render() {
    const { team, alert, feed } = this.props;
    return (
      <tr data-alert={alert.id}>
        <td>
          <AlertState alert={alert} />
        </td>
        <td class="alert-text">
          <Link href={`${teamPath(team.tid, "alerts")}/${seg(alert.id)}`} class="wrap">
            {alert.last_message !== "" ? alert.last_message : alert.rule}
          </Link>
          <span class="subtle wrap">
            {" "}
            {alert.rule}
            {alert.count > 1 ? ` · ${alert.count} events` : ""}
          </span>
        </td>
        <td class="wrap">{alert.project}</td>
        <td>
          <Sparkline counts={alert.recent_counts} />
        </td>
        <td>
          <When at={unixISO(alert.last_seen)} />
        </td>
        <td class="row-actions">
          <AckButton team={team} alert={alert} feed={feed} />
        </td>
      </tr>
    );
  }
}

// Rows are drawn in blocks of this many; a block far from the viewport
// is replaced by one empty row of its last measured height, so a team with
// thousands of open alerts keeps a page of a few hundred rows, and a
// change to one alert never makes the browser lay out all the others.
const BLOCK = 20;
// Height of a block never drawn yet, per row, in pixels (one line of
// message and one of rule: what most rows are).
const ROW_ESTIMATE = 52;

function Spacer(p: { height: number }) {
  const ref = useRef<HTMLTableCellElement>(null);
  // Set through the style object: the content security policy forbids
  // style attributes in markup, not styles set by script.
  useLayoutEffect(() => {
    if (ref.current !== null) ref.current.style.height = `${p.height}px`;
  }, [p.height]);
  return (
    <tr class="spacer" aria-hidden="true">
      <td colSpan={6} ref={ref} />
    </tr>
  );
}

// The alert rows' table: fixed column widths (a changed row never makes
// the browser measure the other rows' columns again) and blocks drawn only
// near the viewport.
export function AlertTable(p: { team: TeamContext; alerts: AlertView[]; feed: AlertFeed }) {
  const blocks = Math.ceil(p.alerts.length / BLOCK);
  // The blocks near the viewport; the first two are drawn before any
  // observation so the first screen never waits for one.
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
    for (const [i, el] of bodies.current) {
      if (near.has(i)) heights.current.set(i, el.offsetHeight);
    }
  });

  // One stable ref callback per block, so a render neither unobserves nor
  // re-observes blocks that stay (each observe reports the block at once).
  const refs = useRef(new Map<number, (el: HTMLTableSectionElement | null) => void>());
  const bodyRef = (i: number) => {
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
  };

  const out = [];
  for (let i = 0; i < blocks; i++) {
    const rows = p.alerts.slice(i * BLOCK, (i + 1) * BLOCK);
    out.push(
      <tbody key={i} data-block={i} ref={bodyRef(i)}>
        {near.has(i) ? (
          rows.map((a) => <AlertRow key={a.id} team={p.team} alert={a} feed={p.feed} />)
        ) : (
          <Spacer height={heights.current.get(i) ?? rows.length * ROW_ESTIMATE} />
        )}
      </tbody>,
    );
  }
  return (
    <DataTable class="alerts-table" headers={["State", "Alert", "Project", "Last hour", "Last event"]} groups>
      {out}
    </DataTable>
  );
}

// Alerts most in need first: firing, then acknowledged, then resolved;
// within a state the most recently active first.
const stateOrder: Record<string, number> = { firing: 0, acked: 1, resolved: 2 };

export function byUrgency(a: AlertView, b: AlertView): number {
  return (stateOrder[a.state] ?? 3) - (stateOrder[b.state] ?? 3) || b.last_seen - a.last_seen || (a.id < b.id ? -1 : 1);
}
