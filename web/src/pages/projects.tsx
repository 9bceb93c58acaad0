// Projects: not built yet.
import { Empty, Page } from "../ui";
import type { TeamContext } from "./teams";

export function ProjectsPage(_p: { team: TeamContext; sub?: string }) {
  return (
    <Page title="Projects">
      <Empty>This page is being built.</Empty>
    </Page>
  );
}
