// Drives a running lirn-gateway with the official MCP TypeScript client: pairs with
// the one-use code, then initializes, lists the tools and calls lirn_search over
// POST /mcp with the bearer token. Prints one JSON line with what it saw; exits 1 on
// any failure.
//
// Usage: node check.mjs BASE_URL PAIRING_CODE QUERY
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [baseUrl, code, query] = process.argv.slice(2);
if (!baseUrl || !code || !query) {
  console.error("usage: node check.mjs BASE_URL PAIRING_CODE QUERY");
  process.exit(2);
}

async function main() {
  const paired = await fetch(`${baseUrl}/v1/pair`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code }),
  });
  if (paired.status !== 201) throw new Error(`pairing answered ${paired.status}: ${await paired.text()}`);
  const { accessToken } = await paired.json();

  const transport = new StreamableHTTPClientTransport(new URL(`${baseUrl}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${accessToken}` } },
  });
  const client = new Client({ name: "lirn-e2e", version: "1.0.0" });
  await client.connect(transport);

  const server = client.getServerVersion();
  const { tools } = await client.listTools();
  const result = await client.callTool({ name: "lirn_search", arguments: { query } });
  await client.close();

  console.log(JSON.stringify({
    server: server?.name,
    protocol: transport.protocolVersion ?? null,
    tools: tools.map((t) => t.name),
    isError: result.isError ?? false,
    text: result.content?.[0]?.text ?? "",
  }));
}

main().catch((err) => {
  console.error(`mcp client check failed: ${err?.stack ?? err}`);
  process.exit(1);
});
