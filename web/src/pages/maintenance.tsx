// Maintenance: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function MaintenancePage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Maintenance">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
