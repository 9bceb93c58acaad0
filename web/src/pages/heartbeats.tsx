// Heartbeats across the caller's projects: every source that pings a
// heartbeat URL or that a silence rule watches, with its state, what it is
// expected to do (the rule's period, or schedule and grace), its last ping
// and run, the ping command, and a new heartbeat URL for it.
import { useState } from "preact/hooks";
import { ALERT_ROUTES } from "../alert_api";
import { can } from "../perms";
import { listProjects, type Project } from "../project_api";
import { ProjectPicker } from "../projects";
import { navigate, useLocation } from "../router";
import { RULE_ROUTES } from "../rule_api";
import { teamPath } from "../session";
import { listSources, mintHeartbeatToken, SOURCE_ROUTES, type SourceRow } from "../source_api";
import { DataTable, Empty, Link, Loaded, Page, Section, useLoad, When } from "../ui";
import { MissingNotice, orMissing, SourceState, TokenAction, type ProjectSources } from "./sources";
import {
  durationText,
  heartbeatExample,
  listWatches,
  openHealthAlerts,
  watchText,
} from "./source-state";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";
import "./sources.css";

interface Watched {
  project: string;
  src: SourceRow;
  data: ProjectSources;
}

// Reads a few projects at a time, so a team with many projects does not
// fire all its requests at once.
async function inBatches<T, R>(items: T[], size: number, fn: (x: T) => Promise<R>): Promise<R[]> {
  const out: R[] = [];
  for (let i = 0; i < items.length; i += size) out.push(...(await Promise.all(items.slice(i, i + size).map(fn))));
  return out;
}

async function loadWatched(team: TeamContext, projects: Project[]): Promise<{ rows: Watched[]; missing: string | null }> {
  const missing: string[] = [];
  const readsRules = can(team.roles, RULE_ROUTES.list);
  const alerts = await orMissing(can(team.roles, ALERT_ROUTES.pull), "open alerts", () => openHealthAlerts(team.tid), missing);
  const per = await inBatches(projects, 6, async (x) => {
    const [list, watches] = await Promise.all([
      listSources(team.tid, x.name),
      orMissing(readsRules, `rules of ${x.name}`, () => listWatches(team.tid, x.name), missing),
    ]);
    const data: ProjectSources = { sources: list.sources, watches, alerts, missing: null };
    return data.sources
      .filter((s) => s.heartbeat_minted_at !== undefined || (watches?.get(s.name)?.length ?? 0) > 0)
      .map((s) => ({ project: x.name, src: s, data }));
  });
  return { rows: per.flat(), missing: missing.length > 0 ? missing.join("; ") : null };
}

function PingUrl(p: { team: TeamContext; w: Watched; onChanged: () => void }) {
  const mayMint = can(p.team.roles, SOURCE_ROUTES.heartbeatToken);
  const minted = p.w.src.heartbeat_minted_at !== undefined;
  const origin = window.location.origin;
  return (
    <div class="ping">
      <pre class="example" tabIndex={0}>{heartbeatExample(origin, "<heartbeat token>")}</pre>
      <p class="muted">
        {minted
          ? "The token was shown once when it was minted; a new one replaces it and the old URL stops working."
          : "This source has no heartbeat URL yet; its silence rule watches the events it sends."}
      </p>
      {mayMint && (
        <TokenAction
          label={minted ? "Replace the heartbeat token" : "Mint a heartbeat token"}
          confirm={minted ? "The current heartbeat URL stops working at once." : null}
          run={async () => {
            const token = await mintHeartbeatToken(p.team.tid, p.w.project, p.w.src.name);
            p.onChanged();
            return token;
          }}
          shown={(t) => ({ label: `The heartbeat token of ${p.w.src.name}.`, example: heartbeatExample(origin, t) })}
        />
      )}
    </div>
  );
}

