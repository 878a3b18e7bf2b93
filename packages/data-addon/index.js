'use strict';
// Loads data-addon.node: the binary beside this file (a packed or installed package, whose
// shared libraries sit beside it too), or else the shipped build of a checkout
// (build-release/addons, written by scripts/demo.sh).
const fs = require('node:fs');
const path = require('node:path');

const file = 'data-addon.node';
const places = [path.join(__dirname, file), path.join(__dirname, '..', '..', 'build-release', 'addons', file)];
const found = places.find((place) => fs.existsSync(place));
if (found === undefined) {
  const error = new Error(`${file} not found; looked in: ${places.join(', ')}`);
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}
module.exports = require(found);
