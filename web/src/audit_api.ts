// A team's audit log: its entries, newest first, a page at a time, and
// the one place its path is written.
import { seg, teamApi } from "./api";

export interface AuditEntry {
  id: string;
  actor: string;
  action: string;
  detail?: string;
  created_at: number;
}

export interface AuditAnswer {
  entries: AuditEntry[];
  actions: string[];
}

export const AUDIT_ROUTES = {
  list: "GET /v1/tenants/{tid}/audit",
} as const;

export const AUDIT_PAGE = 50;

export function auditQuery(action: string, before: string): string {
  const q = new URLSearchParams({ limit: String(AUDIT_PAGE) });
  if (before !== "") q.set("before", before);
  if (action !== "") q.set("action", action);
  return q.toString();
}

// One page of entries, optionally of one action, after the entry `before`.
export function readAudit(tid: string, action: string, before: string): Promise<AuditAnswer> {
  return teamApi(tid).get<AuditAnswer>(`/v1/tenants/${seg(tid)}/audit?${auditQuery(action, before)}`);
}
