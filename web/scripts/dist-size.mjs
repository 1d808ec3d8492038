#!/usr/bin/env node
// Prints the size of the built page (web/dist) as the desktop program embeds it: each file as one brotli stream.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = resolve(import.meta.dirname, '../dist');
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(path);
  }
};
walk(dist);

let plain = 0;
let packed = 0;
for (const file of files.sort()) {
  const bytes = readFileSync(file);
  const size = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  plain += bytes.length;
  packed += size;
  console.log(`${String(size).padStart(9)} ${String(bytes.length).padStart(9)}  /${relative(dist, file)}`);
}
console.log(`${String(packed).padStart(9)} ${String(plain).padStart(9)}  ${files.length} files (brotli, plain)`);
