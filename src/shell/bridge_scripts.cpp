/*
 * Builds the two halves of the page bridge as JavaScript source text. Each half is one strict-mode
 * function that runs as soon as it is defined. It stops at once unless it is in a top frame on
 * ORIGIN; otherwise it takes its built-ins, runs the link handshake and then its own half. The
 * relay half owns the message handler and the document key, and turns each call event into a post
 * to the handler. The page half exposes invoke and keeps each call's promise under a number until
 * a reply settles it. The two halves share one detached element, and the page half uses it only
 * after the relay sends SECRET in a HELLO event.
 */
#include "shell/bridge_scripts.h"

#include "base/json.h"

namespace ktl::bridge {
namespace {

// The two halves find each other through a detached element that one of them
// offers on the document while no page script has run yet: each side listens
// for an offer and makes one; the side that hears the other's offer takes
// that element and answers on it. After that they only talk through events
// on the element, which no page script can reach. The event names matter
// only for that first moment. `adopted` runs when a side takes the element
// (before anything is sent on it), `linked` once both sides hold it.
constexpr std::string_view kLink = R"JS(
  const OFFER = "ktl-bridge-offer", ANSWER = "ktl-bridge-answer";
  const link = (adopted, linked) => {
    let channel = null;
    const mine = createElement(doc, "ktl-bridge");
    const adopt = (element) => {
      channel = element;
      adopted(element);
    };
    const onOffer = (event) => {
      const element = relatedOf(event);
      if (!element || element === mine || channel) return;
      stopNow(event);
      removeListener(doc, OFFER, onOffer, true);
      adopt(element);
      dispatch(element, new EventC(ANSWER));
      linked(element);
    };
    addListener(mine, ANSWER, () => {
      if (channel) return;
      removeListener(doc, OFFER, onOffer, true);
      adopt(mine);
      linked(mine);
    });
    addListener(doc, OFFER, onOffer, true);
    const init = create(null);
    init.relatedTarget = mine;
    dispatch(doc, new MouseEventC(OFFER, init));
    return () => channel;
  };
)JS";

// Built-ins both halves use, taken at the start of the document.
constexpr std::string_view kCaptured = R"JS(
  const O = Object;
  const uncurry = (f) => Function.prototype.call.bind(f);
  const create = O.create, freeze = O.freeze, defineProperty = O.defineProperty;
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const removeListener = uncurry(EventTarget.prototype.removeEventListener);
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const stopNow = uncurry(Event.prototype.stopImmediatePropagation);
  const detailOf = uncurry(O.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
  const relatedOf = uncurry(O.getOwnPropertyDescriptor(MouseEvent.prototype, "relatedTarget").get);
  const createElement = uncurry(Document.prototype.createElement);
  const doc = document;
  const EventC = Event, MouseEventC = MouseEvent, CustomEventC = CustomEvent;
  const PromiseC = Promise, StringC = String, stringify = JSON.stringify, parse = JSON.parse;
  const CALL = "ktl-bridge-call", REPLY = "ktl-bridge-reply", HELLO = "ktl-bridge-hello";
  const PART = "ktl-bridge-part", TEXT = "ktl-bridge-text";
  const send = (element, type, detail) => {
    const init = create(null);
    init.detail = detail;
    dispatch(element, new CustomEventC(type, init));
  };
)JS";

// Each CALL becomes a post of [key, "call", command, args], and the reply's first letter picks the
// answer. "j" and "e" pass their text on, "E" is an error given as JSON that is parsed first, "b"
// is Base64 bytes sent as a single part, and "s" describes a sliced reply. Slice i is posted as
// [key, "slice", id, i] in parallel with the others and lands at offset i * sliceBytes; with 1 MiB
// slices, slice 2 starts at 2097152. decodedSize takes 3 bytes per 4 characters less the padding:
// "QUJD" gives 3 and "QUI=" gives 2. Any thrown value is sent back as an "e" answer. A call made
// without a key waits until the key arrives or KEY_WAIT_MS passes, then posts whatever key it
// holds.
constexpr std::string_view kRelay = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[NAME];
  if (!handler) return;
  // Once per window: a document rewritten by document.open keeps its window
  // (and this world's globals), and the page's scripts ran in it before.
  if (O.getOwnPropertyDescriptor(window, "__ktlRelayRan")) return;
  defineProperty(window, "__ktlRelayRan", create(null));
  // Window "main" has no opener; a pop-up has one, or the user agent mark
  // when the page took its opener away. Both read here, in this world.
  if (window.opener !== null || StringC(navigator.userAgent).endsWith(POPUP_MARK)) return;
  const post = (message) => handler.postMessage(message);
  // The document's key, set natively in this world when the document was
  // committed; it may arrive after the page's first scripts have called, so
  // calls wait for it (for a while: without it they are refused anyway).
  let key = typeof window.__ktlBridgeKey === "string" ? window.__ktlBridgeKey : "";
  let keyWaiters = [];
  defineProperty(window, "__ktlBridgeKey", {
    configurable: false,
    get: () => key,
    set: (value) => {
      key = StringC(value);
      const waiting = keyWaiters;
      keyWaiters = [];
      for (const resume of waiting) resume();
    },
  });
  const keyReady = () =>
    key ? PromiseC.resolve() : new PromiseC((resume) => {
      keyWaiters.push(resume);
      setTimeout(resume, KEY_WAIT_MS);
    });
  const answer = (id, tag, value) => {
    const channel = linked();
    if (channel) send(channel, REPLY, [id, tag, value]);
  };
  // Bytes reach the page half as their Base64 text, which it decodes: a
  // string crosses between the worlds as it is, where a typed array (an
  // object) would be copied whole on the way. A byte reply is its size ("n"),
  // then each part as its offset followed by its text, then its end ("d").
  const part = (id, offset, text) => {
    const channel = linked();
    if (!channel) return;
    send(channel, PART, [id, offset]);
    send(channel, TEXT, text);
  };
  const decodedSize = (text) =>
    (text.length / 4) * 3 - (text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0);
  const fetchSlices = async (id, info) => {
    answer(id, "n", info.size);
    const parts = [];
    for (let i = 0; i < info.slices; ++i) {
      parts.push(post([key, "slice", info.id, StringC(i)]).then((reply) => {
        if (reply[0] !== "b") throw reply.slice(1);
        part(id, i * info.sliceBytes, reply.slice(1));
      }));
    }
    await PromiseC.all(parts);
    answer(id, "d", null);
  };
  const onCall = async (event) => {
    const detail = detailOf(event);
    if (!Array.isArray(detail) || detail.length !== 3) return;
    const [id, command, args] = detail;
    try {
      if (!key) await keyReady();
      const reply = await post([key, "call", StringC(command), StringC(args)]);
      const tag = reply[0], body = reply.slice(1);
      if (tag === "j" || tag === "e") answer(id, tag, body);
      else if (tag === "E") answer(id, "e", parse(body));
      else if (tag === "b") {
        answer(id, "n", decodedSize(body));
        part(id, 0, body);
        answer(id, "d", null);
      } else if (tag === "s") await fetchSlices(id, parse(body));
      else answer(id, "e", "The desktop bridge gave an unknown reply.");
    } catch (error) {
      answer(id, "e", typeof error === "string" ? error : StringC((error && error.message) || error));
    }
  };
  const linked = link((channel) => addListener(channel, CALL, onCall), (channel) => send(channel, HELLO, SECRET));
)JS";

