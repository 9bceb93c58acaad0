// The shapes the incident routes answer, and the few pure helpers the
// incident pages share (free of the browser, so tested on their own).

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
  links: { id: string; provider: string; repo: string; kind: string; number: number; url: string }[];
  issue_jobs: unknown[];
}

export interface IncidentListAnswer {
  incidents: IncidentView[];
  next?: string;
}

// The list's query from the page's filters; `before` is the cursor the
// previous page's `next` gave.
export function incidentListQuery(f: { state: string; needsCause: boolean; before?: string; limit?: number }): string {
  const q = new URLSearchParams();
  if (f.state !== "") q.set("state", f.state);
  if (f.needsCause) q.set("needs_cause", "true");
  q.set("limit", String(f.limit ?? 50));
  if (f.before !== undefined && f.before !== "") q.set("before", f.before);
  return `/v1/incidents?${q.toString()}`;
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

// One line for a timeline event the daemon records; entries are shown by
// their own content, not by this.
export function timelineText(item: TimelineItem): string {
  const d = item.data ?? {};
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
      return `attached alert ${item.alert_id ?? ""}`.trim();
    case "alert_grouped":
      return `grouped alert ${item.alert_id ?? ""} into the incident`.replace("  ", " ");
    case "alert_opened":
    case "alert_acknowledged":
    case "alert_resolved": {
      const rule = typeof d.rule === "string" ? ` of rule ${d.rule}` : "";
      return `alert${rule} ${item.kind.slice("alert_".length)}`;
    }
    case "all_alerts_resolved":
      return "every attached alert is resolved";
    case "alert_detached":
      return `detached alert ${item.alert_id ?? ""}`.trim();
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

