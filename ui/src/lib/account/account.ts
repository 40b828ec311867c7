// Account operations, one native command each. Tokens stay on the native
// side; answers carry the public user only. Nothing here logs or catches:
// arguments hold passwords and tickets, and screens show the service's text.

import { invokeCommand as call } from "../backend/shell";

export interface CloudUser {
  id: string;
  email: string;
  bytes_used: number;
  created_at: string;
}

export interface AccountStatus {
  user: CloudUser;
  cloud_retention_until: string | null;
  deletion_requested_at: string | null;
  delete_after: string | null;
  cloud_clip_count: number;
  cloud_bytes_used: number;
}

export interface AccountDeletion {
  account: AccountStatus;
}

export interface UpgradeStatus {
  required: boolean;
  minimumVersion: string | null;
  currentVersion: string;
}

export type Provider = "discord" | "steam";

export interface LinkedAccount {
  provider: Provider;
  provider_username: string;
  avatar_url: string | null;
  connected_at: string;
}

export interface Connections {
  has_password: boolean;
  accounts: LinkedAccount[];
}

export const account = {
  login: (email: string, password: string) => call<CloudUser>("auth_login", { email, password }),
  register: (email: string, password: string) =>
    call<CloudUser>("auth_register", { email, password }),
  session: () => call<CloudUser | null>("auth_session"),
  hasStoredSession: () => call<boolean>("auth_has_stored_session"),
  me: () => call<CloudUser | null>("auth_me"),
  logout: () => call<void>("auth_logout"),
  upgradeStatus: () => call<UpgradeStatus>("app_upgrade_status"),
  oauthStart: (provider: Provider) => call<void>("auth_oauth_start", { provider }),
  /** Rejects with exactly "needs_email" when the provider gave no e-mail. */
  oauthExchange: (ticket: string, email: string | null = null) =>
    call<CloudUser>("auth_oauth_exchange", { ticket, email }),
  connections: () => call<Connections>("auth_connections"),
  status: () => call<AccountStatus>("account_status"),
  requestDeletion: (confirmEmail: string) =>
    call<AccountDeletion>("account_request_deletion", { confirmEmail }),
  cancelDeletion: () => call<AccountDeletion>("account_cancel_deletion"),
  connectionStart: (provider: Provider) => call<void>("auth_connection_start", { provider }),
  connectionExchange: (provider: Provider, ticket: string) =>
    call<Connections>("auth_connection_exchange", { provider, ticket }),
  disconnect: (provider: Provider) =>
    call<Connections>("auth_connection_disconnect", { provider }),
};
