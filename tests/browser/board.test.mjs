// The pages in a real browser against the real server: headless Chromium
// (Debian's package) driven by playwright-core.
//
//   CORKBOARD_BINARY=/path/to/corkboard node --test board.test.mjs
//
// CTest sets CORKBOARD_BINARY. With CORKBOARD_SCREENSHOT=/path/to/file.png the
// home page of the first member, with a few posts on it, is also saved there.
//
// The steps run in order and build on each other: one board, two members.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { landscape, startBoard, startImageServer } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const templates = path.resolve(here, "../../templates");
const CHROMIUM = "/usr/bin/chromium";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  throw new Error(
    `playwright-core is not installed: run "npm install" in ${here} first (${e.message})`,
  );
}
if (!fs.existsSync(CHROMIUM)) {
  throw new Error(`${CHROMIUM} is missing: install Debian's "chromium" package`);
}

const pictures = {
  harbour: landscape({
    sky: [[126, 170, 204], [238, 214, 186]],
    sun: [250, 226, 160],
    hills: [[92, 128, 140], [47, 88, 104]],
  }),
  dusk: landscape({
    sky: [[60, 62, 110], [232, 150, 120]],
    sun: [255, 210, 150],
    hills: [[110, 80, 110], [60, 48, 78]],
  }),
  meadow: landscape({
    sky: [[170, 210, 230], [240, 236, 210]],
    sun: [255, 244, 200],
    hills: [[140, 170, 110], [88, 128, 80]],
  }),
  forest: landscape({
    sky: [[200, 220, 214], [244, 232, 210]],
    sun: [246, 200, 130],
    hills: [[96, 130, 112], [52, 86, 70]],
  }),
};

// Every run has a fresh board, so fixed names never collide.
const alice = { name: "Alice", password: "correct horse!" };
const bob = { name: "robin_k", password: "(sunny) day~42" };

const texts = {
  harbour: 'Morning at the harbour & the first ferry is out. "Calm seas."',
  secret: "Note to self: the spare key is under the blue flowerpot.",
  byUrl: "Found this one online: dusk over the old quarry.",
  bobs: "Meadow walk this afternoon, anyone joining?",
  // Markup in a post must come out as text.
  markup: 'Draft <b>bold</b> <img src=x onerror="window.pwned=1"> & more',
};

let board;
let imageServer;
let browser;
let visitor; // a signed-out browser, kept for the tests that need one
let alicePage;

before(async () => {
  board = await startBoard({ binary: process.env.CORKBOARD_BINARY, templates });
  imageServer = await startImageServer(pictures.dusk);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
});

after(async () => {
  await browser?.close();
  await imageServer?.close();
  board?.stop();
});

async function newPage(viewport = { width: 960, height: 1200 }) {
  const context = await browser.newContext({ viewport, baseURL: board.url });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.problems = problems;
  return page;
}

const textOf = (page, selector) => page.locator(selector).textContent();

async function waitForText(page, selector, expected) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel)?.textContent === want,
    [selector, expected],
  );
}

async function register(page, member) {
  await page.goto("/login");
  await page.fill("#register-username", member.name);
  await page.fill("#register-password", member.password);
  await Promise.all([page.waitForURL((url) => url.pathname === "/"), page.click("text=Create account")]);
  await waitForText(page, "#who", member.name);
}

// The feed item holding `content`, once it is shown.
function postItem(page, content) {
  return page.locator("#feed > li", { has: page.locator(".post-content", { hasText: content }) });
}

// Waits until the post's image has loaded (or failed) and returns what the
// browser decoded.
async function loadedImage(item) {
  await item.scrollIntoViewIfNeeded();
  const handle = await item.elementHandle();
  const page = item.page();
  await page.waitForFunction(
    (li) => li.querySelector(".post-figure.broken") || (li.querySelector("img")?.complete && li.querySelector("img").naturalWidth > 0),
    handle,
  );
  return handle.evaluate((li) => {
    const img = li.querySelector("img");
    return img ? { width: img.naturalWidth, height: img.naturalHeight, src: img.getAttribute("src") } : null;
  });
}

