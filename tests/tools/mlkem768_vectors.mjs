#!/usr/bin/env node
// Computes ML-KEM-768 results with the independent @noble/post-quantum
// implementation, for tests that compare them with pgvaulter's own.
//
// Input: cases as "SEED M FLIP" triples, given on the command line or one per
// line on standard input. SEED is the 64-byte key generation seed d||z in hex,
// M the 32-byte encapsulation randomness in hex, FLIP a decimal byte index
// into the ciphertext.
//
// Output: one line per case, fields separated by single spaces, in hex:
//   ek dk ct ss decapsulated rejected
// where (ek, dk) = keygen(SEED), (ct, ss) = encapsulate(ek, M),
// decapsulated = decapsulate(ct, dk), and rejected = decapsulate(ct', dk)
// for ct' = ct with byte FLIP xor 0x01.
//
// Exit status: 0 on success, 1 on a malformed case, 2 when the package is
// not installed.
import { readFileSync } from 'node:fs';

let mlkem;
try {
  ({ ml_kem768: mlkem } = await import('@noble/post-quantum/ml-kem.js'));
} catch (err) {
  process.stderr.write(
    'mlkem768_vectors: cannot load @noble/post-quantum; run `npm ci` in tests/tools first\n' +
      `(${err.message})\n`,
  );
  process.exit(2);
}

const hex = (b) => Buffer.from(b).toString('hex');

function fromHex(text, size, what) {
  if (!/^[0-9a-fA-F]*$/.test(text) || text.length !== 2 * size) {
    throw new Error(`${what}: want ${size} bytes of hex, got ${JSON.stringify(text)}`);
  }
  return new Uint8Array(Buffer.from(text, 'hex'));
}

function run(seedHex, mHex, flipText) {
  const seed = fromHex(seedHex, 64, 'seed');
  const m = fromHex(mHex, 32, 'm');
  const { publicKey, secretKey } = mlkem.keygen(seed);
  const { cipherText, sharedSecret } = mlkem.encapsulate(publicKey, m);
  const flip = Number(flipText);
  if (!Number.isInteger(flip) || flip < 0 || flip >= cipherText.length) {
    throw new Error(`flip: want a byte index below ${cipherText.length}, got ${JSON.stringify(flipText)}`);
  }
  const decapsulated = mlkem.decapsulate(cipherText, secretKey);
  const modified = Uint8Array.from(cipherText);
  modified[flip] ^= 0x01;
  const rejected = mlkem.decapsulate(modified, secretKey);
  return [publicKey, secretKey, cipherText, sharedSecret, decapsulated, rejected].map(hex).join(' ');
}

const args = process.argv.slice(2);
const words =
  args.length > 0 ? args : readFileSync(0, 'utf8').split(/\s+/).filter((w) => w.length > 0);
if (words.length % 3 !== 0) {
  process.stderr.write(`mlkem768_vectors: want SEED M FLIP triples, got ${words.length} words\n`);
  process.exit(1);
}
const out = [];
try {
  for (let i = 0; i < words.length; i += 3) out.push(run(words[i], words[i + 1], words[i + 2]));
} catch (err) {
  process.stderr.write(`mlkem768_vectors: case ${out.length}: ${err.message}\n`);
  process.exit(1);
}
process.stdout.write(out.join('\n') + (out.length > 0 ? '\n' : ''));
