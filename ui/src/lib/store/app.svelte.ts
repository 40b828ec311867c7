// The spine of the application state store: the stage machine, start-up,
// the back-end initialisation, sign-in by e-mail or through a provider,
// linked accounts, the account, the readiness announcement and whether the
// window is on screen. One instance per page (see index.svelte.ts).

import {
  type AccountStatus,
  account,
  type CloudUser,
  type Connections,
  type Provider,
} from "../account/account";
import { invokeService, isShellRuntime, listenEvent } from "../backend/shell";
import { errorText } from "../errors/recordingError";
import { errorDetail, logToFile, setTelemetryUser } from "../logging/log";
import { announceReady } from "../startup/ready";
import { ActionStore } from "./actions.svelte";
import type { StoreOptions } from "./base.svelte";
import { libraryLog } from "./base.svelte";

export type Stage = "checking" | "landing" | "auth" | "app" | "offline";
export type AuthMode = "signup" | "signin";
export type OAuthPhase = "idle" | "waiting" | "email" | "error";

interface OAuthCallback {
  ticket?: string | null;
  error?: string | null;
}

interface VisibilityDetail {
  visible?: unknown;
  reason?: unknown;
}

const CLOCK_TICK_MS = 60_000;

export class AppStore extends ActionStore {
  stage = $state<Stage>("checking");
  authMode = $state<AuthMode>("signup");
  authBusy = $state(false);
  oauthPhase = $state<OAuthPhase>("idle");
  oauthProvider = $state<Provider | null>(null);
  oauthError = $state<string | null>(null);
  connections = $state.raw<Connections | null>(null);
  connectionsBusy = $state(false);
  connectionsError = $state<string | null>(null);
  accountStatus = $state.raw<AccountStatus | null>(null);
  accountBusy = $state(false);
  accountError = $state<string | null>(null);

  private pendingTicket: string | null = null;
  private lastTicket: string | null = null;
  private pendingLinkProvider: Provider | null = null;
  /** Once this page started a flow, only its own pending flow may finish
   * by a callback; before that, one the application began before a restart
   * or a recreated window may. */
  private flowStarted = false;
  private deepLinks: Promise<void> | null = null;
  private announced: Promise<void> | null = null;
  private lifecycleInstalled = false;
  private readonly clock: ReturnType<typeof setInterval>;

  constructor(options: StoreOptions = {}) {
    super(options);
    this.updates.bind(this);
    this.clock = setInterval(() => (this.now = Date.now()), CLOCK_TICK_MS);
  }

  /** Stops the clock and the watchers (tests create many stores). */
  dispose(): void {
    clearInterval(this.clock);
    this.disposeEffectsForTests();
  }

  get mustUpgrade(): boolean {
    return this.updates.mustUpgrade;
  }

  get accountEmail(): string {
    return this.user?.email ?? "";
  }

  private setUser(user: CloudUser | null): void {
    this.user = user;
    // Crash reports carry the account id only, never the e-mail.
    setTelemetryUser(user);
  }

  async bootstrap(): Promise<void> {
    this.registerDeepLinkListener().catch(() => {});
    this.updates.startupCheck();
    let user: CloudUser | null = null;
    let restoreFailed = false;
    try {
      user = await account.session();
    } catch {
      // Unreachable or failing service: not the same as signed out.
      restoreFailed = true;
    }
    await this.updates.checkUpgradeGate();
    if (this.updates.mustUpgrade) return;
    if (user) {
      this.setUser(user);
      await this.initBackend();
      this.stage = "app";
      return;
    }
    if (restoreFailed) {
      const stored = await account.hasStoredSession().catch(() => false);
      if (stored) {
        this.stage = "offline";
        return;
      }
    }
    this.stage = "landing";
    // Signed out nothing else announces, and a queued provider callback
    // waits for this.
    await this.announceReady();
  }

  retryConnect(): Promise<void> {
    this.stage = "checking";
    return this.bootstrap();
  }

  goLanding(): void {
    this.stage = "landing";
  }

