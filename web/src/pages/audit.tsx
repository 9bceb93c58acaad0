// The audit log: who changed what, newest first, a page at a time by the
// API's cursor, filtered by action; on a phone each entry is a short block.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, seg } from "../api";
import { AUDIT_PAGE, type AuditEntry, readAudit } from "../audit_api";
import { useMemberNames } from "../member_names";
import { useFeed } from "../alert_parts";
import { auditDetailParts, entryWords } from "../audit_detail";
import { type AlertView } from "../alert_api";
import { alertText } from "../feed";
import { getIncident, INCIDENT_ROUTES, type IncidentDetailAnswer } from "../incident_api";
import { can } from "../perms";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { listStatusPages, STATUS_PAGE_ROUTES, type StatusPage } from "../status_page_api";
import { absoluteTime, DataTable, Empty, ErrorState, Link, Page, Select, When } from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./audit.css";

const noEntries: AuditEntry[] = [];

// What the details of a page of entries name, read from the routes that
// name them: the status pages with their components, and each incident a
// detail refers to with its entries. Each is read once while the page is
// open; what the caller may not read, or what no longer exists, stays
// unnamed.
interface Named {
  // Null until read (or when the caller may not read status pages).
  pages: ReadonlyMap<string, StatusPage> | null;
  // A component's page, by component ID.
  componentPage: ReadonlyMap<string, StatusPage>;
  incidents: ReadonlyMap<number, IncidentDetailAnswer | null>;
}

function useNamed(team: TeamContext, entries: readonly AuditEntry[]): Named {
  const [pages, setPages] = useState<StatusPage[] | null>(null);
  const [incidents, setIncidents] = useState<ReadonlyMap<number, IncidentDetailAnswer | null>>(new Map());
  const asked = useRef(new Set<number>());
  const pagesAsked = useRef(false);
  const mayReadPages = can(team.roles, STATUS_PAGE_ROUTES.list);
  const mayReadIncidents = can(team.roles, INCIDENT_ROUTES.list);
  // Answers may land after the entries moved on (more loaded, another
  // filter): they are kept, as each is asked only once.
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  useEffect(() => {
    if (mayReadPages && !pagesAsked.current && entries.some((e) => e.action.startsWith("status_"))) {
      pagesAsked.current = true;
      listStatusPages(team.tid).then(
        (list) => mounted.current && setPages(list),
        () => {},
      );
    }
    if (!mayReadIncidents) return;
    for (const e of entries) {
      const m = /^INC-([0-9]{1,9})(?:[/ ]|$)/.exec(e.detail ?? "");
      if (!e.action.startsWith("incident.") || m === null || asked.current.has(Number(m[1]))) continue;
      const n = Number(m[1]);
      asked.current.add(n);
      getIncident(team.tid, n).then(
        (a) => mounted.current && setIncidents((old) => new Map(old).set(n, a)),
        () => mounted.current && setIncidents((old) => new Map(old).set(n, null)),
      );
    }
  }, [team.tid, entries, mayReadPages, mayReadIncidents]);
  return useMemo(() => {
    const byId = pages === null ? null : new Map(pages.map((pg) => [pg.id, pg]));
    const componentPage = new Map((pages ?? []).flatMap((pg) => pg.components.map((c) => [c.id, pg] as const)));
    return { pages: byId, componentPage, incidents };
  }, [pages, incidents]);
}

