// A crash-report collector on loopback. The webview posts across origins, so
// it answers the CORS preflight as a hosted collector does.

import { createServer } from "node:http";

export async function startCollector({ delayMs = 0, never = false } = {}) {
  const reports = [];
  const pending = [];
  const server = createServer((req, res) => {
    res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type, X-Torvex-Crash-Key");
    res.setHeader("Access-Control-Allow-Methods", "POST");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      try {
        reports.push({ key: req.headers["x-torvex-crash-key"], url: req.url, report: JSON.parse(body) });
      } catch {
        reports.push({ key: req.headers["x-torvex-crash-key"], url: req.url, report: null });
      }
      if (never) {
        pending.push(res);
        return;
      }
      setTimeout(() => res.writeHead(200).end(), delayMs);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    endpoint: `http://0123456789abcdef0123456789abcdef@127.0.0.1:${port}/7`,
    reports,
    close: () =>
      new Promise((resolve) => {
        for (const res of pending) res.destroy();
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