async function chooseFile(page, name, mimeType, buffer) {
  await page.check("#source-file");
  await page.setInputFiles("#post-file", { name, mimeType, buffer });
}

async function submitPost(page) {
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/post"));
  await page.click("#post-submit");
  return (await answer).json();
}

// Every form control is named by a label, for screen readers and for the
// click target.
async function unlabelledControls(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("input, textarea, select, button")]
      .filter((el) => el.type !== "hidden")
      .filter((el) => !(el.labels?.length || el.getAttribute("aria-label") || (el.tagName === "BUTTON" && el.textContent.trim())))
      .map((el) => el.id || el.outerHTML),
  );
}

test("a signed-out visit to / lands on the sign-in page", async () => {
  visitor = await newPage();
  await visitor.goto("/");
  assert.equal(new URL(visitor.url()).pathname, "/login");
  await visitor.locator("#signin-form").waitFor();
  assert.deepEqual(await unlabelledControls(visitor), []);
  assert.equal(await visitor.locator("#server-error").isHidden(), true, "no message without ?e=");
});

test("the sign-in page shows the server's message as text, never as markup", async () => {
  const message = '<img src=x onerror="window.pwned=1"> & more';
  await visitor.goto("/login?e=" + encodeURIComponent(message));
  await visitor.locator("#server-error").waitFor();
  assert.equal(await textOf(visitor, "#server-error"), message);
  assert.equal(await visitor.locator("#server-error *").count(), 0);
  assert.equal(await visitor.evaluate(() => window.pwned), undefined);
});

test("a new member registers and finds an empty board", async () => {
  alicePage = await newPage();
  await register(alicePage, alice);
  await waitForText(alicePage, "#feed-status strong", "No posts yet.");
  // Fresh board: the administrator and this member; the administrator's seed
  // post is private and not this member's.
  await waitForText(alicePage, "#stat-users", "2");
  assert.equal(await textOf(alicePage, "#stat-public"), "0");
  assert.equal(await textOf(alicePage, "#stat-private"), "1");
  assert.deepEqual(await unlabelledControls(alicePage), []);
});

test("the composer works from the keyboard, with a visible focus", async () => {
  const page = alicePage;
  const focused = () =>
    page.evaluate(() => ({
      id: document.activeElement.id,
      ring: getComputedStyle(
        document.activeElement.matches("input[type=radio]")
          ? document.activeElement.nextElementSibling // the drawn segment
          : document.activeElement,
      ).boxShadow,
    }));
  await page.focus("#post-content");
  await page.keyboard.press("Tab");
  let now = await focused();
  assert.equal(now.id, "source-file");
  assert.notEqual(now.ring, "none");
  await page.keyboard.press("ArrowRight");
  assert.equal((await focused()).id, "source-url");
  await page.locator("#post-url").waitFor();
  assert.equal(await page.locator("#file-field").isHidden(), true);
  await page.keyboard.press("Tab");
  now = await focused();
  assert.equal(now.id, "post-url");
  assert.notEqual(now.ring, "none");
  await page.keyboard.press("Tab");
  assert.equal((await focused()).id, "post-private");
  await page.keyboard.press("Space");
  assert.equal(await page.isChecked("#post-private"), true);
  await page.keyboard.press("Space");
  await page.check("#source-file");
});

