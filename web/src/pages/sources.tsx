// Sources: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function SourcesPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Sources">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
