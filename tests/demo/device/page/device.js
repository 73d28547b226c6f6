// The device page: the screen through noVNC, herald's notes as banners, and
// the home bar. Everything reconnects by itself when the demo restarts.
import RFB from "/novnc/core/rfb.js";

const display = document.getElementById("display");
const offline = document.getElementById("offline");
const banners = document.getElementById("banners");
const link = document.getElementById("link");
let rfb = null;

function post(path, body) {
    return fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                         body: JSON.stringify(body || {}) }).catch(() => null);
}

function connectScreen() {
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/vnc";
    rfb = new RFB(display, url, { wsProtocols: ["binary"] });
    rfb.scaleViewport = true;
    rfb.resizeSession = false;
    rfb.addEventListener("connect", () => {
        offline.hidden = true;
        link.classList.add("up");
        document.body.dataset.screen = "up";
    });
    rfb.addEventListener("disconnect", () => {
        offline.hidden = false;
        link.classList.remove("up");
        document.body.dataset.screen = "down";
        rfb = null;
        setTimeout(connectScreen, 1000);
    });
}

function banner(note) {
    let b = document.getElementById("note-" + note.id);
    if (!b) {
        b = document.createElement("div");
        b.className = "banner";
        b.id = "note-" + note.id;
        b.dataset.id = note.id;
        b.innerHTML = '<div class="head"><span class="app"></span><span class="time"></span></div>' +
            '<div class="summary"></div><div class="body"></div>' +
            '<button class="dismiss" title="Dismiss" aria-label="Dismiss">&times;</button>';
        b.addEventListener("click", () => post("/open", { id: note.id }));
        b.querySelector(".dismiss").addEventListener("click", (ev) => {
            ev.stopPropagation();
            post("/dismiss", { id: note.id });
        });
        banners.prepend(b);
    }
    // Texts come from anyone who can post a note: shown as text, never as markup.
    b.querySelector(".app").textContent = note.app_name || note.app;
    b.querySelector(".time").textContent = note.time;
    b.querySelector(".summary").textContent = note.summary;
    b.querySelector(".body").textContent = note.body;
}

function listen() {
    const events = new EventSource("/events");
    events.onmessage = (m) => {
        const e = JSON.parse(m.data);
        if (e.kind === "reset") banners.replaceChildren();
        else if (e.kind === "add") banner(e);
        else if (e.kind === "remove") document.getElementById("note-" + e.id)?.remove();
    };
    // EventSource retries by itself; a page whose key is gone starts over.
    events.onerror = () => {
        if (events.readyState === EventSource.CLOSED) setTimeout(listen, 2000);
    };
}

function tick() {
    const now = new Date();
    document.getElementById("clock").textContent =
        String(now.getHours()).padStart(2, "0") + ":" + String(now.getMinutes()).padStart(2, "0");
}

document.getElementById("home").addEventListener("click", () => post("/home"));
fetch("/info").then((r) => r.json()).then((info) => {
    document.getElementById("adb-port").textContent = info.adb_port;
}).catch(() => {});
tick();
setInterval(tick, 10000);
listen();
connectScreen();
