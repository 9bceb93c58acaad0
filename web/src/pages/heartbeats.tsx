// Heartbeats: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function HeartbeatsPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Heartbeats">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
