// The session viewer page and what it loads, shared by the session tests
// and bench/session.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { root } from '../support/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The label the connection binding is signed under.
export const bindingLabel = JSON.parse(readFileSync(join(root, 'core', 'crypto', 'labels.json'), 'utf8')).binding;

// The page server of a scope: the viewer page, the shared viewer modules and
// the browser crypto packages.
export function sessionPages(scope) {
  return scope.pages({
    '/viewer.html': join(here, 'viewer.html'),
    '/support/viewer/': join(root, 'tests', 'support', 'viewer'),
    '/nm/': join(root, 'node_modules'),
  });
}
