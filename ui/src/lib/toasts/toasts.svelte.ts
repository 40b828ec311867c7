// Short notices at the bottom right. The application state store owns the
// list; every part of it pushes here and the page root shows the host.

export type ToastTone = "info" | "success" | "warning";

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: string;
  message: string;
  tone: ToastTone;
  action?: ToastAction;
}

export interface ToastRequest {
  message: string;
  tone?: ToastTone;
  action?: ToastAction;
  id?: string;
  /** 0 or less keeps the toast until dismissed. */
  durationMs?: number;
}

const WITH_ACTION_MS = 9_000;
const PLAIN_MS = 4_500;

/** The shown toasts, newest last. */
export const toasts: Toast[] = $state([]);

let nextToast = 0;
let nextInternal = 0;

function place(request: ToastRequest, id: string): string {
  const toast: Toast = { id, message: request.message, tone: request.tone ?? "info" };
  if (request.action) toast.action = request.action;
  const at = toasts.findIndex((t) => t.id === id);
  // One id is one toast: a guard that fires repeatedly replaces, never stacks.
  if (at >= 0) toasts[at] = toast;
  else toasts.push(toast);
  const duration = request.durationMs ?? (request.action ? WITH_ACTION_MS : PLAIN_MS);
  // Every push has its own timer; any of them removes the toast with this id.
  if (duration > 0) setTimeout(() => dismissToast(id), duration);
  return id;
}

/** Shows a toast and answers its id ("toast-N" unless one is given). */
export function pushToast(request: ToastRequest): string {
  return place(request, request.id ?? `toast-${++nextToast}`);
}

/** The store's own toasts, numbered apart from the screens' ones. */
export function pushInternalToast(request: Omit<ToastRequest, "id">): string {
  return place(request, `internal-${++nextInternal}`);
}

export function dismissToast(id: string): void {
  const at = toasts.findIndex((t) => t.id === id);
  if (at >= 0) toasts.splice(at, 1);
}

/** Runs a toast's action, then removes it. */
export function runToastAction(toast: Toast): void {
  try {
    toast.action?.run();
  } finally {
    dismissToast(toast.id);
  }
}
