#!/usr/bin/env node
// An encryptor for the pgvaulter backup format written from the format alone,
// with @noble/post-quantum (ML-KEM-768), @noble/curves (X25519),
// @noble/hashes (HKDF-SHA-256) and @noble/ciphers (AES-256-GCM). Tests use it
// to check that pgvaulter-decrypt opens files it did not write itself, and to
// craft files that break one rule of the layout while every tag is valid.
//
// Usage:
//   node independent_encrypt.mjs --pq-pub FILE --classical-pub FILE
//        [--in FILE|-] [--out FILE|-] [options]
// Options that bend the layout (for tests):
//   --classical-first      list the X25519 recipient first (its shared secret
//                          then enters the first KEK stage)
//   --chunks N,N,...       plaintext sizes of the data records (must add up to
//                          the plaintext length; default: 65536 each, the last
//                          one shorter)
//   --counter HEX          bytes 4..11 of the first payload nonce (16 hex digits)
//   --final-plaintext N    seal N plaintext bytes into the final record
//   --no-final             leave the final record out
//   --final-flag N         flag byte of the final record (default 1)
//   --trailing N           append N zero bytes after the last record
//   --flags HEX            header flags (8 hex digits; default 00000000). With
//                          any bit set the whole header up to the wrap nonce
//                          is the CEK wrap's additional data. The plaintext
//                          goes into the records as given: for the zstd flag
//                          pass a zstd stream.
//
// Exit status: 0 on success, 1 on bad input, 2 when the packages are missing.
import { writeFileSync } from 'node:fs';

import {
  CHUNK,
  FormatError,
  MAGIC,
  SCHEME_MLKEM768,
  SCHEME_X25519,
  VERSION,
  VERSION_AAD,
  deriveKEK,
  fail,
  fromHex,
  keyID,
  noble,
  nonceAt,
  parseArgs,
  readAll,
  readPem,
  u16,
  u32,
} from './backup_format.mjs';

const TOOL = 'independent_encrypt';

function chunkSizes(total, spec) {
  if (spec === undefined) {
    const sizes = [];
    for (let left = total; left > 0; left -= Math.min(left, CHUNK)) sizes.push(Math.min(left, CHUNK));
    return sizes;
  }
  const sizes = spec === '' ? [] : spec.split(',').map(Number);
  if (sizes.some((n) => !Number.isInteger(n) || n < 0)) throw new FormatError(`--chunks ${spec}`);
  const sum = sizes.reduce((a, b) => a + b, 0);
  if (sum !== total) throw new FormatError(`--chunks add up to ${sum}, plaintext has ${total}`);
  return sizes;
}

function encrypt(opt) {
  const pqPub = readPem(opt['pq-pub'], 'ML-KEM-768 PUBLIC KEY');
  const classicalPub = readPem(opt['classical-pub'], 'X25519 PUBLIC KEY');
  if (pqPub.length !== 1184) throw new FormatError(`ML-KEM-768 public key of ${pqPub.length} bytes`);
  if (classicalPub.length !== 32) throw new FormatError(`X25519 public key of ${classicalPub.length} bytes`);
  const plaintext = readAll(opt.in ?? '-');

  const pq = noble.ml_kem768.encapsulate(pqPub);
  const ephemeral = noble.x25519.utils.randomSecretKey();
  const classical = {
    cipherText: noble.x25519.getPublicKey(ephemeral),
    sharedSecret: noble.x25519.getSharedSecret(ephemeral, classicalPub),
  };
  let recipients = [
    { scheme: SCHEME_MLKEM768, id: keyID(SCHEME_MLKEM768, pqPub), ...pq },
    { scheme: SCHEME_X25519, id: keyID(SCHEME_X25519, classicalPub), ...classical },
  ];
  if (opt['classical-first']) recipients = [recipients[1], recipients[0]];

  const flags = opt.flags === undefined ? 0 : Buffer.from(fromHex(opt.flags, 4, '--flags')).readUInt32BE();
  const cek = noble.randomBytes(32);
  const kek = deriveKEK(recipients[0].sharedSecret, recipients[1].sharedSecret);
  const wrapNonce = noble.randomBytes(12);
  const firstNonce = noble.randomBytes(12);
  if (opt.counter !== undefined) firstNonce.set(fromHex(opt.counter, 8, '--counter'), 4);

  const parts = [MAGIC, u16(VERSION), u32(flags), Uint8Array.of(recipients.length)];
  for (const r of recipients) {
    parts.push(u16(r.scheme), r.id, u32(r.cipherText.length), r.cipherText);
  }
  parts.push(wrapNonce);
  const aad = flags !== 0 ? Buffer.concat(parts.map((p) => Buffer.from(p.buffer, p.byteOffset, p.byteLength))) : VERSION_AAD;
  const wrappedCek = noble.gcm(kek, wrapNonce, aad).encrypt(cek);
  parts.push(wrappedCek, firstNonce);

  let index = 0;
  let offset = 0;
  for (const size of chunkSizes(plaintext.length, opt.chunks)) {
    const chunk = plaintext.subarray(offset, offset + size);
    offset += size;
    const sealed = noble.gcm(cek, nonceAt(firstNonce, index++)).encrypt(chunk);
    parts.push(u32(sealed.length), Uint8Array.of(0), sealed);
  }
  if (!opt['no-final']) {
    const finalPlain = new Uint8Array(Number(opt['final-plaintext'] ?? 0));
    // A crafted file may put a data record at the last counter value; its
    // final record then gets the wrapped counter.
    const sealed = noble.gcm(cek, nonceAt(firstNonce, index, true)).encrypt(finalPlain);
    parts.push(u32(sealed.length), Uint8Array.of(Number(opt['final-flag'] ?? 1)), sealed);
  }
  if (opt.trailing !== undefined) parts.push(new Uint8Array(Number(opt.trailing)));
  return Buffer.concat(parts.map((p) => Buffer.from(p.buffer, p.byteOffset, p.byteLength)));
}

try {
  const opt = parseArgs(
    process.argv.slice(2),
    ['pq-pub', 'classical-pub', 'in', 'out', 'chunks', 'counter', 'final-plaintext', 'final-flag', 'trailing', 'flags'],
    ['classical-first', 'no-final'],
  );
  if (!opt['pq-pub'] || !opt['classical-pub']) throw new FormatError('--pq-pub and --classical-pub are needed');
  const file = encrypt(opt);
  writeFileSync(opt.out === undefined || opt.out === '-' ? 1 : opt.out, file);
} catch (err) {
  fail(TOOL, err instanceof FormatError ? err.message : err.stack ?? String(err));
}
