// A fetch for Node tests that trusts one test CA (Node's own fetch takes no
// CA): the request and response model of the pages' apiFetch — status, ok,
// headers, text(), json() — and a TypeError when no answer comes at all, as
// the browser's fetch fails. Every request has a time limit.
import { request } from 'node:https';

export function httpsFetch(ca, { ms = 10000, log } = {}) {
  return (url, { method = 'GET', headers = {}, body = null } = {}) => new Promise((resolve, reject) => {
    log?.push({ url, method, headers, body });
    const req = request(url, { method, headers, ca, timeout: ms }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', (e) => reject(new TypeError(`fetch failed: ${e.message}`)));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({
          status: res.statusCode, ok: res.statusCode >= 200 && res.statusCode < 300, headers: res.headers,
          text: async () => text, json: async () => JSON.parse(text),
        });
      });
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (e) => reject(new TypeError(`fetch failed: ${e.message}`)));
    if (body !== null && body !== undefined) req.write(body);
    req.end();
  });
}