test("the composer refuses files that are not PNG or JPEG before sending", async () => {
  const page = alicePage;
  const sent = [];
  const watch = (r) => r.url().endsWith("/api/post") && sent.push(r.url());
  page.on("request", watch);
  const cases = [
    // [why, file name, type the browser reports, bytes]
    ["a GIF", "anim.gif", "image/gif", Buffer.from("GIF89a\x01\x00\x01\x00", "latin1")],
    ["text named .png", "notes.png", "image/png", Buffer.from("just some text, honestly")],
    ["an empty file", "empty.jpg", "image/jpeg", Buffer.alloc(0)],
  ];
  for (const [why, name, type, bytes] of cases) {
    await chooseFile(page, name, type, bytes);
    await page.waitForFunction(() => document.querySelector("#post-image-error").textContent !== "");
    assert.match(await textOf(page, "#post-image-error"), /PNG or JPEG/, why);
    assert.equal(await page.locator("#file-preview").isHidden(), true, why);
    assert.equal(await page.inputValue("#post-file"), "", `${why}: the choice is cleared`);
  }
  page.off("request", watch);
  assert.deepEqual(sent, []);
});

test("the server's post errors appear next to their cause", async () => {
  const page = alicePage;
  // No text: the server's "post body is required" goes under the text box.
  await chooseFile(page, "harbour.png", "image/png", pictures.harbour);
  await page.locator("#file-preview").waitFor();
  await page.fill("#post-content", "");
  assert.deepEqual(await submitPost(page), { error: "post body is required" });
  await waitForText(page, "#post-content-error", "post body is required");
  assert.equal(await page.getAttribute("#post-content", "aria-invalid"), "true");

  // An image address the board fetches but refuses by its extension.
  await page.fill("#post-content", "this one will not go up");
  await page.check("#source-url");
  await page.fill("#post-url", `${imageServer.url}/drawing.svg`);
  assert.deepEqual(await submitPost(page), { error: "invalid media type" });
  await waitForText(page, "#post-image-error", "invalid media type");
  assert.equal(await textOf(page, "#post-content-error"), "", "the earlier error is cleared");
  assert.equal(await page.locator("#feed > li").count(), 0);
});

test("a member posts a PNG from a file and sees it in the feed", async () => {
  const page = alicePage;
  await page.fill("#post-content", texts.harbour);
  await chooseFile(page, "harbour.png", "image/png", pictures.harbour);
  await page.locator("#file-preview").waitFor();
  const answer = await submitPost(page);
  assert.equal(answer.error, undefined, answer.error);
  assert.equal(answer.image, "image.png");
  assert.equal(answer.is_private, false);

  const item = postItem(page, "first ferry");
  await item.waitFor();
  assert.equal(await item.locator(".post-content").textContent(), texts.harbour);
  assert.equal(await item.locator(".post-author").textContent(), alice.name);
  assert.equal(await item.locator(".badge").count(), 0);
  const image = await loadedImage(item);
  assert.deepEqual(image, {
    width: 480,
    height: 270,
    src: `/uploads/${alice.name}/${answer.id}/image.png/`,
  });
  // The composer is ready for the next post, and the counters follow.
  assert.equal(await page.inputValue("#post-content"), "");
  assert.equal(await page.locator("#file-preview").isHidden(), true);
  await waitForText(page, "#stat-public", "1");
  assert.equal(await page.locator("#feed-status").isHidden(), true);
});

