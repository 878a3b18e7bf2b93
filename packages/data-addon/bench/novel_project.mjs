// A novel project built the way a host builds one, through requests only: the chapters
// section, `volumes` volume folders and `chapters` chapters spread over them, each a body of
// `words` words from a small vocabulary (a word planted every 500 words, "quietly", is what
// the replace benchmark changes). Shared by the book-scale benchmarks.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';

const kVocabulary = ['the', 'lantern', 'river', 'stone', 'whisper', 'harbor', 'amber', 'ledger', 'falcon',
  'morning', 'under', 'across', 'silver', 'wind', 'ash', 'gate', 'winter', 'song', 'clock'];

export function chapterBody(index, words) {
  let x = (Math.imul(index + 1, 2654435761) >>> 0) || 1;
  const out = [];
  for (let w = 0; w < words; w++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out.push(w % 500 === 250 ? 'quietly' : kVocabulary[x % kVocabulary.length]);
    if (w % 120 === 119) out.push('.\n\n');
  }
  return out.join(' ') + '.';
}

export function makeFolder(prefix) {
  const base = process.env.FABLEWICK_TEST_TMP || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return fs.realpathSync(fs.mkdtempSync(path.join(base, prefix + '-')));
}

// A requester bound to one project: `source(operation, input)` sends a source action and
// answers the parsed reply, failing loudly on an error reply.
export function requester(session, root) {
  const scope = { kind: 'project', databasePath: path.join(root, 'project.sqlite') };
  const execute = (command) => JSON.parse(session.execute(JSON.stringify({ scope, command })));
  const source = (operation, input) => {
    const reply = execute({ operation: 'source', action: { operation, input } });
    if (!reply.ok || (reply.value && reply.value.ok === false))
      throw new Error(`${operation} ${input.operation}: ${JSON.stringify(reply).slice(0, 400)}`);
    return reply.value;
  };
  return { scope, execute, source };
}

export function buildNovel(session, { chapters = 300, volumes = 3, words = 3333 } = {}) {
  const root = makeFolder('novel');
  const r = requester(session, root);
  const open = r.execute({ operation: 'open', createIfMissing: true });
  if (!open.ok) throw new Error(JSON.stringify(open));
  r.source('fileMutation', { operation: 'ensureSection', input: { section: 'chapters' } });
  const perVolume = Math.ceil(chapters / volumes);
  for (let v = 0; v < volumes; v++) {
    const name = `Volume ${v + 1}`;
    r.source('documentStructure', { operation: 'createFolder',
      input: { section: 'chapters', name, reserved: [], locale: 'en' } });
    for (let c = v * perVolume; c < Math.min(chapters, (v + 1) * perVolume); c++)
      r.source('fileMutation', { operation: 'createDocument', input: { section: 'chapters',
        title: `The chapter ${c + 1}`, folderPath: name, defaultTitle: 'Untitled', defaultBody: chapterBody(c, words),
        palette: [], locale: 'en' } });
  }
  return { root, ...r };
}
