// The audit log: who changed what, newest first, a page at a time by the
// API's cursor, filtered by action; on a phone each entry is a short block.
import { useEffect, useState } from "preact/hooks";
import { ApiError, seg } from "../api";
import { AUDIT_PAGE, type AuditEntry, readAudit } from "../audit_api";
import { useMemberNames } from "../member_names";
import { useFeed } from "../alert_parts";
import { auditDetailParts } from "../audit_detail";
import { type AlertView } from "../alert_api";
import { alertText } from "../feed";
import { navigate, useLocation } from "../router";
import { teamPath } from "../session";
import { absoluteTime, DataTable, Empty, ErrorState, Link, Page, Select, When } from "../ui";
import type { TeamContext } from "./teams";
import "./audit.css";



// An entry's detail with member IDs as names and alert IDs as links.
function Detail(p: { tid: string; action: string; detail: string; names: ReadonlyMap<string, string>; alerts: ReadonlyMap<string, AlertView> }) {
  return (
    <>
      {auditDetailParts(p.action, p.detail, (id) => p.names.has(id)).map((part, i) => {
        if (part.kind === "text") return <span key={i}>{part.text}</span>;
        if (part.kind === "account") {
          return (
            <span key={i} class="who" title={part.id}>
              {p.names.get(part.id)}
            </span>
          );
        }
        const a = p.alerts.get(part.id);
        return (
          <Link key={i} href={teamPath(p.tid, `alerts/${seg(part.id)}`)}>
            {a !== undefined ? `alert “${alertText(a)}”` : `alert ${part.id.slice(0, 8)}`}
          </Link>
        );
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
                <When at={new Date(e.created_at * 1000).toISOString()} />
                <span class="subtle">{absoluteTime(new Date(e.created_at * 1000))}</span>
              </td>
              <td class="audit-who wrap">{names.get(e.actor) ?? e.actor}</td>
              <td class="audit-action">
                <code>{e.action}</code>
              </td>
              <td class="audit-detail wrap">
                <Detail tid={p.team.tid} action={e.action} detail={e.detail ?? ""} names={names} alerts={feed.alerts} />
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