// A JPEG drawn by the browser itself from one of our PNG pictures.
async function jpegFrom(page, png) {
  const base64 = await page.evaluate(async (pngBase64) => {
    const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${pngBase64}`)).blob());
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    canvas.getContext("2d").drawImage(bitmap, 0, 0);
    const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary);
  }, png.toString("base64"));
  return Buffer.from(base64, "base64");
}

test("a member posts a private JPEG, shown first with a badge", async () => {
  const page = alicePage;
  await page.fill("#post-content", texts.secret);
  const jpeg = await jpegFrom(page, pictures.forest);
  assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  await chooseFile(page, "forest.jpg", "image/jpeg", jpeg);
  await page.locator("#file-preview").waitFor();
  await page.check("#post-private");
  const answer = await submitPost(page);
  assert.equal(answer.is_private, true);

  const first = page.locator("#feed > li").first();
  await waitForText(page, "#feed > li:first-child .post-content", texts.secret);
  assert.equal((await first.locator(".badge").textContent()).trim(), "Private");
  assert.equal((await loadedImage(first)).width, 480);
  assert.equal(await page.isChecked("#post-private"), false, "the switch resets");
  await waitForText(page, "#stat-private", "2");
});

test("a member posts an image by its web address", async () => {
  const page = alicePage;
  await page.fill("#post-content", texts.byUrl);
  await page.check("#source-url");
  // A blank in the last path element: the stored file name has one too, so
  // the feed must encode it in the image address.
  await page.fill("#post-url", `${imageServer.url}/pictures/old%20quarry.png`);
  const answer = await submitPost(page);
  assert.equal(answer.image, "old quarry.png", JSON.stringify(answer));
  assert.ok(imageServer.requests.includes("/pictures/old%20quarry.png"));

  const item = postItem(page, "old quarry");
  const image = await loadedImage(item);
  assert.equal(image?.src, `/uploads/${alice.name}/${answer.id}/old%20quarry.png/`);
  assert.equal(image.width, 480);
});

test("another member sees the public posts but not the private one", async () => {
  const page = await newPage({ width: 390, height: 844 }); // a phone
  await register(page, bob);
  const harbour = postItem(page, "first ferry");
  await harbour.waitFor();
  assert.equal(await harbour.locator(".post-author").textContent(), alice.name);
  assert.equal((await loadedImage(harbour)).width, 480);
  assert.equal((await loadedImage(postItem(page, "old quarry"))).width, 480);
  assert.equal(await page.locator("#feed > li").count(), 2);
  assert.equal(await postItem(page, "spare key").count(), 0);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than a phone screen`);
  // Private posts are counted for everyone, even when not shown.
  await waitForText(page, "#stat-private", "2");

  await page.fill("#post-content", texts.bobs);
  await chooseFile(page, "meadow.png", "image/png", pictures.meadow);
  await page.locator("#file-preview").waitFor();
  assert.equal((await submitPost(page)).author, bob.name);

  // Kept private, so the first member's home page (and screenshot) does not
  // show it.
  await page.fill("#post-content", texts.markup);
  await chooseFile(page, "meadow.png", "image/png", pictures.meadow);
  await page.locator("#file-preview").waitFor();
  await page.check("#post-private");
  await submitPost(page);
  await waitForText(page, "#feed > li:first-child .post-content", texts.markup);
  assert.equal(await page.locator("#feed > li:first-child .post-content *").count(), 0);
  await loadedImage(page.locator("#feed > li").first());
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the home page with a few posts, newest first", async () => {
  const page = alicePage;
  await page.reload();
  await waitForText(page, "#feed > li:first-child .post-content", texts.bobs);
  const order = await page.locator("#feed .post-content").allTextContents();
  assert.deepEqual(order, [texts.bobs, texts.byUrl, texts.secret, texts.harbour]);
  for (const item of await page.locator("#feed > li").all()) {
    assert.equal((await loadedImage(item))?.width, 480);
  }
  await waitForText(page, "#stat-users", "3");
  assert.deepEqual(page.problems, []);
  const target = process.env.CORKBOARD_SCREENSHOT;
  if (target) {
    await page.setViewportSize({ width: 960, height: 1640 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: target });
  }
});

test("a wrong password shows the error on the sign-in page", async () => {
  const page = visitor;
  await page.goto("/login");
  await page.fill("#signin-username", alice.name);
  await page.fill("#signin-password", "not the password");
  await Promise.all([
    page.waitForURL((url) => url.pathname === "/login" && url.searchParams.has("e")),
    page.click("#signin-form button[type=submit]"),
  ]);
  await page.locator("#server-error").waitFor();
  assert.equal(await textOf(page, "#server-error"), "incorrect username or password");
  await page.context().close();
});

test("signing out returns to the sign-in page, and stays signed out", async () => {
  const page = alicePage;
  await Promise.all([page.waitForURL((url) => url.pathname === "/login"), page.click("text=Sign out")]);
  await page.locator("#signin-form").waitFor();
  await page.goto("/");
  assert.equal(new URL(page.url()).pathname, "/login");
  await page.context().close();
});