  goAuth(mode: AuthMode = "signup"): void {
    this.authMode = mode;
    this.stage = "auth";
  }

  async initBackend(): Promise<void> {
    if (this.backendLoading) {
      logToFile("info", "initBackend: already loading, skipped", "library");
      return;
    }
    if (this.backendReady) {
      const loaded = this.libraryLoaded ? "loaded" : "not loaded";
      logToFile("info", `initBackend: backend ready, local library ${loaded}`, "library");
      if (!this.libraryLoaded) {
        await this.hydrateLibrary();
        if (this.user) await this.restoreCloudLibrary();
      }
      return;
    }
    logToFile("info", `initBackend: starting (signed in: ${this.user ? "yes" : "no"})`, "library");
    this.backendLoading = true;
    this.backendError = null;
    this.libraryError = null;
    try {
      const backend = await this.resolveBackend();
      // Before any snapshot: an event during a request supersedes it.
      await this.registerNativeEvents();
      await this.announceReady();
      const [config, capability, sources, games] = await Promise.all([
        backend.loadConfig(),
        backend.capabilities(),
        backend.listSources(),
        backend.listInstalledGames(),
      ]);
      this.applyConfig(config);
      this.capability = capability;
      this.installedGames = games;
      this.applySources(sources);
      const revision = this.beginStatusRequest();
      this.applyStatusIfCurrent(revision, await backend.status());
      this.backendReady = true;
      this.raiseBackupPromptIfDue();
      await this.hydrateLibrary();
      this.raiseStorageSenseIfDue();
      void this.refreshStorageLocations();
      void this.subscribeStorageMove();
      if (this.user) await this.restoreCloudLibrary();
      try {
        this.applySyncSnapshot(await backend.cloudSyncStatus());
      } catch {
        // The status event fills it soon.
      }
    } catch (error) {
      const message = this.surfaced(error, "Recorder is not ready yet. Try again in a moment.");
      this.backendError = message;
      this.libraryError = message;
    } finally {
      this.backendLoading = false;
    }
  }

  async retryLibrary(): Promise<void> {
    this.libraryError = null;
    if ((await this.hydrateLibrary()) && this.user) await this.restoreCloudLibrary();
  }

  /** Tells the native side the page listens; it then replays held events. */
  private announceReady(): Promise<void> {
    if (!isShellRuntime()) return Promise.resolve();
    const announced = announceReady(this.registerDeepLinkListener());
    this.announced = announced;
    return announced;
  }

  /** A provider flow needs the announcement behind it, whichever screen the
   * page came through (the reconnect screen's sign-out sends none). */
  private ensureReady(): Promise<void> {
    return this.announced ?? this.announceReady();
  }

  private registerDeepLinkListener(): Promise<void> {
    if (!isShellRuntime()) return Promise.resolve();
    this.deepLinks ??= listenEvent<OAuthCallback>("torvex://oauth-callback", (payload) =>
      this.onOAuthCallback(payload ?? {}),
    ).then(
      () => {},
      (error: unknown) => {
        // A later caller tries again.
        this.deepLinks = null;
        throw error;
      },
    );
    return this.deepLinks;
  }

  /** Whether a callback may finish a sign-in or link now: a link opened
   * from any web page must not sign anyone in (login fixation). */
  private callbackExpected(): boolean {
    if (this.pendingLinkProvider) return true;
    const pending = this.oauthPhase === "waiting" || this.oauthPhase === "email";
    if (this.oauthProvider && pending) return true;
    return !this.user && !this.flowStarted;
  }

  private onOAuthCallback(payload: OAuthCallback): void {
    if (!this.callbackExpected()) {
      const why = this.user ? "signed in and no sign-in pending" : "no sign-in of this page pending";
      logToFile("warn", `ignored a provider callback: ${why}`, "auth");
      return;
    }
    if (payload.error) {
      this.oauthError = "That sign-in didn't go through. Try again.";
      this.oauthPhase = "error";
      return;
    }
    const ticket = payload.ticket;
    // Tickets are single-use; a duplicate delivery must not fail a good sign-in.
    if (!ticket || ticket === this.lastTicket) return;
    this.lastTicket = ticket;
    if (this.pendingLinkProvider) void this.linkExchange(ticket);
    else void this.signInExchange(ticket, null);
  }

