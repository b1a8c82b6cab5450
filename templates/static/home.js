// Home page: who is signed in, the site counters, the composer and the feed.
// Everything that came from a member (names, post texts, file names) reaches
// the page through textContent or attributes, never as markup.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);

  // Requests are well under the server's 64 MiB body limit even after the
  // data URI's base64 growth, and the browser never holds a huge string.
  const MAX_FILE_BYTES = 25 * 1024 * 1024;

  // ---- talking to the server ----

  // Every API answer is JSON with status 200; failures carry an "error"
  // member. A transport failure or a non-JSON answer becomes an error too,
  // so callers handle one shape.
  async function api(path, options) {
    let response;
    try {
      response = await fetch(path, {
        credentials: "same-origin",
        headers: { Accept: "application/json" },
        ...options,
      });
    } catch (e) {
      return { error: "could not reach the board: " + e.message, unreachable: true };
    }
    const text = await response.text();
    try {
      return JSON.parse(text);
    } catch (e) {
      return { error: `unexpected answer from the board (HTTP ${response.status})` };
    }
  }

  const isError = (answer) =>
    answer !== null && typeof answer === "object" && !Array.isArray(answer) && "error" in answer;

  // ---- who is signed in ----

  async function loadProfile() {
    const me = await api("/api/me");
    if (me?.unreachable) {
      showFeedStatus("empty", "The board cannot be reached.", "Try again in a moment.");
      return false;
    }
    if (isError(me) || typeof me.username !== "string") {
      window.location.replace("/login");
      return false;
    }
    $("who").textContent = me.username;
    return true;
  }

  // ---- site counters ----

  async function loadStats() {
    const stats = await api("/api/stats");
    if (!stats || typeof stats !== "object" || isError(stats)) return;
    $("stat-users").textContent = formatCount(stats.user_count);
    $("stat-public").textContent = formatCount(stats.public_posts);
    $("stat-private").textContent = formatCount(stats.private_posts);
  }

  const formatCount = (n) => (typeof n === "number" ? n.toLocaleString() : "–");

  // ---- the feed ----

  // Time stamps are milliseconds as decimal text; BigInt keeps the order
  // exact however large they are.
  function stampOf(post) {
    try {
      return BigInt(post.timestamp);
    } catch (e) {
      return 0n;
    }
  }

  function newestFirst(a, b) {
    const ta = stampOf(a);
    const tb = stampOf(b);
    if (ta !== tb) return ta < tb ? 1 : -1;
    return (Number(b.id) || 0) - (Number(a.id) || 0);
  }

  function imageUrl(post) {
    const segments = [post.author, String(post.id), post.image].map(encodeURIComponent);
    return "/uploads/" + segments.join("/") + "/";
  }

  function timeElement(stamp) {
    const time = document.createElement("time");
    time.className = "post-time";
    const date = new Date(Number(stamp));
    if (Number.isNaN(date.getTime())) {
      time.textContent = "unknown time";
      return time;
    }
    time.dateTime = date.toISOString();
    time.title = date.toString();
    time.textContent = date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
    return time;
  }

  const SVG = "http://www.w3.org/2000/svg";

  function privateBadge() {
    const badge = document.createElement("span");
    badge.className = "badge";
    const icon = document.createElementNS(SVG, "svg");
    icon.setAttribute("viewBox", "0 0 12 12");
    icon.setAttribute("aria-hidden", "true");
    const lock = document.createElementNS(SVG, "path");
    lock.setAttribute("fill", "currentColor");
    lock.setAttribute(
      "d",
      "M3 5V4a3 3 0 0 1 6 0v1h.5a.5.5 0 0 1 .5.5v5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5v-5a.5.5 0 0 1 .5-.5zm1.5 0h3V4a1.5 1.5 0 0 0-3 0z",
    );
    icon.append(lock);
    badge.append(icon, "Private");
    return badge;
  }

  function postFigure(post) {
    const figure = document.createElement("figure");
    figure.className = "post-figure";
    const img = document.createElement("img");
    img.loading = "lazy";
    img.decoding = "async";
    img.alt = `Image posted by ${post.author}`;
    img.addEventListener("error", () => {
      figure.classList.add("broken");
      figure.textContent = "The image could not be loaded.";
    });
    img.src = imageUrl(post);
    figure.append(img);
    return figure;
  }

  function renderPost(post) {
    const item = document.createElement("li");
    item.className = "card post";
    item.dataset.postId = String(post.id);

    const head = document.createElement("div");
    head.className = "post-head";
    const avatar = document.createElement("span");
    avatar.className = "avatar";
    avatar.setAttribute("aria-hidden", "true");
    avatar.textContent = Array.from(String(post.author))[0] || "?";
    const author = document.createElement("span");
    author.className = "post-author";
    author.textContent = post.author;
    const meta = document.createElement("div");
    meta.className = "post-meta";
    meta.append(author, timeElement(post.timestamp));
    head.append(avatar, meta);
    if (post.is_private) head.append(privateBadge());

    const content = document.createElement("p");
    content.className = "post-content";
    content.textContent = post.content;

    item.append(head, content, postFigure(post));
    return item;
  }

  function showFeedStatus(kind, title, detail) {
    const status = $("feed-status");
    status.className = kind;
    status.textContent = "";
    if (title) {
      const strong = document.createElement("strong");
      strong.textContent = title;
      status.append(strong);
    }
    if (detail) status.append(detail);
    status.hidden = false;
  }

  function updateEmptyState() {
    if ($("feed").children.length === 0) {
      showFeedStatus("empty", "No posts yet.", "Pin the first one with the form above.");
    } else {
      $("feed-status").hidden = true;
    }
  }

  async function loadFeed() {
    const posts = await api("/api/posts");
    if (isError(posts) || !Array.isArray(posts)) {
      const why = isError(posts) ? posts.error : "unexpected answer from the board";
      showFeedStatus("empty", "The posts could not be loaded.", why);
      return;
    }
    $("feed").replaceChildren(...posts.slice().sort(newestFirst).map(renderPost));
    updateEmptyState();
  }

  // ---- the composer: choosing an image ----

  const composer = {
    dataUri: "", // the chosen file as a data URI, once checked
    pick: 0, // counts file choices, so a slow read cannot overwrite a newer one
  };

  const IMAGE_KINDS = {
    "image/png": (b) =>
      b.length >= 8 && [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((v, i) => b[i] === v),
    "image/jpeg": (b) => b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff,
  };

  // A file passes when the browser says PNG or JPEG and its first bytes say
  // so too; a renamed text file or a GIF is caught here, before upload.
  async function checkImageFile(file) {
    if (!Object.hasOwn(IMAGE_KINDS, file.type)) return "Choose a PNG or JPEG image.";
    if (file.size > MAX_FILE_BYTES) return "That image is too large (the limit is 25 MB).";
    const head = new Uint8Array(await file.slice(0, 8).arrayBuffer());
    const looksLikeImage = Object.values(IMAGE_KINDS).some((matches) => matches(head));
    if (!looksLikeImage) return "This file is not a PNG or JPEG image, whatever its name says.";
    return "";
  }

  function readAsDataUri(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(file);
    });
  }

  function clearFile() {
    composer.pick++;
    composer.dataUri = "";
    $("post-file").value = "";
    $("file-preview").hidden = true;
    $("file-preview-img").removeAttribute("src");
  }

  async function onFileChosen() {
    setError("image", "");
    const file = $("post-file").files[0];
    const pick = ++composer.pick;
    composer.dataUri = "";
    $("file-preview").hidden = true;
    if (!file) return;
    let problem;
    let dataUri = "";
    try {
      problem = await checkImageFile(file);
      if (!problem) dataUri = await readAsDataUri(file);
    } catch (e) {
      problem = "The file could not be read.";
    }
    if (pick !== composer.pick) return;
    if (problem) {
      clearFile();
      setError("image", problem);
      return;
    }
    composer.dataUri = dataUri;
    $("file-preview-img").src = dataUri;
    $("file-preview").hidden = false;
  }

  function imageSource() {
    return $("source-url").checked ? "url" : "file";
  }

  function onSourceChanged() {
    const source = imageSource();
    $("file-field").hidden = source !== "file";
    $("url-field").hidden = source !== "url";
    setError("image", "");
  }

  // ---- the composer: errors, next to what caused them ----

  const ERROR_SLOTS = {
    content: { message: "post-content-error", control: () => $("post-content") },
    image: {
      message: "post-image-error",
      control: () => (imageSource() === "url" ? $("post-url") : $("post-file")),
    },
    general: { message: "post-error", control: () => null },
  };

  function setError(slot, text) {
    const { message, control } = ERROR_SLOTS[slot];
    $(message).textContent = text;
    const element = control();
    if (element) {
      if (text) element.setAttribute("aria-invalid", "true");
      else element.removeAttribute("aria-invalid");
    }
  }

  function clearErrors() {
    ["content", "general"].forEach((slot) => setError(slot, ""));
    $("post-url").removeAttribute("aria-invalid");
    $("post-file").removeAttribute("aria-invalid");
    $("post-image-error").textContent = "";
  }

  // The server's texts that concern the image: its own checks, the data URI
  // decoder's messages and the fetch of an image by URL ("Get ...").
  const IMAGE_ERROR_STARTS = [
    "an image is required",
    "invalid image data",
    "invalid media type",
    "missing comma",
    "missing media type",
    "incomplete media type",
    "invalid character",
    "unterminated parameter",
    "expected base64",
    "expected semicolon",
    "unclosed quoted string",
    "invalid escaped character",
    "invalid syntax",
    "invalid URL escape",
    "invalid data character",
    "illegal base64",
    "Get ",
    "parse ",
  ];

  function slotFor(errorText) {
    if (errorText === "post body is required") return "content";
    if (IMAGE_ERROR_STARTS.some((start) => errorText.startsWith(start))) return "image";
    return "general";
  }

  async function showPostError(errorText) {
    const slot = slotFor(errorText);
    setError(slot, errorText);
    const control = ERROR_SLOTS[slot].control();
    if (control) control.focus();
    if (slot !== "general") return;
    // Most likely the session ended in another tab: offer the way back.
    const me = await api("/api/me");
    if (isError(me) && !me?.unreachable) {
      const link = document.createElement("a");
      link.href = "/login";
      link.textContent = "Sign in again";
      $("post-error").append(" ", link);
    }
  }

  // ---- the composer: sending ----

  function currentImage() {
    if (imageSource() === "file") return composer.dataUri;
    const url = $("post-url").value.trim();
    return url ? "url:" + url : "";
  }

  function resetComposer() {
    $("post-content").value = "";
    $("post-url").value = "";
    $("post-private").checked = false;
    clearFile();
  }

  async function onSubmit(event) {
    event.preventDefault();
    clearErrors();
    const body = {
      content: $("post-content").value,
      image: currentImage(),
      is_private: $("post-private").checked,
    };
    const button = $("post-submit");
    button.disabled = true;
    button.textContent = "Posting…";
    try {
      const answer = await api("/api/post", {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify(body),
      });
      if (isError(answer)) {
        await showPostError(String(answer.error));
        return;
      }
      if (!answer || typeof answer !== "object" || answer.id === undefined) {
        await showPostError("unexpected answer from the board");
        return;
      }
      $("feed").prepend(renderPost(answer));
      updateEmptyState();
      resetComposer();
      loadStats();
    } finally {
      button.disabled = false;
      button.textContent = "Post";
    }
  }

  // ---- start ----

  async function start() {
    $("post-file").addEventListener("change", onFileChosen);
    $("file-clear").addEventListener("click", () => {
      clearFile();
      $("post-file").focus();
    });
    document.querySelectorAll('input[name="image-source"]').forEach((radio) =>
      radio.addEventListener("change", onSourceChanged),
    );
    $("composer").addEventListener("submit", onSubmit);
    onSourceChanged();

    if (!(await loadProfile())) return;
    await Promise.all([loadStats(), loadFeed()]);
  }

  start();
})();
