// The ES module face of the package: the same native module as index.js, with named exports.
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const {
  sampleSystemMemoryPressure,
  LocalModelOwnerGuard,
} = addon;
export default addon;
