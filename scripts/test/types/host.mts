// A host's use of the four packages' types: what a host writes must compile, and the
// requests the decoders refuse must not (each @ts-expect-error line fails the check when
// the types would let it through).
import {
  LocalDataSession, LocalDataLane, LocalDataCancellation, countTextTokens, decodeTextTokens,
  type DataRequest, type DataReply, type LaneReply,
} from '@fablewick/data-addon';
import { toolLibraryOperation, type LibraryReply, type ToolLibraryRequest } from '@fablewick/library-addon';
import { ReferenceLexicalCandidateMining } from '@fablewick/lexical-addon';
import { sampleSystemMemoryPressure, LocalModelOwnerGuard } from '@fablewick/guard-addon';

const scope = { kind: 'project', databasePath: '/p/project.sqlite' } as const;
const requests: DataRequest[] = [
  { scope, command: { operation: 'open', createIfMissing: true } },
  { command: { operation: 'closeAll' } },
  { scope, command: { operation: 'database', action: { operation: 'inspect' } } },
  { scope, command: { operation: 'models', action: { operation: 'initializeProjectEmbedding', input: { modelId: 'm', updatedAt: 1 } } } },
  { scope, command: { operation: 'source', action: { operation: 'readDocument', input: { section: 'chapters', relativePath: 'chapter-1.md' } } } },
  { scope, command: { operation: 'source', action: { operation: 'documents', input: { operation: 'list', input: { section: 'chapters', locale: 'en' } } } } },
  { scope: { kind: 'vectors', directory: '/p/.fablewick-workspace/indexes/lancedb', embedding: { model: 'm', dim: 3 } },
    command: { operation: 'vector', action: { operation: 'initialize' } } },
];
const refused: DataRequest[] = [
  // @ts-expect-error readDocument needs relativePath
  { scope, command: { operation: 'source', action: { operation: 'readDocument', input: { section: 'chapters' } } } },
  // @ts-expect-error no such command
  { scope, command: { operation: 'rename' } },
  // @ts-expect-error no such source operation
  { scope, command: { operation: 'source', action: { operation: 'readEverything', input: {} } } },
  // @ts-expect-error a project scope names its database
  { scope: { kind: 'project' }, command: { operation: 'open' } },
];

const session = new LocalDataSession();
for (const request of [...requests, ...refused]) {
  const reply = JSON.parse(session.execute(JSON.stringify(request), new Float32Array(0))) as DataReply;
  if (!reply.ok) console.log(reply.errorCode, reply.message ?? '');
}
const lane = new LocalDataLane();
const cancellation = new LocalDataCancellation();
const laneReply: Promise<LaneReply> = lane.execute('{}', null, cancellation).then((t) => JSON.parse(t) as LaneReply);
cancellation.cancel();
lane.close();
const bytes: Uint8Array = decodeTextTokens(new Uint32Array([1]));
const count: number = countTextTokens('text');

const toolRequest: ToolLibraryRequest = { root: '/lib', operation: 'read' };
const toolReply = JSON.parse(toolLibraryOperation(JSON.stringify(toolRequest))) as LibraryReply;
if (!toolReply.ok) console.log(toolReply.errorCode, toolReply.message);
// @ts-expect-error no such tool library operation
const badTool: ToolLibraryRequest = { root: '/lib', operation: 'rename' };

const mining = new ReferenceLexicalCandidateMining({ locale: 'en', documents: [{ text: 'x' }], excludedNormalizedLabels: [],
  maxCandidates: 5, stopwords: [], compactFunctionWords: [], backgroundAssetDirectories: [] });
const hints: Promise<string[]> = mining.run().then((out) => out.candidateHints.map((h) => h.label));
const level: 'normal' | 'warning' | 'critical' | null = sampleSystemMemoryPressure();
const guard = new LocalModelOwnerGuard('{}', '{}');
const events: string[] = guard.takeEvents();
export { laneReply, bytes, count, badTool, hints, level, events };
