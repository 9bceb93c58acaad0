import { render } from "preact";
import { App } from "./app";
import "./style.css";

// The shell's <main> placeholder is replaced by the application. Text goes
// into the page only as text: the content security policy requires trusted
// types for script-built HTML, and nothing here builds any.
const root = document.getElementById("app");
if (root !== null) {
  root.textContent = "";
  render(<App />, root);
}
