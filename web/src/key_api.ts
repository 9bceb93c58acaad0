// A team's API keys: the shape the list answers and the one place their
// paths are written. A minted key's token is answered once.
import { seg, teamApi } from "./api";

export interface ApiKey {
  id: string;
  account_id: string;
  tenant_id: string;
  created_at: string;
  revoked_at: string | null;
}

export const KEY_ROUTES = {
  list: "GET /v1/tenants/{tid}/keys",
  mint: "POST /v1/tenants/{tid}/keys",
  revoke: "DELETE /v1/tenants/{tid}/keys/{kid}",
} as const;

function keysPath(tid: string): string {
  return `/v1/tenants/${seg(tid)}/keys`;
}

export async function listKeys(tid: string): Promise<ApiKey[]> {
  return (await teamApi(tid).get<{ keys: ApiKey[] }>(keysPath(tid))).keys;
}

export function mintKey(tid: string): Promise<{ id: string; token: string }> {
  return teamApi(tid).post<{ id: string; token: string }>(keysPath(tid), {});
}

export function revokeKey(tid: string, id: string): Promise<unknown> {
  return teamApi(tid).del(`${keysPath(tid)}/${seg(id)}`);
}