// invoke gives each call the next number (1, 2, …), stores its resolve and reject in pending, and
// sends [id, command, argsText]. Missing args are sent as "{}", and args that stringify turns into
// undefined, such as a function, are sent as "null". An "n" reply makes a zeroed Uint8Array of
// that size and keeps the call waiting. Each PART records [id, offset] for the TEXT event that
// follows, which decodes into the array at that offset, using setFromBase64 where it exists and
// atob otherwise. A "d" reply resolves with the array; "j" parses; "e" rejects. Until a HELLO
// carries SECRET, linked returns null, so invoke rejects at once.
constexpr std::string_view kPage = R"JS(
  const Uint8C = Uint8Array, subarray = uncurry(O.getPrototypeOf(Uint8Array.prototype).subarray);
  const setFromBase64 = Uint8Array.prototype.setFromBase64 ? uncurry(Uint8Array.prototype.setFromBase64) : null;
  const atobC = atob, charCodeAt = uncurry(String.prototype.charCodeAt);
  const decodeInto = (bytes, offset, text) => {
    if (setFromBase64) {
      setFromBase64(subarray(bytes, offset), text);
      return;
    }
    const binary = atobC(text);
    for (let i = 0; i < binary.length; ++i) bytes[offset + i] = charCodeAt(binary, i);
  };
  const pending = create(null);
  let next = 0;
  // The part whose text comes next: [id, offset].
  let partAt = null;
  const onPart = (event) => {
    partAt = detailOf(event);
  };
  const onText = (event) => {
    const at = partAt;
    partAt = null;
    const text = detailOf(event);
    const waiting = at && pending[at[0]];
    if (!waiting || !waiting.bytes || typeof text !== "string") return;
    try {
      decodeInto(waiting.bytes, at[1], text);
    } catch (error) {
      delete pending[at[0]];
      waiting.reject(StringC(error));
    }
  };
  const onReply = (event) => {
    const detail = detailOf(event);
    if (!detail) return;
    const id = detail[0], tag = detail[1], value = detail[2];
    const waiting = pending[id];
    if (!waiting) return;
    if (tag === "n") {
      waiting.bytes = new Uint8C(value);
      return;
    }
    delete pending[id];
    if (tag === "d") waiting.resolve(waiting.bytes);
    else if (tag === "e") waiting.reject(value);
    else if (tag === "j") {
      let parsed;
      try {
        parsed = parse(value);
      } catch (error) {
        waiting.reject(StringC(error));
        return;
      }
      waiting.resolve(parsed);
    } else waiting.reject("The desktop bridge gave an unknown reply.");
  };
  // Set once the relay has linked (during the start of the document).
  let linked = () => null;
  const invoke = (command, args) =>
    new PromiseC((resolve, reject) => {
      const channel = linked();
      if (!channel) {
        reject("The desktop bridge is not available.");
        return;
      }
      let text;
      try {
        text = args === undefined ? "{}" : stringify(args);
      } catch (error) {
        reject(StringC(error));
        return;
      }
      if (text === undefined) text = "null";
      const id = ++next;
      const waiting = create(null);
      waiting.resolve = resolve;
      waiting.reject = reject;
      pending[id] = waiting;
      send(channel, CALL, [id, StringC(command), text]);
    });
  const ipc = create(null);
  ipc.invoke = invoke;
  const property = create(null);
  property.value = freeze(ipc);
  // The relay's word that this is window "main": only then do the objects
  // exist. An answer from anything else leaves this window without them.
  let confirmed = false;
  const onHello = (event) => {
    if (confirmed || detailOf(event) !== SECRET) return;
    confirmed = true;
    defineProperty(window, "__KTL_IPC__", property);
    desktopGlobal();
  };
  const channelOf = link((channel) => {
    addListener(channel, REPLY, onReply);
    addListener(channel, PART, onPart);
    addListener(channel, TEXT, onText);
    addListener(channel, HELLO, onHello);
  }, () => {});
  linked = () => (confirmed ? channelOf() : null);
)JS";

