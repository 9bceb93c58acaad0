// The shapes the incident routes answer, the one place their paths are
// written, and the few pure helpers the incident pages share (free of the
// browser, so tested on their own).
import { seg, teamApi } from "./api";
import type { IncidentLink, IssueJob } from "./tracker_api";

export interface IncidentView {
  id: string;
  project: string;
  alert_id?: string;
  title: string;
  description?: string;
  public_uuid: string;
  password_protected: boolean;
  created_by?: string;
  created_at: number;
  updated_at: number;
  status_page?: boolean;
  components?: { component_id: string; impact: string }[];
  stage?: string;
  number: number;
  reference: string;
  state: "triage" | "open" | "resolved";
  close_reason?: "resolved" | "declined" | "duplicate";
  duplicate_of?: number;
  severity?: string;
  cause?: string;
  fix?: string;
  lead?: string;
  opened_by_ai: boolean;
  started_at: number;
  resolved_at?: number;
  draft_cause?: string;
  draft_fix?: string;
  group_alerts: boolean;
  grouping_until?: number;
  projects: string[];
}

export interface EntryView {
  id: string;
  report_id: string;
  title?: string;
  content_md: string;
  content_html: string;
  entry_type: "update" | "analysis" | "resolution";
  created_by?: string;
  created_at: number;
  stage?: string;
  visibility: "internal" | "public";
  actor_type: string;
  occurred_at: number;
}

export interface IncidentAlert {
  alert_id: string;
  project: string;
  rule: string;
  message: string;
  opened_at: number;
  resolved_at?: number;
  state: string;
  attached_by: string;
  actor_type: string;
  attached_at: number;
  grouped: boolean;
}

export interface TimelineItem {
  at: number;
  kind: string;
  actor?: string;
  actor_type?: string;
  entry_id?: string;
  alert_id?: string;
  data?: { [key: string]: unknown };
}

export interface IncidentDetailAnswer {
  incident: IncidentView;
  entries: EntryView[];
  alerts: IncidentAlert[];
  timeline: TimelineItem[];
  share_link: boolean;
  links: IncidentLink[];
  issue_jobs: IssueJob[];
}

export interface IncidentListAnswer {
  incidents: IncidentView[];
  next?: string;
}

// An incident's own path, or one below it ("/entries", "/publish").
function incidentPath(n: number, tail = ""): string {
  return `/v1/incidents/${n}${tail}`;
}

const INCIDENTS = "/v1/incidents";

export const INCIDENT_ROUTES = {
  list: "GET /v1/incidents",
  open: "POST /v1/incidents",
  edit: "PATCH /v1/incidents/{number}",
  accept: "POST /v1/incidents/{number}/accept",
  resolve: "POST /v1/incidents/{number}/resolve",
  reopen: "POST /v1/incidents/{number}/reopen",
  attach: "POST /v1/incidents/{number}/alerts",
  detach: "DELETE /v1/incidents/{number}/alerts/{alert_id}",
  addEntry: "POST /v1/incidents/{number}/entries",
  updateEntry: "PUT /v1/incidents/{number}/entries/{eid}",
  deleteEntry: "DELETE /v1/incidents/{number}/entries/{eid}",
  publish: "PUT /v1/incidents/{number}/publish",
  rotate: "POST /v1/incidents/{number}/rotate-link",
  link: "POST /v1/incidents/{number}/links",
} as const;

// The list's query from the page's filters; `before` is the cursor the
// previous page's `next` gave.
export function incidentListQuery(f: { state: string; needsCause: boolean; before?: string; limit?: number }): string {
  const q = new URLSearchParams();
  if (f.state !== "") q.set("state", f.state);
  if (f.needsCause) q.set("needs_cause", "true");
  q.set("limit", String(f.limit ?? 50));
  if (f.before !== undefined && f.before !== "") q.set("before", f.before);
  return `${INCIDENTS}?${q.toString()}`;
}

// One page of the list; `before` is the cursor the previous page's `next` gave.
export function listIncidents(tid: string, f: { state: string; needsCause: boolean; before?: string }): Promise<IncidentListAnswer> {
  return teamApi(tid).get<IncidentListAnswer>(incidentListQuery(f));
}

