// Turns the built pages (a dist folder) into the program's page table: one
// C++ file with every file's path and its brotli bytes (sorted by path), and
// the sorted script hashes that the pages' policy lists.
//   node embed.mjs <dist> <out.cpp>
import { brotliCompressSync, constants } from 'node:zlib';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error('usage: node embed.mjs <dist> <out.cpp>');
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

const files = walk(dist).map((p) => ({ key: relative(dist, p).split(sep).join('/'), bytes: readFileSync(p) }));
files.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
if (!files.some((f) => f.key === 'index.html')) {
  console.error(`embed: ${dist} has no index.html`);
  process.exit(1);
}

// Byte order of the texts, as the policy's list is compared.
const hashes = files.filter((f) => f.key.endsWith('.js'))
  .map((f) => `'sha256-${createHash('sha256').update(f.bytes).digest('base64')}'`)
  .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));

const cstr = (s) => JSON.stringify(s); // paths are plain ASCII names from the build
let text = '// Generated from the built pages by src/app/pages/embed.mjs; do not edit.\n';
text += '#include "app/pages/table.hpp"\n\nnamespace farlin_remote_lib::pages {\nnamespace {\n';
files.forEach((f, i) => {
  // Every file is stored compressed, also where that makes it larger.
  const packed = brotliCompressSync(f.bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: f.bytes.length },
  });
  f.packed = packed.length;
  const lines = [];
  for (let o = 0; o < packed.length; o += 24) lines.push(Array.from(packed.subarray(o, o + 24), (b) => b).join(','));
  text += `const unsigned char f${i}[] = {\n${lines.join(',\n')}};\n`;
});
text += `constexpr PageEntry kEntries[] = {\n`;
files.forEach((f, i) => { text += `  {${cstr(f.key)}, f${i}, sizeof f${i}, ${f.bytes.length}},\n`; });
text += '};\n';
if (hashes.length) text += `constexpr std::string_view kHashes[] = {\n${hashes.map((h) => `  ${cstr(h)},`).join('\n')}\n};\n`;
text += '}  // namespace\n\n';
text += 'std::span<const PageEntry> embedded_pages() { return kEntries; }\n';
text += hashes.length
  ? 'std::span<const std::string_view> script_hashes() { return kHashes; }\n'
  : 'std::span<const std::string_view> script_hashes() { return {}; }\n';
text += '\n}  // namespace farlin_remote_lib::pages\n';

writeFileSync(out + '.tmp', text);
renameSync(out + '.tmp', out);
