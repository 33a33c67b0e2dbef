"use strict";

const PRAVEL = "@KTL_PRAVEL_ORIGIN@/";
const OPEN_TIMEOUT_MS = 10000;
const AUTOMATIC_REOPENS = 3;
const REOPENS_KEY = "ktl.loader.automatic-reopens";

const opening = document.getElementById("opening");
const offline = document.getElementById("offline");
const retry = document.getElementById("retry");

let timer = 0;
let reopened = 0;

try {
  const stored = Number(window.sessionStorage.getItem(REOPENS_KEY));
  if (stored) reopened = stored;
} catch {
  // No session storage: this page keeps its own count.
}

function show(state) {
  opening.hidden = state !== "opening";
  offline.hidden = state !== "offline";
  if (state === "offline") retry.focus();
}

function open() {
  clearTimeout(timer);
  if (!navigator.onLine) {
    show("offline");
    return;
  }
  show("opening");
  timer = setTimeout(() => show("offline"), OPEN_TIMEOUT_MS);
  window.location.replace(PRAVEL);
}

retry.addEventListener("click", open);

window.addEventListener("online", () => {
  if (offline.hidden) return;
  if (reopened >= AUTOMATIC_REOPENS) return;
  reopened += 1;
  try {
    window.sessionStorage.setItem(REOPENS_KEY, String(reopened));
  } catch {
    // The count holds on this page only.
  }
  open();
});

window.addEventListener("offline", () => show("offline"));

open();
