// SLA: uptime and outages of every check and status-page component, and
// alert response times per project, for a period or a custom range, as
// tables with a small chart, and each as the daemon's CSV file.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { readSlaReport, type SlaAnswers, slaReportCsv, type SlaReport } from "../sla_api";
import { navigate, useLocation } from "../router";
import { duration, slaPeriodQuery } from "../sla_period";
import { DataTable, Field, Loaded, Notice, Page, saveBlob, Section, Select, useAction, useLoad } from "../ui";
import type { TeamContext } from "./teams";
import "./sla.css";

function percent(p: number | null): string {
  return p === null ? "no data" : `${p.toFixed(3).replace(/\.?0+$/, "")}%`;
}

// A bar for an uptime: the scale starts at 90% so the differences that
// matter show; anything lower fills nothing.
function UptimeBar(p: { value: number | null }) {
  if (p.value === null) return null;
  const width = Math.max(0, Math.min(100, (p.value - 90) * 10));
  return (
    <span class="sla-bar" aria-hidden="true">
      <span class={p.value >= 99.9 ? "fill good" : p.value >= 99 ? "fill fair" : "fill poor"} style={{ width: `${width}%` }} />
    </span>
  );
}

// Downloads the daemon's CSV as it sent it: the request carries the team
// header, so a plain link cannot ask for it.
async function downloadCSV(tid: string, report: SlaReport, query: string, name: string): Promise<void> {
  saveBlob(await slaReportCsv(tid, report, query), name);
}

function CsvButton(p: { tid: string; report: SlaReport; query: string; name: string }) {
  const action = useAction(() => downloadCSV(p.tid, p.report, p.query, p.name));
  return (
    <span class="csv">
      <button type="button" class="small" disabled={action.busy} onClick={() => void action.run()}>
        {action.busy ? "Preparing…" : "Download CSV"}
      </button>
      {action.error !== null && <span class="field-error">{action.error.message}</span>}
    </span>
  );
}

function Block<R extends SlaReport>(p: { title: string; tid: string; report: R; query: string; csvName: string; children: (d: SlaAnswers[R]) => ComponentChildren }) {
  const load = useLoad(() => readSlaReport(p.tid, p.report, p.query), [p.tid, p.report, p.query]);
  return (
    <Section title={p.title}>
      <div class="sla-head">
        <CsvButton tid={p.tid} report={p.report} query={p.query} name={p.csvName} />
      </div>
      <Loaded load={load} what={p.title.toLowerCase()}>
        {p.children}
      </Loaded>
    </Section>
  );
}

export function SlaPage(p: { team: TeamContext }) {
  const { path, query } = useLocation();
  const period = query.get("period") ?? "30d";
  const [from, setFrom] = useState(query.get("from") ?? "");
  const [to, setTo] = useState(query.get("to") ?? "");
  const set = (patch: Record<string, string>) => {
    const q = new URLSearchParams(query);
    for (const [k, v] of Object.entries(patch)) {
      if (v === "") q.delete(k);
      else q.set(k, v);
    }
    navigate(`${path}?${q.toString()}`, true);
  };
  const q = slaPeriodQuery(period, query.get("from") ?? "", query.get("to") ?? "");
  const stamp = period === "custom" ? `${query.get("from") ?? ""}_${query.get("to") ?? ""}` : period;
  return (
    <Page title="SLA">
      <div class="toolbar" role="search" aria-label="Period">
        <Select
          label="Period"
          name="period"
          value={period}
          onValue={(v) => set({ period: v })}
          options={[
            { value: "7d", label: "Last 7 days" },
            { value: "30d", label: "Last 30 days" },
            { value: "90d", label: "Last 90 days" },
            { value: "custom", label: "Custom range" },
          ]}
        />
        {period === "custom" && (
          <>
            <Field label="From" name="from" type="date" value={from} onValue={(v) => (setFrom(v), set({ from: v }))} />
            <Field label="To (included)" name="to" type="date" value={to} onValue={(v) => (setTo(v), set({ to: v }))} />
          </>
        )}
      </div>
      {q === null ? (
        <Notice kind="info">Choose the first day of the range.</Notice>
      ) : (
        <>
          <Block title="Checks" tid={p.team.tid} report="checks" query={q} csvName={`sla-checks-${stamp}.csv`}>
            {(d) =>
              d.checks.length === 0 ? (
                <p class="muted">No checks in the projects you see.</p>
              ) : (
                <DataTable headers={["Check", "Uptime", "Outages", "Downtime", "Longest"]} class="sla-table">
                  {d.checks.map((r) => (
                    <tr key={`${r.project}/${r.check}`}>
                      <td class="wrap">
                        {r.check} <span class="subtle">{r.project}</span>
                      </td>
                      <td class="sla-uptime">
                        {percent(r.uptime_percent)} <UptimeBar value={r.uptime_percent} />
                      </td>
                      <td>{r.outages}</td>
                      <td>{duration(r.downtime_seconds)}</td>
                      <td>{duration(r.longest_downtime_seconds)}</td>
                      <td />
                    </tr>
                  ))}
                </DataTable>
              )
            }
          </Block>
          <Block
            title="Status page components"
            tid={p.team.tid}
            report="components"
            query={q}
            csvName={`sla-components-${stamp}.csv`}
          >
            {(d) =>
              d.components.length === 0 ? (
                <p class="muted">No status page components yet.</p>
              ) : (
                <DataTable headers={["Component", "Uptime", "Outages", "Downtime", "Maintenance"]} class="sla-table">
                  {d.components.map((r) => (
                    <tr key={r.component_id}>
                      <td class="wrap">
                        {r.component} <span class="subtle">{r.page}</span>
                      </td>
                      <td class="sla-uptime">
                        {percent(r.uptime_percent)} <UptimeBar value={r.uptime_percent} />
                      </td>
                      <td>{r.outages}</td>
                      <td>{duration(r.downtime_seconds)}</td>
                      <td>{duration(r.maintenance_seconds)}</td>
                      <td />
                    </tr>
                  ))}
                </DataTable>
              )
            }
          </Block>
          <Block
            title="Response times"
            tid={p.team.tid}
            report="responseTimes"
            query={q}
            csvName={`sla-response-times-${stamp}.csv`}
          >
            {(d) => (
              <DataTable headers={["Scope", "Alerts", "Acknowledged", "Resolved", "Mean time to acknowledge", "Mean time to resolve"]} class="sla-table">
                {[{ ...d.team, project: "" }, ...d.projects].map((r) => (
                  <tr key={r.project === "" ? "\u0000team" : r.project} class={r.project === "" ? "team-row" : undefined}>
                    <td>{r.project === "" ? <strong>Whole team</strong> : r.project}</td>
                    <td>{r.alerts}</td>
                    <td>{r.acknowledged}</td>
                    <td>{r.resolved}</td>
                    <td>{duration(r.mtta_seconds)}</td>
                    <td>{duration(r.mttr_seconds)}</td>
                    <td />
                  </tr>
                ))}
              </DataTable>
            )}
          </Block>
        </>
      )}
    </Page>
  );
}

