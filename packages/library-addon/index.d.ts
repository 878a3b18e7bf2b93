// Types of library-addon. Each export takes one JSON text and returns one JSON reply text,
// on the calling thread. Only an argument that is not a string throws: an Error with the
// `code` "StringExpected".

export interface NativeError extends Error {
  code: string;
}

export type LibraryErrorCode =
  | 'tool_package_invalid'
  | 'tool_package_unsafe_path'
  | 'tool_package_too_large'
  | 'tool_library_failed'
  | 'tool_library_damaged'
  | 'tool_conflict'
  | 'tool_library_full'
  | 'tool_not_found'
  | 'tool_library_recovery_failed'
  | 'invalid_input'
  | 'project_file_damaged'
  | 'write_failed'
  | 'conflict';

/**
 * The parsed reply: compact JSON, keys sorted at every depth. A failure may carry a
 * `message` naming the member or the parse position that was refused.
 */
export type LibraryReply<T = unknown> =
  | { ok: true; value: T }
  | { ok: false; errorCode: LibraryErrorCode; message?: string };

export type ToolLibraryOperationName =
  | 'read'
  | 'save'
  | 'delete'
  | 'import'
  | 'export'
  | 'snapshot'
  | 'authorRead'
  | 'authorSave'
  | 'authorBind'
  | 'authorDelete'
  | 'authorExport';

/** The JSON text given to toolLibraryOperation. */
export interface ToolLibraryRequest {
  /** Absolute path of the library folder. */
  root: string;
  operation: ToolLibraryOperationName;
  input?: unknown;
  destination?: string | null;
  source?: string | null;
  expectedState?: unknown;
  systemSkillIds?: string[] | null;
}

/** The JSON text given to audioSettingsOperation. */
export type AudioSettingsRequest =
  | { root: string; operation: 'read'; input?: null }
  | { root: string; operation: 'replace'; input: { expected: unknown; next: unknown } };

/** The JSON text given to resourcePreparationOperation. */
export interface ResourcePreparationRequest {
  operation: 'resourcePrepare';
  /** Absolute path of the resource folder, created when missing. */
  root: string;
}

/** request: JSON text of a ToolLibraryRequest; returns the JSON text of a LibraryReply. */
export function toolLibraryOperation(request: string): string;
/** request: JSON text of an AudioSettingsRequest; returns the JSON text of a LibraryReply. */
export function audioSettingsOperation(request: string): string;
/** request: JSON text of a ResourcePreparationRequest; returns the JSON text of a LibraryReply. */
export function resourcePreparationOperation(request: string): string;
