// Team-wide lists: the sources, who is on call now, and the integrations
// of every project the caller sees, each read in one request and each row
// marked with its project.
import { MEMBER_ROUTES } from "../member_api";
import { useMemberNames } from "../member_names";
import { endpointTitle, listTeamIntegrations, NOTIFICATION_ROUTES, typeLabel } from "../notification_api";
import { listTeamSchedules, ONCALL_ROUTES } from "../oncall_api";
import { can } from "../perms";
import { teamPath } from "../session";
import { listTeamSources, SOURCE_ROUTES } from "../source_api";
import { DataTable, Link, Loaded, Page, Section, StateWord, useLoad, When } from "../ui";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";

const ROUTES = {
  sources: SOURCE_ROUTES.teamList,
  schedules: ONCALL_ROUTES.teamList,
  integrations: NOTIFICATION_ROUTES.teamIntegrations,
  members: MEMBER_ROUTES.list,
};

function Sources(p: { team: TeamContext }) {
  const load = useLoad(() => listTeamSources(p.team.tid), [p.team.tid]);
  return (
    <Section title="Sources">
      <Loaded load={load} what="sources">
        {(d) =>
          d.length === 0 ? (
            <p class="muted">No sources in the projects you see.</p>
          ) : (
            <DataTable headers={["Project", "Source", "Last seen", "Secrets found"]}>
              {d.map((s) => (
                <tr key={`${s.project}/${s.name}`}>
                  <td>{s.project}</td>
                  <td class="wrap">
                    {s.name}
                    {s.agent_version !== undefined && <span class="subtle"> agent {s.agent_version}</span>}
                  </td>
                  <td>
                    <When at={unixISO(s.last_seen_at)} />
                  </td>
                  <td>{s.open_secret_findings}</td>
                  <td />
                </tr>
              ))}
            </DataTable>
          )
        }
      </Loaded>
    </Section>
  );
}

function OnCall(p: { team: TeamContext }) {
  const load = useLoad(() => listTeamSchedules(p.team.tid), [p.team.tid]);
  const names = useMemberNames(p.team);
  return (
    <Section title="On call now">
      <Loaded load={load} what="schedules">
        {(d) =>
          d.length === 0 ? (
            <p class="muted">No on-call schedules in the projects you see.</p>
          ) : (
            <DataTable headers={["Project", "Schedule", "On call"]}>
              {d.map((s) => (
                <tr key={`${s.project}/${s.id}`}>
                  <td>{s.project}</td>
                  <td>
                    <Link href={`${teamPath(p.team.tid, "oncall")}?project=${encodeURIComponent(s.project)}`}>{s.name}</Link>
                  </td>
                  <td>
                    {s.on_call_now.on_call ? (
                      <>
                        {names.get(s.on_call_now.account_id ?? "") ?? s.on_call_now.account_id}
                        {s.on_call_now.via !== undefined && <span class="subtle"> ({s.on_call_now.via})</span>}
                      </>
                    ) : (
                      <span class="muted">nobody</span>
                    )}
                  </td>
                  <td />
                </tr>
              ))}
            </DataTable>
          )
        }
      </Loaded>
    </Section>
  );
}

function Integrations(p: { team: TeamContext }) {
  const load = useLoad(() => listTeamIntegrations(p.team.tid), [p.team.tid]);
  return (
    <Section title="Integrations">
      <Loaded load={load} what="integrations">
        {(d) =>
          d.length === 0 ? (
            <p class="muted">No integrations in the projects you see.</p>
          ) : (
            <DataTable headers={["Project", "Integration", "State"]}>
              {d.map((i) => (
                <tr key={i.id}>
                  <td>{i.project}</td>
                  <td class="wrap">
                    {endpointTitle(i)}
                    {endpointTitle(i) !== typeLabel(i.type) && <span class="subtle"> {typeLabel(i.type)}</span>}
                  </td>
                  <td>
                    {!i.enabled ? (
                      <StateWord state="off" label="disabled" />
                    ) : i.consecutive_failures > 0 ? (
                      <span title={i.last_error}>
                        <StateWord state="down" label={`failing (${i.consecutive_failures})`} />
                      </span>
                    ) : (
                      <StateWord state="on" label="enabled" />
                    )}
                  </td>
                  <td />
                </tr>
              ))}
            </DataTable>
          )
        }
      </Loaded>
    </Section>
  );
}

export function TeamListsPage(p: { team: TeamContext }) {
  const r = p.team.roles;
  return (
    <Page title="Team-wide lists" lead="What every project you see has, in one place.">
      {can(r, ROUTES.sources) && <Sources team={p.team} />}
      {can(r, ROUTES.schedules) && <OnCall team={p.team} />}
      {can(r, ROUTES.integrations) && <Integrations team={p.team} />}
    </Page>
  );
}