  private resetFlow(): void {
    this.oauthPhase = "idle";
    this.oauthProvider = null;
    this.oauthError = null;
    this.pendingTicket = null;
  }

  private async signedInStart(): Promise<void> {
    if (!this.backendReady) {
      await this.initBackend();
      return;
    }
    this.raiseBackupPromptIfDue();
    await this.restoreCloudLibrary();
  }

  private async signInExchange(ticket: string, email: string | null): Promise<void> {
    this.oauthPhase = "waiting";
    try {
      const user = await account.oauthExchange(ticket, email);
      this.setUser(user);
      this.resetFlow();
      await this.signedInStart();
      this.stage = "app";
    } catch (error) {
      const message = errorText(error);
      if (message === "needs_email") {
        // The provider gave no e-mail; the sign-in screen asks for one.
        this.pendingTicket = ticket;
        this.oauthError = null;
        this.oauthPhase = "email";
        return;
      }
      this.oauthError = message;
      this.oauthPhase = "error";
    }
  }

  private async linkExchange(ticket: string): Promise<void> {
    const provider = this.pendingLinkProvider;
    if (!provider) {
      this.oauthError = "That connection callback was unexpected. Try again.";
      this.oauthPhase = "error";
      return;
    }
    this.connectionsBusy = true;
    try {
      this.connections = await account.connectionExchange(provider, ticket);
      this.resetFlow();
      this.pendingLinkProvider = null;
    } catch (error) {
      const message = errorText(error);
      this.connectionsError = message;
      this.oauthError = message;
      this.oauthPhase = "error";
    } finally {
      this.connectionsBusy = false;
    }
  }

  private async emailAuth(email: string, password: string, register: boolean): Promise<void> {
    this.authBusy = true;
    try {
      const user = register
        ? await account.register(email, password)
        : await account.login(email, password);
      this.setUser(user);
      await this.signedInStart();
      this.stage = "app";
    } catch (error) {
      // The sign-in screen shows the service's own text.
      throw new Error(errorText(error));
    } finally {
      this.authBusy = false;
    }
  }

  signIn(email: string, password: string): Promise<void> {
    return this.emailAuth(email, password, false);
  }

  signUp(email: string, password: string): Promise<void> {
    return this.emailAuth(email, password, true);
  }

  async signOut(): Promise<void> {
    let failure: unknown = null;
    try {
      await account.logout();
    } catch (error) {
      failure = error;
    }
    this.setUser(null);
    this.connections = null;
    this.accountStatus = null;
    // What only the previous account could reach goes with it.
    this.dropAccountClips();
    this.stage = "landing";
    if (failure !== null) throw new Error(errorText(failure));
  }

  async startOAuth(provider: Provider): Promise<void> {
    this.oauthError = null;
    this.oauthProvider = provider;
    this.oauthPhase = "waiting";
    this.flowStarted = true;
    await this.registerDeepLinkListener().catch(() => {});
    await this.ensureReady();
    try {
      await account.oauthStart(provider);
    } catch (error) {
      this.oauthError = errorText(error);
      this.oauthPhase = "error";
    }
  }

  async completeOAuthEmail(email: string): Promise<void> {
    if (this.pendingTicket) await this.signInExchange(this.pendingTicket, email);
  }

  cancelOAuth(): void {
    this.pendingLinkProvider = null;
    this.resetFlow();
  }

  async connectProvider(provider: Provider): Promise<void> {
    this.connectionsError = null;
    this.oauthError = null;
    this.oauthProvider = provider;
    this.oauthPhase = "waiting";
    this.pendingLinkProvider = provider;
    this.flowStarted = true;
    await this.registerDeepLinkListener().catch(() => {});
    await this.ensureReady();
    try {
      await account.connectionStart(provider);
    } catch (error) {
      const message = errorText(error);
      this.pendingLinkProvider = null;
      this.connectionsError = message;
      this.oauthError = message;
      this.oauthPhase = "error";
    }
  }

