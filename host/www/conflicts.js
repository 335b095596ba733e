// Fields changed both here and elsewhere: both values stay shown, each behind a button of its
// own, until Save. Arrow keys do nothing here; only a click, Enter or Space on a button decides,
// and the other button takes the decision back.
import { showMarks } from "./checks.js";
import { state, FIELDS, NAMES, asShown, changed, valueOf, forget } from "./state.js";
import { $, setText } from "./form.js";

let drawnFor = ""; // the fields whose groups are on the page now

// Just before a save: finds the fields changed both here and elsewhere in the fresh read `data`,
// and those changed elsewhere only, which the form takes over.
export function findConflicts(data) {
  const fresh = asShown(data);
  const takenOver = [];
  const found = {};
  for (const name of FIELDS) {
    const mine = changed(name);
    const from = mine ? state.edits[name].from : state.shown[name];
    if (name === "is_default_gateway" && (from === null || fresh[name] === null)) continue;
    if (from === fresh[name]) continue;
    if (!mine) takenOver.push(name);
    else if (valueOf(name) !== fresh[name]) found[name] = { mine: valueOf(name), theirs: fresh[name], chosen: null };
    else forget(name); // the same edit was made elsewhere
  }
  return { takenOver, found };
}

// A read while conflicts are open: a value changed elsewhere again is shown as it is now.
export function followConflicts(fresh) {
  for (const [name, conflict] of Object.entries(state.conflicts)) {
    conflict.theirs = fresh[name];
    if (conflict.chosen === "mine") state.edits[name] = { value: conflict.mine, from: fresh[name] };
  }
}

// The user's decision: theirs puts the value read in the field, yours keeps the user's value as
// an edit over the one read elsewhere. Either can be taken back until Save.
export function choose(name, which) {
  const conflict = state.conflicts[name];
  if (!conflict) return "";
  conflict.chosen = which;
  if (which === "theirs") forget(name);
  else state.edits[name] = { value: conflict.mine, from: conflict.theirs };
  const value = describe(name, which === "theirs" ? conflict.theirs : conflict.mine);
  const other = which === "theirs" ? "Yours" : "Changed elsewhere";
  return `${NAMES[name]}: ${which === "theirs" ? "the value changed elsewhere" : "your value"}, ${value}, is in the form now. Choose "${other}" to take it back.`;
}

export function describe(name, value) {
  if (typeof value === "boolean") return value ? "on" : "off";
  if (value === null) return "not known";
  return value === "" ? "(empty)" : showMarks(value);
}

function optionButton(name, which) {
  const button = document.createElement("button");
  Object.assign(button, { type: "button", id: `conflict-${name}-${which}`, className: "secondary choice" });
  button.dataset.field = name;
  button.dataset.choice = which;
  button.append(which === "mine" ? "Yours: " : "Changed elsewhere: ", document.createElement("bdi"));
  return button;
}

function buildGroup(name) {
  const group = document.createElement("fieldset");
  group.className = "conflict";
  group.id = `conflict-${name}`;
  const legend = document.createElement("legend");
  legend.textContent = NAMES[name];
  const said = document.createElement("p");
  said.className = "note";
  said.id = `conflict-${name}-state`;
  group.setAttribute("aria-describedby", said.id);
  group.append(legend, optionButton(name, "mine"), optionButton(name, "theirs"), said);
  return group;
}

function drawGroup(name, conflict) {
  for (const which of ["mine", "theirs"]) {
    const button = $(`conflict-${name}-${which}`);
    setText(button.querySelector("bdi"), describe(name, conflict[which]));
    button.setAttribute("aria-pressed", String(conflict.chosen === which));
  }
  const said = {
    mine: "Yours is kept.",
    theirs: "The value changed elsewhere is taken.",
  }[conflict.chosen] ?? "Not decided yet: choose one.";
  setText($(`conflict-${name}-state`), said);
}

export function drawConflicts() {
  const names = Object.keys(state.conflicts);
  $("conflicts").hidden = names.length === 0;
  // The groups are built once for a set of conflicts, so that the focus stays on a button.
  if (names.join(" ") !== drawnFor) {
    $("conflict-list").replaceChildren(...names.map(buildGroup));
    drawnFor = names.join(" ");
  }
  for (const name of names) drawGroup(name, state.conflicts[name]);
}