// Writes the text as a JSON string literal, with its quotes and escapes, so that it reads back as
// the same JavaScript string inside the script source.
std::string quoted(std::string_view text) { return json::compact(json::Value(std::string(text))); }

// The pieces go in a fixed order: constants, extra, kCaptured, kLink, then the body, all inside
// one function. kLink and both bodies use kCaptured's names while the function runs, so kCaptured
// must come before them. The function then runs at once.
std::string wrap(std::string_view origin, std::string_view link_secret, std::string_view body,
                 std::string_view extra = {}) {
  // "use strict" must be the function's first statement to take effect, which is why it comes
  // before the constants.
  std::string s = "(() => {\n  \"use strict\";\n  const ORIGIN = " + quoted(origin);
  s += ";\n  const NAME = " + quoted(kHandlerName);
  s += ";\n  const SECRET = " + quoted(link_secret);
  s += ";\n  const POPUP_MARK = " + quoted(kPopupAgentMark);
  // The guard runs before anything is captured or offered. A subframe or a document of another
  // origin therefore gets neither half, not even the link element. KEY_WAIT_MS is the number of
  // milliseconds the relay lets a call wait for the document's key.
  s += ";\n  const KEY_WAIT_MS = 3000;\n  if (window.top !== window || window.location.origin !== ORIGIN) return;";
  // Only the page half passes extra, which declares desktopGlobal before the shared code that
  // follows.
  s += extra;
  s += kCaptured;
  s += kLink;
  s += body;
  s += "})();\n";
  return s;
}

}  // namespace

// The relay adds nothing between the constants and the shared code.
std::string relay_script(std::string_view origin, std::string_view link_secret) {
  return wrap(origin, link_secret, kRelay);
}

// desktop_global is pasted as it is into the body of desktopGlobal, so it must be statements that
// are valid inside a function. They run only from onHello, once, after the relay has sent the
// right secret.
std::string page_script(std::string_view origin, std::string_view link_secret, std::string_view desktop_global) {
  std::string extra = "\n  const desktopGlobal = () => {\n";
  extra += desktop_global;
  extra += "  };";
  return wrap(origin, link_secret, kPage, extra);
}

}  // namespace ktl::bridge