function HeartbeatLine(p: { team: TeamContext; w: Watched; onChanged: () => void }) {
  const [open, setOpen] = useState(false);
  const { project, src } = p.w;
  const watches = p.w.data.watches?.get(src.name) ?? [];
  return (
    <>
      <tr>
        <td class="wrap">{project}</td>
        <td class="wrap name-cell">{src.name}</td>
        <td>
          <SourceState project={project} src={src} data={p.w.data} explain />
        </td>
        <td class="wrap">
          {watches.length === 0 ? (
            <span class="muted">{p.w.data.watches === null ? "—" : "no silence rule"}</span>
          ) : (
            <ul class="watch-list">
              {watches.map((w) => (
                <li key={w.rule}>
                  {watchText(w)} <span class="subtle">· rule {w.rule}</span>
                </li>
              ))}
            </ul>
          )}
        </td>
        <td>
          {src.last_seen_at !== undefined ? <When at={unixISO(src.last_seen_at)} /> : <span class="muted">never</span>}
          {src.heartbeat_started_at !== undefined && (
            <div class="subtle">
              run started <When at={unixISO(src.heartbeat_started_at)} />
            </div>
          )}
          {src.heartbeat_last_duration_ms !== undefined && (
            <div class="subtle">last run took {durationText(src.heartbeat_last_duration_ms)}</div>
          )}
        </td>
        <td class="row-actions">
          <button type="button" class="small" aria-expanded={open} onClick={() => setOpen(!open)}
            aria-label={`Ping URL of ${src.name}`}>
            Ping URL
          </button>
        </td>
      </tr>
      {open && (
        <tr class="panel-row">
          <td colSpan={6}>
            <PingUrl team={p.team} w={p.w} onChanged={p.onChanged} />
          </td>
        </tr>
      )}
    </>
  );
}

export function HeartbeatsPage(p: { team: TeamContext; sub?: string }) {
  const { path, query } = useLocation();
  const only = query.get("project") ?? "";
  const projects = useLoad(() => listProjects(p.team.tid), [p.team.tid]);
  return (
    <Page title="Heartbeats" lead={p.team.membership.tenant_name}>
      <Loaded load={projects} what="projects">
        {(list) =>
          list.length === 0 ? (
            <Empty>
              No projects yet. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link>, then a source with a
              heartbeat URL.
            </Empty>
          ) : (
            <>
              <div class="toolbar">
                <ProjectPicker projects={list} value={list.some((x) => x.name === only) ? only : ""} all
                  onValue={(v) => navigate(v === "" ? path : `${path}?project=${encodeURIComponent(v)}`, true)} />
              </div>
              <WatchedList key={only} team={p.team}
                projects={list.some((x) => x.name === only) ? list.filter((x) => x.name === only) : list} />
            </>
          )
        }
      </Loaded>
    </Page>
  );
}

function WatchedList(p: { team: TeamContext; projects: Project[] }) {
  const load = useLoad(() => loadWatched(p.team, p.projects), [p.team.tid, p.projects.map((x) => x.name).join("\n")]);
  const sourcesHref = teamPath(p.team.tid, "sources");
  const rulesHref = teamPath(p.team.tid, "rules");
  return (
    <Section
      title="Watched sources"
      description={
        <>
          How often a source must report, or on which schedule with which grace, is set by the silence rule that watches
          it: change it on the <Link href={rulesHref}>Rules</Link> page.
        </>
      }
    >
      <Loaded load={load} what="heartbeats">
        {({ rows, missing }) =>
          rows.length === 0 ? (
            <>
              <MissingNotice missing={missing} />
              <Empty>
              No source pings a heartbeat URL or is watched by a silence rule yet. On the{" "}
              <Link href={sourcesHref}>Sources</Link> page, open a source's tokens and mint a heartbeat token; then add a
              rule that fires when the source falls silent.
              </Empty>
            </>
          ) : (
            <div class="src-table">
              <MissingNotice missing={missing} />
              <DataTable headers={["Project", "Source", "State", "Expected", "Last report"]}>
                {rows.map((w) => (
                  <HeartbeatLine key={`${w.project}\n${w.src.name}`} team={p.team} w={w} onChanged={load.reload} />
                ))}
              </DataTable>
            </div>
          )
        }
      </Loaded>
    </Section>
  );
}
