// The signed-in account: signing in, up and out, the session's answer with
// the account's teams, and the account's own settings. Their paths are
// written here only. Requests that carry a password of their own are
// public: a 401 there refuses what was typed, not the session.
import { api, SESSION_PATH } from "./api";

// The signed-in account and its teams, as the session answers them.
export interface Account {
  id: string;
  email: string;
  display_name?: string;
}

export interface Membership {
  tenant_id: string;
  tenant_name: string;
  account_id: string;
  role: string;
  role_name: string;
}

export interface SessionInfo {
  account: Account;
  memberships: Membership[];
}

export function readSession(opts: { public?: boolean } = {}): Promise<SessionInfo> {
  return api.get<SessionInfo>(SESSION_PATH, opts);
}

export function signIn(body: { email: string; password: string; remember: boolean }): Promise<SessionInfo> {
  return api.post<SessionInfo>("/v1/web/login", body, { public: true });
}

export function signUp(body: { email: string; password: string; remember: boolean }): Promise<SessionInfo> {
  return api.post<SessionInfo>("/v1/web/signup", body, { public: true });
}

export function signOut(): Promise<unknown> {
  return api.post("/v1/web/logout", {}, { public: true });
}

export function requestPasswordReset(email: string): Promise<unknown> {
  return api.post("/v1/account/password/reset-request", { email }, { public: true });
}

export function resetPassword(token: string, newPassword: string): Promise<unknown> {
  return api.post("/v1/account/password/reset", { token, new_password: newPassword }, { public: true });
}

export function setDisplayName(name: string): Promise<unknown> {
  return api.put("/v1/account/profile", { display_name: name });
}

export function changeEmail(body: { email: string; new_email: string; current_password: string }): Promise<unknown> {
  return api.post("/v1/account/email", body);
}

export function changePassword(body: { email: string; current_password: string; new_password: string }): Promise<unknown> {
  return api.post("/v1/account/password", body);
}

export function deleteAccount(body: { email: string; password: string }): Promise<unknown> {
  return api.post("/v1/account/delete", body, { public: true });
}
