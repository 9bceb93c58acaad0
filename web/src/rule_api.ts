// A project's alert rules and their mutes: the rule as the daemon answers
// it, and the one place the rule paths are written.
import { seg, teamApi } from "./api";
import { projectPath } from "./project_api";

export interface RuleMatch {
  min_level?: number;
  sources?: string[];
  tags?: string[];
  template_contains?: string;
}

export type ConditionValue = null | boolean | number | string;

export interface RuleCondition {
  key: string;
  op: string;
  value: ConditionValue;
}

export interface RuleTrigger {
  type: string;
  sources?: string[];
  silent_for_minutes?: number;
  cron?: string;
  timezone?: string;
  grace_minutes?: number;
}

export interface EscalationLevel {
  after_minutes: number;
  schedules?: string[];
  accounts?: string[];
  repeat_minutes?: number;
}

export interface Rule {
  name: string;
  trigger?: RuleTrigger;
  match: RuleMatch;
  conditions?: RuleCondition[];
  fire_after?: { count: number; window_minutes: number; distinct_sources?: boolean };
  identifier_keys?: string[];
  actions?: string[];
  dedup_window_minutes?: number;
  renotify_minutes: number;
  max_renotify?: number;
  investigate?: boolean;
  escalations?: EscalationLevel[];
  auto_resolve_quiet_minutes?: number;
}

export interface RuleInfo extends Rule {
  owned_by_check?: string;
  created_at: number;
  updated_at: number;
  muted_until?: number;
}

// A live mute of one rule.
export interface MuteJson {
  rule: string;
  until: number; // Unix seconds
  created_at: number; // Unix seconds of the latest setting
}

export const RULE_ROUTES = {
  list: "GET /v1/projects/{id}/rules",
  create: "POST /v1/projects/{id}/rules",
  edit: "PUT /v1/projects/{id}/rules/{name}",
  remove: "DELETE /v1/projects/{id}/rules/{name}",
  mute: "PUT /v1/projects/{id}/rules/{name}/mute",
  unmute: "DELETE /v1/projects/{id}/rules/{name}/mute",
  mutes: "GET /v1/projects/{id}/mutes",
} as const;

function rulePath(project: string, name: string, tail = ""): string {
  return projectPath(project, `/rules/${seg(name)}${tail}`);
}

export async function listRules(tid: string, project: string): Promise<RuleInfo[]> {
  return (await teamApi(tid).get<{ rules: RuleInfo[] }>(projectPath(project, "/rules"))).rules;
}

export function getRule(tid: string, project: string, name: string): Promise<RuleInfo> {
  return teamApi(tid).get<RuleInfo>(rulePath(project, name));
}

export function createRule(tid: string, project: string, rule: Rule): Promise<Rule> {
  return teamApi(tid).post<Rule>(projectPath(project, "/rules"), rule);
}

// The name is the path's; the body repeats it, as the route asks.
export function updateRule(tid: string, project: string, name: string, rule: Rule): Promise<Rule> {
  return teamApi(tid).put<Rule>(rulePath(project, name), { ...rule, name });
}

export function deleteRule(tid: string, project: string, name: string): Promise<unknown> {
  return teamApi(tid).del(rulePath(project, name));
}

// A mute for some minutes, or until a Unix second.
export function muteRule(tid: string, project: string, name: string, body: { minutes?: number; until?: number }): Promise<unknown> {
  return teamApi(tid).put(rulePath(project, name, "/mute"), body);
}

export function unmuteRule(tid: string, project: string, name: string): Promise<unknown> {
  return teamApi(tid).del(rulePath(project, name, "/mute"));
}

export async function listMutes(tid: string, project: string): Promise<MuteJson[]> {
  return (await teamApi(tid).get<{ mutes?: MuteJson[] }>(projectPath(project, "/mutes"))).mutes ?? [];
}
