// What the overview and the alert pages share: the team's live feed as a
// hook, its "live" indicator and trouble notice, what holds back the
// notifications of the alerts' rules, the alert rows (each re-rendered only
// when its own alert or hold changed, so a feed update over a thousand
// alerts stays cheap; their times tick on their own), the activity
// sparkline and the acknowledge button.
import { Component } from "preact";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { seg } from "./api";
import { BlockSpacer, useBlocks } from "./blocks";
import { ackAlert, ALERT_ROUTES, type AlertView } from "./alert_api";
import { alertText, feedOf, stateWord, type AlertFeed, type FeedState } from "./feed";
import { holdOf, holdWord, sameHold, type Hold, type ProjectHolds } from "./holds";
import { listWindows, MAINTENANCE_ROUTES } from "./maintenance_api";
import { canIn } from "./perms";
import { listMutes, listRules, RULE_ROUTES } from "./rule_api";
import { teamPath } from "./session";
import { absoluteTime, DataTable, Link, Notice, onMinute, StateWord, useAction, When } from "./ui";
import { unixISO } from "./unix_time";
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

export function holdKey(project: string, rule: string): string {
  return `${project}\n${rule}`;
}


// Reads what may hold a project's notifications; a part the caller may not
// read, or that fails, is left out (and so cannot claim a hold).
async function readHolds(team: TeamContext, project: string): Promise<ProjectHolds> {
  const part = async <T,>(route: string, read: (tid: string, project: string) => Promise<T[] | undefined>): Promise<T[]> => {
    if (!canIn(team.roles, route, project)) return [];
    try {
      return (await read(team.tid, project)) ?? [];
    } catch {
      return [];
    }
  };
  const [mutes, windows, rules] = await Promise.all([
    part(RULE_ROUTES.mutes, listMutes),
    part(MAINTENANCE_ROUTES.list, listWindows),
    part(RULE_ROUTES.list, listRules),
  ]);
  return { mutes, windows, rules };
}

// What holds the notifications of each open alert's rule, keyed by
// `holdKey`: the projects' mutes, windows and rules are read for the
// projects that have open alerts, and again every minute (a mute set in
// another tab, a window starting or ending). An entry stays the same object
// while it reads the same, so rows compare it by identity.
export function useHolds(team: TeamContext, alerts: readonly AlertView[]): ReadonlyMap<string, Hold> {
  const projects = useMemo(
    () => [...new Set(alerts.filter((a) => a.state !== "resolved").map((a) => a.project))].sort().join("\n"),
    [alerts],
  );
  const [minute, setMinute] = useState(0);
  useEffect(() => onMinute(() => setMinute((n) => n + 1)), []);
  const [read, setRead] = useState<ReadonlyMap<string, ProjectHolds>>(new Map());
  useEffect(() => {
    if (projects === "") return;
    let live = true;
    const names = projects.split("\n");
    void Promise.all(names.map((n) => readHolds(team, n))).then((all) => {
      if (live) setRead(new Map(names.map((n, i) => [n, all[i]])));
    });
    return () => {
      live = false;
    };
  }, [team.tid, team.roles, projects, minute]);
  const last = useRef<ReadonlyMap<string, Hold>>(new Map());
  return useMemo(() => {
    const now = Math.floor(Date.now() / 1000);
    const next = new Map<string, Hold>();
    for (const a of alerts) {
      const p = read.get(a.project);
      const key = holdKey(a.project, a.rule);
      if (p === undefined || a.state === "resolved" || next.has(key)) continue;
      const h = holdOf(p, a.rule, now);
      if (h === null) continue;
      const had = last.current.get(key) ?? null;
      next.set(key, had !== null && sameHold(had, h) ? had : h);
    }
    last.current = next;
    return next;
  }, [alerts, read, minute]);
}

// "until Tue 12:00", the end of a hold in the viewer's zone.
export function holdUntil(h: Hold): string {
  return absoluteTime(new Date(h.until * 1000));
}