export function getIncident(tid: string, n: number): Promise<IncidentDetailAnswer> {
  return teamApi(tid).get<IncidentDetailAnswer>(incidentPath(n));
}

// Opens an incident in `project`, with `alert_id` (if any) as its first alert.
export function openIncident(
  tid: string,
  body: { title: string; severity: string; project: string; alert_id: string },
): Promise<{ incident: IncidentView }> {
  return teamApi(tid).post<{ incident: IncidentView }>(INCIDENTS, body);
}

export function editIncident(tid: string, n: number, body: Partial<IncidentEditForm>): Promise<unknown> {
  return teamApi(tid).patch(incidentPath(n), body);
}

export function acceptIncident(tid: string, n: number): Promise<unknown> {
  return teamApi(tid).post(incidentPath(n, "/accept"));
}

export function reopenIncident(tid: string, n: number): Promise<unknown> {
  return teamApi(tid).post(incidentPath(n, "/reopen"));
}

export function resolveIncident(
  tid: string,
  n: number,
  body: { reason: string; cause: string; fix: string; duplicate_of?: number },
): Promise<unknown> {
  return teamApi(tid).post(incidentPath(n, "/resolve"), body);
}

// Attaches an alert; `move` takes it from the incident that holds it.
export function attachAlert(tid: string, n: number, alertId: string, move: boolean): Promise<unknown> {
  return teamApi(tid).post(incidentPath(n, "/alerts"), { alert_ids: [alertId], move });
}

export function detachAlert(tid: string, n: number, alertId: string): Promise<unknown> {
  return teamApi(tid).del(incidentPath(n, `/alerts/${seg(alertId)}`));
}

export interface PublishBody {
  status_page: boolean;
  share_link: boolean;
  components: { component_id: string; impact: string }[];
  view_password?: string;
}

export function publishIncident(tid: string, n: number, body: PublishBody): Promise<unknown> {
  return teamApi(tid).put(incidentPath(n, "/publish"), body);
}

// A new public link; the old one stops answering.
export function rotateIncidentLink(tid: string, n: number): Promise<unknown> {
  return teamApi(tid).post(incidentPath(n, "/rotate-link"));
}

export function addEntry(tid: string, n: number, body: { [key: string]: string }): Promise<unknown> {
  return teamApi(tid).post(incidentPath(n, "/entries"), body);
}

export function updateEntry(tid: string, n: number, eid: string, body: { [key: string]: string }): Promise<unknown> {
  return teamApi(tid).put(incidentPath(n, `/entries/${seg(eid)}`), body);
}

export function deleteEntry(tid: string, n: number, eid: string): Promise<unknown> {
  return teamApi(tid).del(incidentPath(n, `/entries/${seg(eid)}`));
}

// The state as a dot's class and a word: triage reads "needs triage", a
// closed incident says how it closed.
export function incidentStateWord(i: Pick<IncidentView, "state" | "close_reason">): { dot: string; word: string } {
  if (i.state === "triage") return { dot: "acknowledged", word: "triage" };
  if (i.state === "open") return { dot: "firing", word: "open" };
  if (i.close_reason === "declined") return { dot: "resolved", word: "declined" };
  if (i.close_reason === "duplicate") return { dot: "resolved", word: "duplicate" };
  return { dot: "resolved", word: "resolved" };
}

// The body of an incident edit: only the fields the form changed, so a
// title, lead or grouping change never sends the severity along (or any
// other field someone else may have changed meanwhile).
export interface IncidentEditForm {
  title: string;
  severity: string;
  lead: string;
  group_alerts: boolean;
}

export function incidentEditBody(
  before: Pick<IncidentView, "title" | "severity" | "lead" | "group_alerts">,
  form: IncidentEditForm,
): Partial<IncidentEditForm> {
  const body: Partial<IncidentEditForm> = {};
  const title = form.title.trim();
  if (title !== before.title) body.title = title;
  if (form.severity !== (before.severity ?? "")) body.severity = form.severity;
  if (form.lead !== (before.lead ?? "")) body.lead = form.lead;
  if (form.group_alerts !== before.group_alerts) body.group_alerts = form.group_alerts;
  return body;
}

