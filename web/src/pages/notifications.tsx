// Webhooks and integrations: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function NotificationsPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Webhooks and integrations">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
