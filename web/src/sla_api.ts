// The SLA reports: each one's rows and the one place its path is written.
// A report comes as JSON for the page or as the daemon's CSV file.
import { failureOf, rawRequest, teamApi } from "./api";

export interface CheckRow {
  project: string;
  check: string;
  uptime_percent: number | null;
  outages: number;
  downtime_seconds: number;
  longest_downtime_seconds: number;
  judged_runs: number;
}

export interface ComponentRow {
  page_id: string;
  page: string;
  component_id: string;
  component: string;
  uptime_percent: number | null;
  outages: number;
  downtime_seconds: number;
  longest_downtime_seconds: number;
  maintenance_seconds: number;
}

export interface Times {
  alerts: number;
  acknowledged: number;
  resolved: number;
  mtta_seconds: number | null;
  mttr_seconds: number | null;
}

export type ProjectTimes = Times & { project: string };

export interface SlaAnswers {
  checks: { checks: CheckRow[] };
  components: { components: ComponentRow[] };
  responseTimes: { team: Times; projects: ProjectTimes[] };
}

export type SlaReport = keyof SlaAnswers;

export const SLA_ROUTES = {
  checks: "GET /v1/sla/checks",
  responseTimes: "GET /v1/sla/response-times",
} as const;

const PATHS: Record<SlaReport, string> = {
  checks: "/v1/sla/checks",
  components: "/v1/sla/components",
  responseTimes: "/v1/sla/response-times",
};

// `query` names the period (sla_period's slaPeriodQuery).
export function readSlaReport<R extends SlaReport>(tid: string, report: R, query: string): Promise<SlaAnswers[R]> {
  return teamApi(tid).get<SlaAnswers[R]>(`${PATHS[report]}?${query}`);
}

// The report as the daemon's CSV file, byte for byte.
export async function slaReportCsv(tid: string, report: SlaReport, query: string): Promise<Blob> {
  const res = await rawRequest("GET", `${PATHS[report]}?${query}&format=csv`, { tenant: tid, accept: "text/csv" });
  if (!res.ok) throw await failureOf(res);
  return await res.blob();
}
