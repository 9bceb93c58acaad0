// A delete that asks first: one button opens the question naming the
// thing, and only "Delete it" sends the request.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import type { Action } from "./ui";
import { Notice } from "./ui";

export function ConfirmDelete(p: { action: Action<[]>; what: string; name: string; error?: ComponentChildren }) {
  const [asking, setAsking] = useState(false);
  return (
    <>
      {asking ? (
        <div class="actions">
          <span>
            Delete <strong class="wrap">{p.name}</strong>?
          </span>
          <button type="button" class="danger" disabled={p.action.busy} onClick={() => p.action.run()}>
            {p.action.busy ? "Deleting…" : "Delete it"}
          </button>
          <button type="button" onClick={() => (setAsking(false), p.action.reset())}>
            Keep it
          </button>
        </div>
      ) : (
        <button type="button" class="danger" onClick={() => setAsking(true)}>
          Delete {p.what}…
        </button>
      )}
      {p.action.error !== null && <Notice kind="error">{p.error ?? p.action.error.message}</Notice>}
    </>
  );
}
