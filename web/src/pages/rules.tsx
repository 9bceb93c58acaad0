// Rules: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function RulesPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Rules">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
