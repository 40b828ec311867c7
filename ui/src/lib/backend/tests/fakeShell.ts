// A stand-in for the shell's injected bridge object that records every call.

import type { RawBody, ShellBridge, ShellEvent } from "../shell";

export interface Call {
  name: string;
  args: Record<string, unknown> | RawBody | undefined;
}

type Answer = (args: Call["args"]) => unknown;

export class FakeShell implements ShellBridge {
  calls: Call[] = [];
  services: Call[] = [];
  answers = new Map<string, Answer>();
  serviceAnswers = new Map<string, Answer>();
  handlers = new Map<string, ((e: ShellEvent) => void)[]>();

  invoke(name: string, args?: Record<string, unknown> | RawBody): Promise<unknown> {
    // The real shell serialises the arguments; a copy shows what went out.
    const sent = args && "body" in args ? args : args && JSON.parse(JSON.stringify(args));
    this.calls.push({ name, args: sent });
    const answer = this.answers.get(name);
    return new Promise((resolve) => resolve(answer ? answer(sent) : null));
  }

  service(name: string, args?: Record<string, unknown>): Promise<unknown> {
    this.services.push({ name, args });
    const answer = this.serviceAnswers.get(name);
    return new Promise((resolve) => resolve(answer ? answer(args) : null));
  }

  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void> {
    const list = this.handlers.get(event) ?? [];
    list.push(handler);
    this.handlers.set(event, list);
    return Promise.resolve(() => {
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h({ event, payload });
  }

  assetUrl(path: string): string {
    return `/asset?path=${encodeURIComponent(path)}&token=t0k`;
  }

  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }
}

export function installFakeShell(): FakeShell {
  const shell = new FakeShell();
  window.__TORVEX_SHELL__ = shell;
  return shell;
}

export function removeFakeShell(): void {
  delete window.__TORVEX_SHELL__;
}
