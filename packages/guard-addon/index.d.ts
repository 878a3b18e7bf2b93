// Types of guard-addon. Every error thrown is an Error with a `code`: "GenericFailure" with
// one of the guard's codes as message (constructor), "StringExpected" for an argument that
// is not a string, "InvalidArg" for a method called on another object.

export interface NativeError extends Error {
  code: string;
}

export type MemoryPressureLevel = 'normal' | 'warning' | 'critical';

/** The machine's memory-pressure level, or null when it cannot be read. */
export function sampleSystemMemoryPressure(): MemoryPressureLevel | null;

/** The owner binding, given to the constructor as JSON text (README: "Lease file"). */
export interface LocalModelOwnerBinding {
  /** Absolute path of the lease file the host writes. */
  path: string;
  /** The owner's pid: this process's parent. */
  pid: number;
  /** The owner's token (a UUID), repeated in the lease. */
  token: string;
}

/** The guard settings, given to the constructor as JSON text; every value at least 1. */
export interface LocalModelOwnerGuardSettings {
  criticalDurationMs: number;
  recoveryDurationMs: number;
  maxSamplingFailures: number;
  sampleIntervalMs: number;
}

/** The lease file's content (README: "Lease file"). */
export interface LocalModelOwnerLease {
  pid: number;
  token: string;
  sidecars: Array<{
    pid: number;
    token: string;
    credentialPath: string | null;
    commandArguments: Array<{ flag: string; value: string }>;
  }>;
}

export class LocalModelOwnerGuard {
  /**
   * Checks the binding, the settings, the lease and that `pid` is this process's living
   * parent, then starts the guard thread. Throws "local_ai_model_owner_binding_invalid",
   * "local_ai_native_guard_policy_invalid", "local_ai_model_owner_lease_invalid" or
   * "local_ai_native_guard_start_failed" (code "GenericFailure").
   */
  constructor(bindingJson: string, settingsJson: string);
  beginShutdown(): void;
  stop(): void;
  running(): boolean;
  /** The latest snapshot as JSON text ("{}" before the first cycle). */
  snapshot(): string;
  /** Queued event JSON texts, oldest first, removed from the queue. */
  takeEvents(): string[];
}
