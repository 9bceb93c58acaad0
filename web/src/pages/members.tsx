// Members: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function MembersPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Members">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
