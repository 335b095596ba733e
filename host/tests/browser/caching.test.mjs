// The page's files as the browser gets them from the host itself (no policy laid over): its text
// compressed, and at the next load only asked whether it is current (304), never taken unasked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, open, newPage, assertNoConsoleErrors } from "./harness.mjs";

const current = fixture();

// The page's files that the host answered with status, from its access lines after offset.
function answered(host, offset, status) {
  const paths = new Set();
  for (const line of host.log().slice(offset).split("\n")) {
    const match = line.match(/ GET (\/[^ ?]*)\S* (\d{3}) /);
    if (match && match[1] !== "/webapi" && Number(match[2]) === status) paths.add(match[1]);
  }
  return paths;
}

async function until(check, what) {
  for (let i = 0; i < 50 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(check(), what);
}

test("the page's text comes compressed, and the next load revalidates every file", async () => {
  const { browser, host } = current;
  const page = await newPage(browser, { policy: false });
  try {
    const encodings = new Map();
    page.on("response", async (response) => {
      const { pathname } = new URL(response.url());
      if (pathname === "/webapi") return;
      const headers = await response.allHeaders();
      encodings.set(pathname, [headers["content-encoding"] ?? "", headers["cache-control"], headers.vary]);
    });
    await open(page, host.url);
    for (const file of ["/", "/style.css", "/app.js"]) {
      assert.deepEqual(encodings.get(file), ["gzip", "no-cache", "Accept-Encoding"], file);
    }
    const first = answered(host, 0, 200);
    for (const file of ["/", "/style.css", "/app.js"]) assert.ok(first.has(file), `${file} was fetched`);

    const offset = host.log().length;
    await open(page, host.url);
    await until(() => [...first].every((file) => answered(host, offset, 304).has(file)),
      `every file asked again: ${[...answered(host, offset, 304)]} of ${[...first]}`);
    assert.deepEqual([...answered(host, offset, 200)], [], "files sent whole again");
    assertNoConsoleErrors(page);
  } finally {
    await page.context().close();
  }
});