// An entry's detail with member IDs as names and the alerts, status pages
// and incidents it names as links.
function Detail(p: { tid: string; action: string; detail: string; names: ReadonlyMap<string, string>; alerts: ReadonlyMap<string, AlertView>; named: Named }) {
  const pagePath = (pg: StatusPage) => `${teamPath(p.tid, "status-pages")}/${seg(pg.id)}`;
  return (
    <>
      {auditDetailParts(p.action, p.detail, (id) => p.names.has(id)).map((part, i) => {
        switch (part.kind) {
          case "text":
            return <span key={i}>{part.text}</span>;
          case "account":
            return (
              <span key={i} class="who" title={part.id}>
                {p.names.get(part.id)}
              </span>
            );
          case "alert": {
            const a = p.alerts.get(part.id);
            return (
              <Link key={i} href={teamPath(p.tid, `alerts/${seg(part.id)}`)}>
                {a !== undefined ? `alert “${alertText(a)}”` : `alert ${part.id.slice(0, 8)}`}
              </Link>
            );
          }
          case "status_page": {
            const pg = p.named.pages?.get(part.id);
            return pg !== undefined ? (
              <Link key={i} href={pagePath(pg)}>
                status page “{pg.title}”
              </Link>
            ) : (
              <span key={i} title={part.id}>
                {p.named.pages === null ? "a status page" : "a status page since deleted"}
              </span>
            );
          }
          case "component": {
            const pg = p.named.pages?.get(part.page);
            const c = pg?.components.find((x) => x.id === part.id);
            if (pg === undefined) {
              return (
                <span key={i} title={`${part.page}/${part.id}`}>
                  {p.named.pages === null ? "a status page component" : "a component of a status page since deleted"}
                </span>
              );
            }
            return (
              <Link key={i} href={pagePath(pg)}>
                {c !== undefined ? `component “${c.name}” of “${pg.title}”` : `a component, since deleted, of “${pg.title}”`}
              </Link>
            );
          }
          case "phase": {
            const pg = p.named.componentPage.get(part.component);
            const c = pg?.components.find((x) => x.id === part.component);
            return pg !== undefined && c !== undefined ? (
              <Link key={i} href={pagePath(pg)}>
                a phase of component “{c.name}” of “{pg.title}”
              </Link>
            ) : (
              <span key={i} title={`${part.component}/${part.id}`}>
                {p.named.pages === null ? "a status page phase" : "a phase of a component since deleted"}
              </span>
            );
          }
          case "incident": {
            const inc = p.named.incidents.get(part.number);
            return (
              <Link key={i} href={teamPath(p.tid, `incidents/${part.number}`)}>
                INC-{part.number}
                {inc !== undefined && inc !== null && ` ${inc.incident.title}`}
              </Link>
            );
          }
          case "entry": {
            const inc = p.named.incidents.get(part.number);
            const e = inc?.entries.find((x) => x.id === part.id);
            return (
              <span key={i} title={part.id}>
                {e !== undefined ? `: ${e.visibility} entry “${entryWords(e.title, e.content_md)}”` : inc === undefined ? ": an entry" : ": an entry since deleted"}
              </span>
            );
          }
        }
      })}
    </>
  );
}

export function AuditPage(p: { team: TeamContext }) {
  const { path, query } = useLocation();
  const action = query.get("action") ?? "";
  const [list, setList] = useState<{ entries: AuditEntry[]; actions: string[]; done: boolean } | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setList(null);
    setError(null);
    readAudit(p.team.tid, action, "").then(
      (a) => live && setList({ entries: a.entries, actions: a.actions, done: a.entries.length < AUDIT_PAGE }),
      (e: ApiError) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [p.team.tid, action, tick]);
  const more = async () => {
    if (list === null || list.done || busy) return;
    setBusy(true);
    try {
      const last = list.entries[list.entries.length - 1]?.id ?? "";
      const a = await readAudit(p.team.tid, action, last);
      setList({ entries: [...list.entries, ...a.entries], actions: a.actions, done: a.entries.length < AUDIT_PAGE });
    } catch (e) {
      setError(e as ApiError);
    } finally {
      setBusy(false);
    }
  };
  const names = useMemberNames(p.team);
  // Alerts named by ack and resolve entries read as their messages.
  const { state: feed } = useFeed(p.team.tid);
  const named = useNamed(p.team, list?.entries ?? noEntries);
  const actions = list?.actions ?? [];
  return (
    <Page title="Audit log" lead="Every change a member made in this team, newest first.">
      <div class="toolbar" role="search" aria-label="Filter the audit log">
        <Select
          label="Action"
          name="action"
          value={action}
          onValue={(v) => navigate(v === "" ? path : `${path}?action=${encodeURIComponent(v)}`, true)}
          options={[{ value: "", label: "Every action" }, ...(actions.includes(action) || action === "" ? actions : [action, ...actions]).map((a) => ({ value: a, label: a }))]}
        />
      </div>
      {error !== null && <ErrorState error={error} retry={() => setTick((n) => n + 1)} />}
      {list === null ? (
        error === null && (
          <p class="loading" role="status">
            Loading the audit log…
          </p>
        )
      ) : list.entries.length === 0 ? (
        <Empty>{action !== "" ? "No entry of this action." : "Nothing has been changed in this team yet."}</Empty>
      ) : (
        <DataTable headers={["When", "Who", "Action", "Detail"]} class="audit-table">
          {list.entries.map((e) => (
            <tr key={e.id} data-action={e.action}>
              <td class="audit-when">
                <When at={unixISO(e.created_at)} />
                <span class="subtle">{absoluteTime(new Date(e.created_at * 1000))}</span>
              </td>
              <td class="audit-who wrap">{names.get(e.actor) ?? e.actor}</td>
              <td class="audit-action">
                <code>{e.action}</code>
              </td>
              <td class="audit-detail wrap">
                <Detail tid={p.team.tid} action={e.action} detail={e.detail ?? ""} names={names} alerts={feed.alerts} named={named} />
              </td>
              <td />
            </tr>
          ))}
        </DataTable>
      )}
      {list !== null && !list.done && (
        <div class="actions">
          <button type="button" disabled={busy} onClick={() => void more()}>
            {busy ? "Loading…" : "Load more"}
          </button>
        </div>
      )}
    </Page>
  );
}
