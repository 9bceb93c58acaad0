// Log search: lines, their counts over time and by field, one line in its
// context, the live tail, and saved views. Their shapes and the one place
// their paths are written; queries are built by the pages (log_query).
import { request, seg, teamApi } from "./api";

export interface LogLine {
  id: number;
  project?: string;
  message: string;
  level: number;
  source: string;
  template_sha256?: string | null;
  created_at: number;
  keys?: { [key: string]: string } | null;
  tags?: string[] | null;
  secret_warning?: boolean;
  env?: string;
  host?: string;
  run?: string;
  trace_id?: string;
}

export interface SearchAnswer {
  lines: LogLine[];
  next: number | null;
  total: number | null;
  total_capped: boolean;
  partial: boolean;
}

export interface FacetValue {
  value?: string;
  project?: string;
  source?: string;
  count: number;
}

export interface FacetsAnswer {
  facets: { [field: string]: { values: FacetValue[]; other: number } };
  partial: boolean;
}

export interface HistogramAnswer {
  interval: number;
  buckets: { t: number; counts: { [cls: string]: number } }[];
  partial: boolean;
}

export interface SavedView {
  id: string;
  name: string;
  q: string;
  filters: { [key: string]: string[] } | null;
  range: string;
  columns: string[] | null;
  created_by: string;
  shared: boolean;
  created_at: number;
  updated_at: number;
}

export const LOG_ROUTES = {
  search: "GET /v1/logs",
  saveView: "POST /v1/views",
} as const;

// `query` is the search's own query string, without the leading "?".
export function searchLogs(tid: string, query: string): Promise<SearchAnswer> {
  return teamApi(tid).get<SearchAnswer>(`/v1/logs?${query}`);
}

export function logHistogram(tid: string, query: string): Promise<HistogramAnswer> {
  return teamApi(tid).get<HistogramAnswer>(`/v1/logs/histogram?${query}`);
}

export function logFacets(tid: string, query: string): Promise<FacetsAnswer> {
  return teamApi(tid).get<FacetsAnswer>(`/v1/logs/facets?${query}`);
}

export function logContext(tid: string, id: number, around: number): Promise<{ line: LogLine; before: LogLine[]; after: LogLine[] }> {
  return teamApi(tid).get<{ line: LogLine; before: LogLine[]; after: LogLine[] }>(`/v1/logs/${id}?before=${around}&after=${around}`);
}

export interface TailAnswer {
  // Where the next poll resumes ("after").
  cursor: number;
  // Oldest first.
  lines: LogLine[];
}

// One long poll of the tail. Being a GET with a signal it is never asked
// again here: the tail (log_tail) decides which refusals end it.
export function tailLogs(tid: string, query: string, signal: AbortSignal): Promise<TailAnswer> {
  return request<TailAnswer>("GET", `/v1/logtail?${query}`, undefined, { tenant: tid, signal });
}

export async function listViews(tid: string): Promise<SavedView[]> {
  return (await teamApi(tid).get<{ views: SavedView[] }>("/v1/views")).views;
}

export function saveView(tid: string, body: unknown): Promise<unknown> {
  return teamApi(tid).post("/v1/views", body);
}

export function deleteView(tid: string, id: string): Promise<unknown> {
  return teamApi(tid).del(`/v1/views/${seg(id)}`);
}
