// The team's overview: what is firing and acknowledged right now across
// the projects the caller sees, kept live by the team's alert feed.
import { useEffect, useMemo, useState } from "preact/hooks";
import { AlertTable, byUrgency, FeedTrouble, LiveIndicator, useFeed, useHolds } from "../alert_parts";
import { can } from "../perms";
import { PROJECT_ROUTES } from "../project_api";
import { teamPath } from "../session";
import { Empty, Link, Page, Select } from "../ui";
import type { TeamContext } from "./teams";
import "./alerts.css";

export function OverviewPage(p: { team: TeamContext }) {
  const { feed, state } = useFeed(p.team.tid);
  const [project, setProject] = useState("");
  const open = useMemo(() => {
    const out = [];
    for (const a of state.alerts.values()) {
      if (a.state !== "resolved" && (project === "" || a.project === project)) out.push(a);
    }
    return out.sort(byUrgency);
  }, [state.alerts, project]);
  const firing = open.filter((a) => a.state === "firing").length;
  const acked = open.length - firing;
  const noProjects = state.projects.length === 0;
  const holds = useHolds(p.team, open);
  // A project filter whose project went away shows everything again.
  useEffect(() => {
    if (project !== "" && state.status === "live" && !state.projects.includes(project)) setProject("");
  }, [project, state.projects, state.status]);

  return (
    <Page title="Overview" firing={firing}>
      <div class="overview-head">
        <p class="tally" aria-live="polite">
          <span class="tally-item firing">
            <strong>{firing}</strong> firing
          </span>
          <span class="tally-item acked">
            <strong>{acked}</strong> acknowledged
          </span>
        </p>
        <LiveIndicator state={state} />
      </div>
      {state.projects.length > 1 && (
        <div class="toolbar">
          <Select
            label="Project"
            name="project"
            value={project}
            onValue={setProject}
            options={[{ value: "", label: "All projects" }, ...state.projects.map((n) => ({ value: n, label: n }))]}
          />
        </div>
      )}
      <FeedTrouble feed={feed} state={state} />
      {state.status === "loading" && state.alerts.size === 0 ? (
        <p class="loading" role="status">
          Loading alerts…
        </p>
      ) : open.length === 0 ? (
        <Empty>
          {noProjects ? (
            can(p.team.roles, PROJECT_ROUTES.create) ? (
              <>
                Nothing is watched yet. <Link href={teamPath(p.team.tid, "projects")}>Create a project</Link>, add a source
                to it and send it events; alerts show up here the moment they fire.
              </>
            ) : (
              <>This team has no projects yet. Alerts show up here the moment they fire.</>
            )
          ) : (
            <>
              All clear: nothing is firing{project !== "" ? ` in ${project}` : ""}. This page updates by itself;{" "}
              <Link href={teamPath(p.team.tid, "alerts")}>see every alert</Link>, resolved ones too.
            </>
          )}
        </Empty>
      ) : (
        <AlertTable team={p.team} alerts={open} feed={feed} holds={holds} />
      )}
    </Page>
  );
}
