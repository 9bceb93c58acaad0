// A browser check's script versions (each save that changed the script
// made one) and its runs with their steps, vitals and artifacts. Artifacts
// stay on the runner box that made the run; fetching one goes through the
// daemon, which says when the box cannot be reached or the files expired.
import { useState } from "preact/hooks";
import { getScriptVersion, listBrowserRuns, listScriptVersions, readArtifact, runCheckNow, type ScriptVersion } from "../check_api";
import { DataTable, Loaded, Notice, saveBlob, Section, StateWord, useAction, useLoad, When } from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";


function runDot(status: string): string {
  return status === "up" ? "up" : status === "degraded" ? "late" : "down";
}

export function BrowserCheckPanels(p: { team: TeamContext; project: string; name: string }) {
  const versions = useLoad(() => listScriptVersions(p.team.tid, p.project, p.name), [p.team.tid, p.project, p.name]);
  const runs = useLoad(() => listBrowserRuns(p.team.tid, p.project, p.name, 20), [p.team.tid, p.project, p.name]);
  const [shown, setShown] = useState<ScriptVersion | null>(null);
  const open = useAction(async (v: number) => {
    setShown(await getScriptVersion(p.team.tid, p.project, p.name, v));
  });
  const runNow = useAction(async () => {
    await runCheckNow(p.team.tid, p.project, p.name);
    runs.reload();
  });
  const fetchArtifact = useAction(async (run: string, kind: string) => {
    const file = kind === "screenshot" ? "screenshot.png" : kind === "video" ? "video.webm" : "trace.zip";
    saveBlob(await readArtifact(p.team.tid, p.project, p.name, run, kind), `${run}-${file}`);
  });
  return (
    <>
      <Section title="Runs">
        <div class="actions">
          <button type="button" disabled={runNow.busy} onClick={() => runNow.run()}>
            {runNow.busy ? "Asking…" : "Run now"}
          </button>
        </div>
        {runNow.error !== null && <Notice kind="error">{runNow.error.message}</Notice>}
        {fetchArtifact.error !== null && <Notice kind="error">{fetchArtifact.error.message}</Notice>}
        <Loaded load={runs} what="runs">
          {(d) =>
            d.runs.length === 0 ? (
              <p class="muted">No runs yet: they appear as the sources report.</p>
            ) : (
              <DataTable headers={["When", "Source", "Status", "Steps", "Vitals", "Artifacts"]}>
                {d.runs.map((r) => (
                  <tr key={r.run_id}>
                    <td>
                      <When at={unixISO(r.received_at)} />
                      <span class="muted block">
                        {r.trigger}, script v{r.script_version}, {r.duration_ms} ms
                      </span>
                    </td>
                    <td class="wrap">{r.source}</td>
                    <td>
                      <StateWord state={runDot(r.status)} label={r.status} />
                    </td>
                    <td>
                      <ol class="steps">
                        {(r.steps ?? []).map((s, i) => (
                          <li key={i}>
                            <span class="wrap">{s.name}</span> <span class="muted">{s.ms} ms</span> {s.status !== "up" && <span class="field-error">{s.error ?? s.status}</span>}
                          </li>
                        ))}
                      </ol>
                    </td>
                    <td class="muted">
                      {r.vitals === null
                        ? "—"
                        : [r.vitals.lcp_ms !== null ? `LCP ${Math.round(r.vitals.lcp_ms)} ms` : "", r.vitals.cls !== null ? `CLS ${r.vitals.cls}` : "", r.vitals.inp_ms !== null ? `INP ${Math.round(r.vitals.inp_ms)} ms` : ""]
                            .filter((s) => s !== "")
                            .join(", ") || "—"}
                    </td>
                    <td>
                      {r.artifacts.length === 0
                        ? "—"
                        : r.artifacts.map((a) => (
                            <button type="button" class="small" key={a.kind} disabled={fetchArtifact.busy} onClick={() => fetchArtifact.run(r.run_id, a.kind)}>
                              {a.kind}
                            </button>
                          ))}
                    </td>
                    <td />
                  </tr>
                ))}
              </DataTable>
            )
          }
        </Loaded>
      </Section>
      <Section title="Script versions">
        <Loaded load={versions} what="script versions">
          {(d) =>
            d.versions.length === 0 ? (
              <p class="muted">No versions yet.</p>
            ) : (
              <DataTable headers={["Version", "Size", "Saved"]}>
                {d.versions.map((v) => (
                  <tr key={v.version}>
                    <td>v{v.version}</td>
                    <td>{v.bytes} bytes</td>
                    <td>
                      <When at={unixISO(v.created_at)} />
                    </td>
                    <td class="row-actions">
                      <button type="button" class="small" disabled={open.busy} onClick={() => open.run(v.version)}>
                        Show
                      </button>
                    </td>
                  </tr>
                ))}
              </DataTable>
            )
          }
        </Loaded>
        {open.error !== null && <Notice kind="error">{open.error.message}</Notice>}
        {shown !== null && (
          <>
            <h3>Script v{shown.version}</h3>
            <pre class="with" tabIndex={0}>{shown.script ?? ""}</pre>
          </>
        )}
      </Section>
    </>
  );
}
