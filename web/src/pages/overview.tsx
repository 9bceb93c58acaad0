// Overview: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function OverviewPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Overview">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