// A row's mark of a held rule: the word, and until when on hover.
export function HoldMark(p: { hold: Hold | undefined }) {
  if (p.hold === undefined) return null;
  const why = p.hold.kind === "mute" ? "The rule is muted" : `Maintenance window “${p.hold.window}” holds the rule`;
  return (
    <span class="badge hold" title={`${why} until ${holdUntil(p.hold)}: nothing is sent meanwhile.`}>
      {holdWord(p.hold)}
    </span>
  );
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

// Acknowledges a firing alert; `onAcked` hears of it as the answer comes,
// just before the feed takes the new state, so the page can move the focus
// that the vanishing button had once it draws that state.
export function AckButton(p: { team: TeamContext; alert: AlertView; feed: AlertFeed; onAcked?: (id: string) => void }) {
  const action = useAction(async () => {
    const view = await ackAlert(p.team.tid, p.alert.id);
    p.onAcked?.(p.alert.id);
    p.feed.apply(view);
  });
  if (p.alert.state !== "firing" || !canIn(p.team.roles, ALERT_ROUTES.ack, p.alert.project)) return null;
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
  hold: Hold | undefined;
  onAcked: (id: string) => void;
}

// One alert's row. A class with its own update check: the feed replaces
// only the alerts that changed, so the other rows skip rendering. On a
// phone the row is a block of its own, its action beside its state.
class AlertRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    return next.alert !== this.props.alert || next.team !== this.props.team || next.hold !== this.props.hold;
  }

  render() {
    const { team, alert, feed, hold, onAcked } = this.props;
    return (
      <tr data-alert={alert.id}>
        <td class="alert-state">
          {/* Where the focus goes when the row's Acknowledge button goes. */}
          <span class="row-state" tabIndex={-1}>
            <AlertState alert={alert} />
          </span>{" "}
          <HoldMark hold={hold} />
        </td>
        <td class="alert-text">
          <Link href={`${teamPath(team.tid, "alerts")}/${seg(alert.id)}`}>{alertText(alert)}</Link>
          <span class="subtle">
            {" "}
            {alert.rule}
            {alert.count > 1 ? ` · ${alert.count} events` : ""} · level {alert.level}
          </span>
        </td>
        <td class="alert-project">{alert.project}</td>
        <td class="alert-spark">
          <Sparkline counts={alert.recent_counts} />
        </td>
        <td class="alert-when">
          <When at={unixISO(alert.last_seen)} />
          <span class="subtle">
            opened <When at={unixISO(alert.first_seen)} />
          </span>
        </td>
        <td class="row-actions">
          <AckButton team={team} alert={alert} feed={feed} onAcked={onAcked} />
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

// The alert rows' table: fixed column widths (a changed row never makes
// the browser measure the other rows' columns again) and blocks drawn only
// near the viewport.
export function AlertTable(p: { team: TeamContext; alerts: AlertView[]; feed: AlertFeed; holds: ReadonlyMap<string, Hold> }) {
  const count = Math.ceil(p.alerts.length / BLOCK);
  const table = useRef<HTMLDivElement>(null);
  // The alert just acknowledged here and the place its row had, until the
  // render that shows the change moves the focus.
  const acked = useRef<{ id: string; index: number } | null>(null);
  const alerts = useRef(p.alerts);
  alerts.current = p.alerts;
  const onAcked = useCallback((id: string) => {
    acked.current = { id, index: alerts.current.findIndex((a) => a.id === id) };
  }, []);
  useLayoutEffect(() => {
    const want = acked.current;
    const root = table.current;
    if (want === null || root === null) return;
    const row = root.querySelector<HTMLElement>(`tr[data-alert="${CSS.escape(want.id)}"]`);
    if (row !== null) {
      const a = p.alerts.find((x) => x.id === want.id);
      if (a !== undefined && a.state === "firing") return;
      acked.current = null;
      row.querySelector<HTMLElement>(".row-state")?.focus();
      return;
    }
    // The row left the list (a filter on firing alerts): the focus goes to
    // the row that took its place, else the one before it.
    acked.current = null;
    const rows = root.querySelectorAll<HTMLElement>("tr[data-alert]");
    const next = rows[Math.min(want.index, rows.length - 1)];
    (next?.querySelector<HTMLElement>(".row-actions button") ?? next?.querySelector<HTMLElement>(".alert-text a"))?.focus();
  });
  const blocks = useBlocks();

  const out = [];
  for (let i = 0; i < count; i++) {
    const rows = p.alerts.slice(i * BLOCK, (i + 1) * BLOCK);
    out.push(
      <tbody key={i} data-block={i} ref={blocks.bodyRef(i)}>
        {blocks.near(i) ? (
          rows.map((a) => (
            <AlertRow key={a.id} team={p.team} alert={a} feed={p.feed} hold={p.holds.get(holdKey(a.project, a.rule))} onAcked={onAcked} />
          ))
        ) : (
          <BlockSpacer height={blocks.height(i, rows.length, ROW_ESTIMATE)} columns={6} />
        )}
      </tbody>,
    );
  }
  return (
    <div class="alerts" ref={table}>
      <DataTable class="alerts-table" headers={["State", "Alert", "Project", "Last hour", "Last event"]} groups>
        {out}
      </DataTable>
    </div>
  );
}

// Alerts most in need first: firing, then acknowledged, then resolved;
// within a state the most recently active first.
const stateOrder: Record<string, number> = { firing: 0, acked: 1, resolved: 2 };

export function byUrgency(a: AlertView, b: AlertView): number {
  return (stateOrder[a.state] ?? 3) - (stateOrder[b.state] ?? 3) || b.last_seen - a.last_seen || (a.id < b.id ? -1 : 1);
}
