// An engine client for the providers' tests: every request is recorded with its body, and each is
// answered by a handler the test sets per "METHOD path", either at once or when the test says so.
import { DaemonClient } from "../engine";

export interface Asked {
  method: string;
  path: string;
  body: unknown;
  answer(status: number, body?: unknown): void;
}

type Handler = (req: Asked) => { status: number; body?: unknown } | undefined;

export function testEngine() {
  const asked: Asked[] = [];
  const handlers = new Map<string, Handler>();
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: (input, init) =>
      new Promise<Response>((resolve) => {
        const url = new URL(String(input));
        const method = init?.method ?? "GET";
        const path = url.pathname + url.search;
        const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
        const req: Asked = {
          method,
          path,
          body,
          answer: (status, answer) =>
            resolve(new Response(answer === undefined ? null : JSON.stringify(answer), { status })),
        };
        asked.push(req);
        const handler = handlers.get(`${method} ${url.pathname}`);
        const now = handler ? handler(req) : { status: 404, body: { error: { code: "not_found", message: "no route" } } };
        if (now) req.answer(now.status, now.body);
      }),
  });
  return {
    client,
    asked,
    /** Answers requests of this method and path; a handler that returns nothing leaves them pending. */
    on(route: string, handler: Handler) {
      handlers.set(route, handler);
    },
    named: (route: string) => asked.filter((a) => `${a.method} ${a.path.split("?")[0]}` === route),
  };
}
