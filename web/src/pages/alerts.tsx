// Alerts: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function AlertsPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Alerts">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
