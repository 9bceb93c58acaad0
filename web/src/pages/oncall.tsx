// On-call: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function OnCallPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="On-call">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
