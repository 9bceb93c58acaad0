// The team's relay to a self-hosted box and the seat codes that pair an
// app to the team: their shapes and the one place their paths are written.
import { teamApi } from "./api";

export interface RelayEndpoint {
  project: string;
  relay_url: string;
  enabled: boolean;
  last_error?: string;
  consecutive_failures: number;
}

export interface RelayState {
  configured: boolean;
  relay_url: string;
  name: string;
  enabled: boolean;
  projects: RelayEndpoint[];
}

export interface SeatCode {
  code: string;
  role: string;
  role_name: string;
  expires_at: number;
  bound_email?: string;
  join_code?: string;
}

export const PAIRING_ROUTES = {
  relay: "GET /v1/relay",
  saveRelay: "PUT /v1/relay",
  mintCode: "POST /v1/pair/codes",
} as const;

export function readRelay(tid: string): Promise<RelayState> {
  return teamApi(tid).get<RelayState>("/v1/relay");
}

export function saveRelay(tid: string, body: unknown): Promise<unknown> {
  return teamApi(tid).put("/v1/relay", body);
}

export function createSeatCode(tid: string, body: unknown): Promise<SeatCode> {
  return teamApi(tid).post<SeatCode>("/v1/pair/codes", body);
}
