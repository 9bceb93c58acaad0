// A time zone chosen from the list of zone names, searchable by any part
// of the name ("berlin" finds Europe/Berlin). A city typed alone becomes its
// zone when the field is left; a name outside the list is marked before the
// form is sent, since the daemon knows only these names.
import type { ComponentChildren } from "preact";
import { useMemo, useRef, useState } from "preact/hooks";
import { zoneFor, zoneNames } from "./oncall_timeline";

let zoneFieldSeq = 0;

export function ZoneField(p: {
  label?: string;
  name: string;
  value: string;
  onValue: (v: string) => void;
  error?: string;
  hint?: ComponentChildren;
}) {
  const names = useMemo(zoneNames, []);
  const id = useRef(`zone${++zoneFieldSeq}`).current;
  // Marked only once the field is left, not while a name is being typed.
  const [left, setLeft] = useState(false);
  const known = zoneFor(p.value, names) === p.value.trim() || p.value.trim() === "";
  const error = p.error ?? (known || !left ? undefined : "Pick a zone from the list: type part of its name, such as Berlin.");
  const described = [p.hint !== undefined ? `${id}-hint` : "", error ? `${id}-err` : ""].filter((s) => s !== "").join(" ");
  return (
    <div class={error ? "field invalid" : "field"}>
      <label for={id}>{p.label ?? "Time zone"}</label>
      <input
        id={id}
        name={p.name}
        type="text"
        list={`${id}-list`}
        value={p.value}
        autoComplete="off"
        spellcheck={false}
        onInput={(e) => p.onValue((e.currentTarget as HTMLInputElement).value)}
        onBlur={() => {
          setLeft(true);
          const z = zoneFor(p.value, names);
          if (z !== null && z !== p.value) p.onValue(z);
        }}
        aria-invalid={error ? true : undefined}
        aria-describedby={described !== "" ? described : undefined}
      />
      <datalist id={`${id}-list`}>
        {names.map((n) => (
          <option value={n} key={n} />
        ))}
      </datalist>
      {p.hint !== undefined && (
        <p class="hint" id={`${id}-hint`}>
          {p.hint}
        </p>
      )}
      {error && (
        <p class="field-error" id={`${id}-err`}>
          {error}
        </p>
      )}
    </div>
  );
}
