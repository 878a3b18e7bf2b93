// Every error the module throws carries a `code` a host can branch on: the Node-API status
// for a refused argument (a method called on an object of another class is refused by the
// engine itself, "Illegal invocation"), "GenericFailure" (message: the module's own error
// code) for a refusal of the call itself. Failures of a request stay inside its reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)(process.env.FABLEWICK_DATA_ADDON);
const { LocalDataSession, LocalDataLane, BpeTokenCounter } = addon;

test('each thrown error names its code', async () => {
  const session = new LocalDataSession();
  const closed = new LocalDataLane();
  closed.close();
  const cases = [
    ['execute without a request', () => session.execute(), 'StringExpected', TypeError],
    ['execute with a number', () => session.execute(42), 'StringExpected', TypeError],
    ['embeddings of the wrong type', () => session.execute('{}', new Float64Array(2)), 'InvalidArg', TypeError],
    ['embeddings that are no typed array', () => session.execute('{}', 'x'), 'InvalidArg', TypeError],
    ['a constructor called without new', () => LocalDataSession(), 'InvalidArg', TypeError],
    ['a closed lane', () => closed.execute('{}'), 'GenericFailure', Error, 'local_data_lane_closed'],
    ['a lane with a foreign cancellation', () => new LocalDataLane().execute('{}', null, {}), 'InvalidArg', Error],
    ['a lane with a session as cancellation', () => new LocalDataLane().execute('{}', null, session), 'InvalidArg', Error],
    ['countTextTokens of a number', () => addon.countTextTokens(1), 'StringExpected', TypeError],
    ['decodeTextTokens of an array', () => addon.decodeTextTokens([1, 2]), 'InvalidArg', TypeError],
    ['a counter without special tokens', () => new BpeTokenCounter('', null, ''), 'ObjectExpected', TypeError],
    ['a counter with a text rank', () => new BpeTokenCounter('', { '<|x|>': 'one' }, ''), 'NumberExpected', TypeError],
  ];
  for (const [label, call, code, type, message] of cases) {
    assert.throws(call, (e) => {
      assert.ok(e instanceof type, `${label}: ${e}`);
      assert.equal(e.code, code, `${label}: ${e.message}`);
      if (message) assert.equal(e.message, message, label);
      return true;
    }, label);
  }
  // A request that fails is answered, not thrown.
  assert.equal(JSON.parse(session.execute('not json')).ok, false);
});