  private async connectionsCall(call: () => Promise<Connections>): Promise<void> {
    this.connectionsBusy = true;
    try {
      this.connections = await call();
    } catch (error) {
      this.connectionsError = errorText(error);
    } finally {
      this.connectionsBusy = false;
    }
  }

  disconnectProvider(provider: Provider): Promise<void> {
    return this.connectionsCall(() => account.disconnect(provider));
  }

  async refreshConnections(): Promise<void> {
    if (this.user) await this.connectionsCall(() => account.connections());
  }

  isConnected(provider: Provider): boolean {
    return this.connections?.accounts.some((a) => a.provider === provider) ?? false;
  }

  connectionUsername(provider: Provider): string | null {
    return this.connections?.accounts.find((a) => a.provider === provider)?.provider_username ?? null;
  }

  private applyAccountStatus(status: AccountStatus): void {
    this.accountStatus = status;
    this.setUser(status.user);
  }

  async refreshAccountStatus(): Promise<void> {
    if (!this.user) return;
    this.accountBusy = true;
    try {
      this.applyAccountStatus(await account.status());
    } catch (error) {
      this.accountError = errorText(error);
    } finally {
      this.accountBusy = false;
    }
  }

  private async deletionCall(call: () => ReturnType<typeof account.cancelDeletion>) {
    if (!this.user) return;
    this.accountBusy = true;
    try {
      this.applyAccountStatus((await call()).account);
    } catch (error) {
      this.accountError = errorText(error);
      throw new Error(this.accountError);
    } finally {
      this.accountBusy = false;
    }
  }

  requestAccountDeletion(confirmEmail: string): Promise<void> {
    return this.deletionCall(() => account.requestDeletion(confirmEmail));
  }

  cancelAccountDeletion(): Promise<void> {
    return this.deletionCall(() => account.cancelDeletion());
  }

  /** Visibility tracking, once per page. */
  initFrontendLifecycle(): void {
    if (this.lifecycleInstalled || typeof window === "undefined") return;
    this.lifecycleInstalled = true;
    const fromDocument = () => {
      this.setVisibility(!document.hidden, document.hidden ? "document-hidden" : "document-visible");
      this.syncRecordingClass();
    };
    document.addEventListener("visibilitychange", fromDocument);
    fromDocument();
    window.addEventListener("focus", () => void this.updates.checkUpgradeGate());
    window.addEventListener("torvex:frontend-visible", (event) => {
      const detail = ((event as CustomEvent).detail ?? {}) as VisibilityDetail;
      if (typeof detail.visible !== "boolean") return;
      this.setVisibility(detail.visible, String(detail.reason ?? "frontend-event"));
    });
    if (isShellRuntime()) void this.trackNativeVisibility();
  }

  private async trackNativeVisibility(): Promise<void> {
    try {
      await listenEvent<VisibilityDetail>("torvex://window-visibility", (p) => {
        if (typeof p?.visible !== "boolean") return;
        this.setVisibility(p.visible, String(p.reason ?? "native-window-event"));
      });
      const [visible, minimized] = await Promise.all([
        invokeService<boolean>("window.is_visible"),
        invokeService<boolean>("window.is_minimized"),
      ]);
      this.setVisibility(
        visible === true && minimized !== true && !document.hidden,
        "native-initial-window-state",
      );
    } catch (error) {
      libraryLog("debug", `window state probe failed: ${errorDetail(error)}`);
    }
  }

  private setVisibility(visible: boolean, reason: string): void {
    if (visible === this.frontendVisible) return;
    this.frontendVisible = visible;
    document.documentElement.classList.toggle("torvex-low-power", !visible);
    if (!visible) {
      for (const video of document.querySelectorAll("video")) video.pause();
    }
    window.dispatchEvent(new CustomEvent("torvex:frontend-visible", { detail: { visible, reason } }));
  }
}
