// The incident page's alerts and publishing sections: attaching alerts
// (a 409 for an alert another incident holds is explained and can be
// answered by moving it), detaching them, and publishing on status pages
// and by share link with its rotation.
import { useEffect, useState } from "preact/hooks";
import { ApiError, seg } from "../api";
import { listStatusPages } from "../status_page_api";
import { AckButton, useFeed } from "../alert_parts";
import { attachAlert, detachAlert, publishIncident, rotateIncidentLink, type IncidentAlert, type IncidentDetailAnswer, type IncidentView, type PublishBody } from "../incident_api";
import { can } from "../perms";
import { teamPath } from "../session";
import { Checkbox, CopyButton, DataTable, Field, Form, Link, Notice, Section, Select, StateWord, useAction, useLoad, When } from "../ui";
import { canOnIncident, ROUTES } from "./incidents";
import { unixISO } from "../unix_time";
import type { TeamContext } from "./teams";

export function AlertsSection(p: { team: TeamContext; incident: IncidentView; alerts: IncidentAlert[]; onChange: () => void }) {
  const i = p.incident;
  const { feed: alertFeed, state: feed } = useFeed(p.team.tid);
  const [alertId, setAlertId] = useState("");
  // The 409 of an alert another incident holds: which alert, and where.
  const [held, setHeld] = useState<{ alert: string; incident: number; message: string } | null>(null);
  const mayAttach = canOnIncident(p.team, ROUTES.attach, i.projects);
  const mayDetach = canOnIncident(p.team, ROUTES.detach, i.projects);
  const attached = new Set(p.alerts.map((a) => a.alert_id));
  const candidates = [...feed.alerts.values()].filter((a) => !attached.has(a.id) && a.state !== "resolved");
  const attach = useAction(async (move: boolean) => {
    const id = alertId.trim();
    try {
      await attachAlert(p.team.tid, i.number, id, move);
      setHeld(null);
      setAlertId("");
      p.onChange();
    } catch (e) {
      if (e instanceof ApiError && e.status === 409 && typeof e.body?.incident === "number") {
        setHeld({ alert: id, incident: e.body.incident, message: e.message });
        return;
      }
      throw e;
    }
  });
  const detach = useAction(async (id: string) => {
    await detachAlert(p.team.tid, i.number, id);
    p.onChange();
  });
  return (
    <Section title="Alerts">
      {p.alerts.length === 0 ? (
        <p class="muted">No alert is attached.</p>
      ) : (
        <DataTable headers={["State", "Alert", "Project", "Opened"]} class="inc-alerts">
          {p.alerts.map((a) => {
            // The feed knows an alert's state before the incident is read again.
            const live = feed.alerts.get(a.alert_id);
            const state = live?.state ?? a.state;
            const word = state === "acked" ? "acknowledged" : state;
            return (
              <tr key={a.alert_id} data-alert={a.alert_id}>
                <td>
                  <StateWord state={word} label={word} />
                </td>
                <td class="inc-alert-title">
                  {a.state === "pruned" ? a.message : <Link href={`${teamPath(p.team.tid, "alerts")}/${seg(a.alert_id)}`}>{a.message || a.rule}</Link>}
                  <span class="subtle">
                    {a.rule}
                    {a.grouped ? " · grouped" : ""}
                  </span>
                </td>
                <td class="inc-alert-project">{a.project}</td>
                <td class="inc-alert-opened">
                  <When at={unixISO(a.opened_at)} />
                </td>
                <td class="row-actions">
                  {live !== undefined && <AckButton team={p.team} alert={live} feed={alertFeed} />}
                  {mayDetach && (
                    <button type="button" class="small" disabled={detach.busy} onClick={() => void detach.run(a.alert_id)}>
                      Detach
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </DataTable>
      )}
      {detach.error !== null && <Notice kind="error">{detach.error.message}</Notice>}
      {mayAttach && (
        <Form action={attach} onSubmit={() => attach.run(false)} submit="Attach" busyLabel="Attaching…" name="Attach an alert">
          <Select
            label="Alert"
            name="alert_ids"
            value={alertId}
            onValue={(v) => (setAlertId(v), setHeld(null))}
            error={attach.fields.alert_ids}
            options={[
              { value: "", label: "Choose an open alert…" },
              ...candidates.map((a) => ({
                value: a.id,
                label: `${a.incident !== undefined ? `[${a.incident.reference}] ` : ""}${a.project} · ${a.rule} · ${a.last_message}`.slice(0, 140),
              })),
            ]}
          />
          {held !== null && (
            <Notice kind="info">
              <p>
                {held.message} An alert belongs to one incident at a time:{" "}
                <Link href={`${teamPath(p.team.tid, "incidents")}/${held.incident}`}>INC-{held.incident}</Link> holds it now.
              </p>
              <button type="button" disabled={attach.busy} onClick={() => void attach.run(true)}>
                Move it here
              </button>
            </Notice>
          )}
        </Form>
      )}
    </Section>
  );
}

export function PublishSection(p: { team: TeamContext; answer: IncidentDetailAnswer; onChange: () => void }) {
  const i = p.answer.incident;
  const pagesAllowed = can(p.team.roles, ROUTES.statusPages);
  const pages = useLoad(
    async () => ({ status_pages: pagesAllowed ? await listStatusPages(p.team.tid) : [] }),
    [p.team.tid, pagesAllowed],
  );
  const [statusPage, setStatusPage] = useState(i.status_page === true);
  const [share, setShare] = useState(p.answer.share_link);
  const [impacts, setImpacts] = useState<Record<string, string>>(() =>
    Object.fromEntries((i.components ?? []).map((c) => [c.component_id, c.impact])),
  );
  const [password, setPassword] = useState("");
  const [changePassword, setChangePassword] = useState(false);
  // Said after a save, until the form is changed again.
  const [saved, setSaved] = useState(false);
  const edit =
    <T,>(set: (v: T) => void) =>
    (v: T) => {
      setSaved(false);
      set(v);
    };
  useEffect(() => {
    setStatusPage(i.status_page === true);
    setShare(p.answer.share_link);
  }, [i.status_page, p.answer.share_link]);
  const publish = useAction(async () => {
    const body: PublishBody = {
      status_page: statusPage,
      share_link: share,
      components: Object.entries(impacts)
        .filter(([, impact]) => impact !== "")
        .map(([component_id, impact]) => ({ component_id, impact })),
    };
    if (changePassword) body.view_password = password;
    setSaved(false);
    await publishIncident(p.team.tid, i.number, body);
    setChangePassword(false);
    setPassword("");
    setSaved(true);
    p.onChange();
  });
  const rotate = useAction(async () => {
    await rotateIncidentLink(p.team.tid, i.number);
    p.onChange();
  });
  const link = `${window.location.origin}/public/reports/${i.public_uuid}`;
  const hasPublic = p.answer.entries.some((e) => e.visibility === "public");
  return (
    <Section
      title="Publish"
      description="Only public entries leave the team: on the status pages whose components you mark, and on the share link's page."
    >
      {!hasPublic &&
        (p.answer.share_link ? (
          <p class="muted">The share link's page shows only the title until a public entry is written.</p>
        ) : (
          <p class="muted">Write a public entry first: an incident without one is not published.</p>
        ))}
      {p.answer.share_link && (
        <div class="share">
          <p>
            Shared at{" "}
            <a href={link} target="_blank" rel="noopener noreferrer" data-share-link>
              {link}
            </a>
            {i.password_protected ? " (asks for the view password)" : ""}
          </p>
          <div class="actions">
            <CopyButton value={link} label="Copy link" />
            <button type="button" class="small" disabled={rotate.busy} onClick={() => void rotate.run()}>
              {rotate.busy ? "Replacing…" : "Replace the link"}
            </button>
          </div>
          {rotate.error !== null && <Notice kind="error">{rotate.error.message}</Notice>}
        </div>
      )}
      <Form action={publish} onSubmit={() => publish.run()} submit="Save publication" busyLabel="Saving…" name="Publish incident">
        <Checkbox label="Show on status pages" name="status_page" checked={statusPage} onChecked={edit(setStatusPage)} />
        {statusPage &&
          (pages.data?.status_pages ?? []).map((pg) => (
            <fieldset key={pg.id} class="components-pick">
              <legend>{pg.title}</legend>
              {pg.components.length === 0 && <p class="muted">This page has no components.</p>}
              {pg.components.map((c) => (
                <Select
                  key={c.id}
                  label={c.group !== "" ? `${c.group} · ${c.name}` : c.name}
                  name={`impact-${c.id}`}
                  value={impacts[c.id] ?? ""}
                  onValue={edit((v: string) => setImpacts({ ...impacts, [c.id]: v }))}
                  options={[
                    { value: "", label: "Not affected" },
                    { value: "degraded", label: "Degraded" },
                    { value: "partial", label: "Partial outage" },
                    { value: "major", label: "Major outage" },
                  ]}
                />
              ))}
            </fieldset>
          ))}
        <Checkbox label="Share by link" name="share_link" checked={share} onChecked={edit(setShare)} />
        <Checkbox
          label={i.password_protected ? "Change or remove the view password" : "Ask for a view password"}
          name="change_password"
          checked={changePassword}
          onChecked={edit(setChangePassword)}
        />
        {changePassword && (
          <Field
            label="View password"
            name="view_password"
            type="password"
            value={password}
            onValue={edit(setPassword)}
            error={publish.fields.view_password}
            hint="8 to 72 characters; empty removes the password."
            autoComplete="new-password"
          />
        )}
        {statusPage && (changePassword ? password !== "" : i.password_protected) && (
          <Notice kind="info">
            A view password keeps this incident off status pages: they show only incidents anyone may read. Remove the
            password to show it there.
          </Notice>
        )}
        {saved && <Notice kind="ok">Publication saved.</Notice>}
      </Form>
    </Section>
  );
}

