// The one Node call the shell-script test makes (the interface's own types
// leave Node out).
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
}