// An incident opened by resolving an alert with a cause is titled by the
// daemon with the alert's first event in UTC ("errors alert (opened
// 2026-03-01T09:30:00Z)"); people read that time in their own zone.
// `format` writes a time for the viewer.
const OPENED_UTC = /\(opened (\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)\)$/;

export function incidentTitleText(title: string, format: (d: Date) => string): string {
  const m = OPENED_UTC.exec(title);
  if (m === null) return title;
  const at = new Date(m[1]);
  if (Number.isNaN(at.getTime())) return title;
  return `${title.slice(0, m.index)}(opened ${format(at)})`;
}

// How the timeline names an alert: by what it said, else its rule; an
// alert the incident no longer lists keeps its ID.
export type AlertNamer = (id: string) => string | undefined;

export function alertNamer(alerts: readonly Pick<IncidentAlert, "alert_id" | "rule" | "message">[]): AlertNamer {
  const names = new Map(alerts.map((a) => [a.alert_id, a.message !== "" ? `“${a.message}” (${a.rule})` : `of rule ${a.rule}`]));
  return (id) => names.get(id);
}

// One line for a timeline event the daemon records; entries are shown by
// their own content, not by this.
export function timelineText(item: TimelineItem, nameAlert: AlertNamer = () => undefined): string {
  const d = item.data ?? {};
  const alert = item.alert_id === undefined || item.alert_id === "" ? "" : (nameAlert(item.alert_id) ?? item.alert_id);
  switch (item.kind) {
    case "opened":
      return "opened the incident";
    case "accepted":
      return "accepted the incident";
    case "resolved": {
      const reason = typeof d.reason === "string" && d.reason !== "" ? d.reason : "resolved";
      if (reason === "duplicate" && typeof d.duplicate_of === "string") return `closed the incident as a duplicate of ${d.duplicate_of}`;
      return reason === "resolved" ? "resolved the incident" : `closed the incident as ${reason}`;
    }
    case "reopened":
      return "reopened the incident";
    case "alert_attached":
      return `attached alert ${alert}`.trim();
    case "alert_grouped":
      return `grouped alert ${alert} into the incident`.replace("  ", " ");
    case "alert_opened":
    case "alert_acknowledged":
    case "alert_resolved": {
      const rule = typeof d.rule === "string" ? ` of rule ${d.rule}` : "";
      return `alert${rule} ${item.kind.slice("alert_".length)}`;
    }
    case "all_alerts_resolved":
      return "every attached alert is resolved";
    case "alert_detached":
      return `detached alert ${alert}`.trim();
    case "edited":
      return `edited ${Object.keys(d).join(", ")}`;
    case "published": {
      if (d.link_rotated === true) return "replaced the share link";
      const parts: string[] = [];
      if (typeof d.status_page === "boolean") parts.push(d.status_page ? "showed it on status pages" : "took it off status pages");
      if (typeof d.share_link === "boolean") parts.push(d.share_link ? "turned the share link on" : "turned the share link off");
      if (typeof d.components === "number") parts.push(`marked ${d.components} component${d.components === 1 ? "" : "s"}`);
      if (typeof d.view_password === "boolean") parts.push(d.view_password ? "set a view password" : "removed the view password");
      return parts.length > 0 ? parts.join(", ") : "published";
    }
    case "duplicate_received":
      return `received the alerts of duplicate ${typeof d.reference === "string" ? d.reference : ""}`.trim();
    default:
      return item.kind.replace(/_/g, " ");
  }
}

// Links in an entry keep only addresses that leave no script behind:
// http(s), mail and in-page or same-site paths.
export function safeHref(href: string): boolean {
  const h = href.trim().toLowerCase();
  return /^(https?:|mailto:)/.test(h) || h.startsWith("#") || (h.startsWith("/") && !/^\/[/\\]/.test(h));
}

