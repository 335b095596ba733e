// The page's whole suite once more, against a host that speaks HTTPS with a certificate given
// to it: Chromium is told to ignore that no authority signed it, Node's fetch trusts it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const SCREENSHOTS = process.env.SCREENSHOT_DIR ?? path.resolve("../../../build/browser");

test("the settings page over HTTPS", () => {
  const folder = mkdtempSync(path.join(tmpdir(), `vexa-page-tls-${process.pid}-`));
  try {
    const cert = path.join(folder, "cert.pem");
    const key = path.join(folder, "key.pem");
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
      "-keyout", key, "-out", cert,
    ], { stdio: "ignore" });
    chmodSync(key, 0o600);
    // A suite of its own, not a part of this one's run.
    const { NODE_TEST_CONTEXT, ...environment } = process.env;
    const run = spawnSync(process.execPath, ["--test", "--test-concurrency=1", "settings.test.mjs"], {
      stdio: "inherit",
      env: {
        ...environment,
        WEBAPI_TLS_CERT: cert,
        WEBAPI_TLS_KEY: key,
        NODE_EXTRA_CA_CERTS: cert,
        SCREENSHOT_DIR: path.join(SCREENSHOTS, "https"),
      },
    });
    assert.equal(run.status, 0, "the suite failed over HTTPS");
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
