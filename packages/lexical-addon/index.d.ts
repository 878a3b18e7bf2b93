// Types of lexical-addon. Every error thrown (or a run's rejection) is an Error with a `code`:
// "GenericFailure" for the module's own failures (message `reference_lexical_*` or
// `reference_lexical_*:detail`), or the platform status of a failed argument conversion
// ("InvalidArg", "StringExpected", "NumberExpected", "ArrayExpected", "ObjectExpected").

export interface NativeError extends Error {
  code: string;
}

export interface ReferenceLexicalMiningDocumentInput {
  text: string;
}

export interface ReferenceLexicalCandidateMiningInput {
  /** BCP 47 tag, 1 to 100 UTF-16 units. */
  locale: string;
  /** 1 to 5,000 documents, each at most 120,000 UTF-16 units, 6,000,000 in all. */
  documents: ReferenceLexicalMiningDocumentInput[];
  excludedNormalizedLabels: string[];
  /** 1 to 1,000. */
  maxCandidates: number;
  stopwords: string[];
  compactFunctionWords: string[];
  /** Folders holding `<language>.tsv.gz` frequency tables; at most 8. */
  backgroundAssetDirectories: string[];
}

export interface ReferenceLexicalCandidateHint {
  label: string;
  normalizedLabel: string;
  lexicalRank: number;
  rank: number;
}

export interface ReferenceLexicalMiningDiagnostics {
  documentCount: number;
  sourceCharacterCount: number;
  rawNgramCount: number;
  qualifiedCandidateCount: number;
  pooledCandidateCount: number;
  fragmentCandidateCount: number;
  hintedCandidateCount: number;
}

export interface ReferenceLexicalCandidateMiningOutput {
  candidateHints: ReferenceLexicalCandidateHint[];
  diagnostics: ReferenceLexicalMiningDiagnostics;
}

export class ReferenceLexicalCandidateMining {
  /** Validates the input; throws on a missing field or a limit. */
  constructor(input: ReferenceLexicalCandidateMiningInput);
  /** The number of progress steps the run will take. */
  readonly plannedSteps: number;
  /** Progress steps done so far. */
  readonly steps: number;
  /** Runs once, on a thread of its own. */
  run(): Promise<ReferenceLexicalCandidateMiningOutput>;
}

export interface ReferenceLexicalCandidateWindowMatcherSessionInput {
  locale: string;
  normalizedLabels: string[];
  expectedWindowCount: number;
}

export interface ReferenceLexicalCandidateWindowInput {
  catalogWindowId: string;
  selectionOrder: number;
  text: string;
}

export interface ReferenceLexicalWindowMatch {
  windowIndex: number;
  labelIndexes: number[];
}

export class ReferenceLexicalCandidateWindowMatcherSession {
  constructor(input: ReferenceLexicalCandidateWindowMatcherSessionInput);
  pushWindows(
    globalStartIndex: number,
    windows: ReferenceLexicalCandidateWindowInput[],
  ): { acceptedWindowCount: number; totalWindowCount: number };
  finish(): { matches: ReferenceLexicalWindowMatch[]; selectedWindowIndexes: number[] };
}
