// Alerts: the shape every alert route answers, the feed's pull, and the
// one place the alert paths are written.
import { seg, teamApi } from "./api";

export interface Reporter {
  source: string;
  count: number;
  first_seen: number;
  last_seen: number;
}

export interface AlertView {
  id: string;
  project: string;
  rule: string;
  state: "firing" | "acked" | "resolved";
  level: number;
  count: number;
  escalation_level: number;
  investigate: boolean;
  template: string;
  last_message: string;
  first_seen: number;
  last_seen: number;
  updated_seq: number;
  identifiers?: Record<string, string>;
  page_accounts?: string[];
  kind: string;
  source?: string;
  reported_by?: Reporter[];
  recent_counts: number[];
  last_notified_at: number;
  next_escalation_at: number;
  incident?: { number: number; reference: string; title: string; state: string };
}

export interface PullAnswer {
  alerts: AlertView[];
  config_versions: Record<string, number>;
  cursor: number;
}

export const ALERT_ROUTES = {
  pull: "GET /v1/pull",
  ack: "POST /v1/alerts/{id}/ack",
  resolve: "POST /v1/alerts/{id}/resolve",
} as const;

// One read of the feed: what changed after `cursor`, parked up to `wait`
// seconds when nothing has.
export function pullPath(cursor: number, wait: number): string {
  return `/v1/pull?cursor=${seg(String(cursor))}&wait=${wait}`;
}

function alertPath(id: string, tail: string): string {
  return `/v1/alerts/${seg(id)}${tail}`;
}

// The two things a person does to one alert; each answers the alert as it
// now stands, for the feed to take in before the next poll brings it.
export function ackAlert(tid: string, id: string): Promise<AlertView> {
  return teamApi(tid).post<AlertView>(alertPath(id, "/ack"));
}

export function resolveAlert(tid: string, id: string, body: { cause?: string; fix?: string }): Promise<AlertView> {
  return teamApi(tid).post<AlertView>(alertPath(id, "/resolve"), body);
}
