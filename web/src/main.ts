import "./style.css";

// The portal's shell. Its pages come later; until then it says plainly what
// this address serves. Text goes in through textContent only: the content
// security policy requires trusted types for script-built HTML.
function mount(root: HTMLElement): void {
  const note = document.createElement("p");
  note.dataset.shell = "ready";
  note.textContent = "The web portal's pages are not built yet. The JSON API is served under /v1 on this address.";
  root.append(note);
}

const root = document.getElementById("app");
if (root !== null) mount(root);
