// Runs SHA-256, SHA-512, HMAC-SHA-256, AES-256-GCM and ChaCha20-Poly1305 (OpenSSL's assembly) over the same
// data again and again, from when it has written the file named third until the file named second exists
// or as many seconds as the fourth says have gone by; then writes each distinct digest of one round's
// results to the file named first. An unhooked run writes one line. Its standard streams are not used:
// under Wine, Node.js cannot write to a pipe.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const [outPath, stopPath, startedPath, seconds] = process.argv.slice(2);
const data = Buffer.alloc(1 << 16);
for (let i = 0, s = 0x12345678; i < data.length; ++i) {
  s = (Math.imul(s, 1103515245) + 12345) >>> 0;
  data[i] = s >>> 24;
}
const key = data.subarray(0, 32), iv = data.subarray(32, 44);
function seal(algorithm) {
  const cipher = crypto.createCipheriv(algorithm, key, iv, {authTagLength: 16});
  const sealed = Buffer.concat([cipher.update(data), cipher.final(), cipher.getAuthTag()]);
  const decipher = crypto.createDecipheriv(algorithm, key, iv, {authTagLength: 16});
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const opened = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  return [sealed, Buffer.from(opened.equals(data) ? 'opened' : 'wrong')];
}
function round() {
  const parts = [crypto.createHash('sha256').update(data).digest(), crypto.createHash('sha512').update(data).digest(),
                 ...seal('aes-256-gcm'), ...seal('chacha20-poly1305'),
                 crypto.createHmac('sha256', key).update(data).digest()];
  return crypto.createHash('sha256').update(Buffer.concat(parts)).digest('hex');
}
const seen = new Set([round()]);
fs.writeFileSync(startedPath, 'started\n');
let rounds = 1;
for (const end = Date.now() + 1000 * Number(seconds); !fs.existsSync(stopPath) && Date.now() < end; ++rounds) seen.add(round());
fs.writeFileSync(outPath, [...seen].join('\n') + '\n');
fs.writeFileSync(outPath + '.rounds', rounds + '\n');
