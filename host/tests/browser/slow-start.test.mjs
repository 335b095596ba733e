// The page waits for "set" longer than the host can take: the limit comes from the same
// time-limits.json that the host and the platform are built with. The slowest failing start is
// made for real: a call that waits for the module behind another "set", then a stop that takes
// nearly the script limit, a start that runs past it, and the start with the previous settings
// that runs past it too.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { fixture, api, open, serviceScript, assertAccessible, NOT_STARTED, TIME_LIMITS, SET_LIMIT_MS, HOST_WORST_SET_MS } from "./harness.mjs";

const current = fixture();
const OLD_LIMIT_MS = 15000; // what the page gave "set" before: shorter than this case takes

test("the slowest failing start ends in its message, not in the page giving up", async () => {
  const { page, host, root } = current;
  assert.ok(SET_LIMIT_MS > HOST_WORST_SET_MS, "the page's limit is above the host's worst case");
  await api(host.url, "set", { tunnel_enable: true, tunnel_auth: false });
  const nearlyLimit = TIME_LIMITS.script_seconds - 0.3;
  // A start succeeds once after the file "start-once" is made, and runs past the limit otherwise.
  const once = path.join(root, "start-once");
  serviceScript(root, `case "$1" in
  stop) sleep ${nearlyLimit} ;;
  start) if [ -e ${once} ]; then rm ${once}; exit 0; fi; sleep ${TIME_LIMITS.script_seconds * 4} ;;
esac`);
  await open(page, host.url);

  // When the page's "set" leaves, another client's "set" (curl, say) has the module already.
  let other = null;
  let sentAt = 0;
  await page.route("**/webapi", async (route) => {
    if (JSON.parse(route.request().postData()).method === "set" && !other) {
      writeFileSync(once, "");
      other = api(host.url, "set", { tunnel_enable: true, tunnel_auth: false, tunnel_isp: "isp-other" });
      await new Promise((resolve) => setTimeout(resolve, 300));
      sentAt = Date.now();
    }
    await route.fallback();
  });
  await page.getByLabel("Provider").fill("isp-slow");
  await page.getByRole("button", { name: "Save" }).click();
  const error = page.locator("#error-message");
  await error.filter({ hasText: NOT_STARTED }).waitFor({ timeout: SET_LIMIT_MS + 10000 });
  const took = Date.now() - sentAt;
  assert.ok(took > OLD_LIMIT_MS, `the failing "set" took ${took} ms`);
  assert.ok(took < SET_LIMIT_MS, `the failing "set" took ${took} ms, over the page's limit`);
  assert.equal(await error.textContent(), `${NOT_STARTED}, but the tunnel could not be restarted.`);
  assert.equal((await other).success, true);
  assert.equal(await page.getByLabel("Provider").inputValue(), "isp-slow", "the edit stays");
  assert.equal(await page.evaluate(() => document.activeElement.id), "error-message");
  await assertAccessible(page, "after the slowest failing start");
});
