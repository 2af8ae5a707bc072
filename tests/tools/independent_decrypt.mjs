#!/usr/bin/env node
// A decryptor for the pgvaulter backup format written from the format alone,
// with the @noble packages. Tests use it to check that files written by
// pgvaulter's own encryptor open with an implementation that shares no code
// with it. Files with the zstd flag are decompressed with fzstd, a zstd
// decoder written in JavaScript.
//
// Usage:
//   node independent_decrypt.mjs --pq-key FILE --classical-key FILE
//        [--in FILE|-] [--out FILE|-]
// The private key files are PEM: "ML-KEM-768 PRIVATE KEY" holds the 64-byte
// key generation seed d||z, "X25519 PRIVATE KEY" the 32-byte scalar.
//
// Exit status: 0 when the whole file verified (the plaintext is written only
// then), 1 on any fault (named on standard error), 2 when the packages are
// missing.
import { writeFileSync } from 'node:fs';

let fzstd;
try {
  fzstd = await import('fzstd');
} catch (err) {
  process.stderr.write(`cannot load fzstd; run \`npm ci\` in tests/tools first\n(${err.message})\n`);
  process.exit(2);
}

import {
  CHUNK,
  CT_LEN,
  FLAG_ZSTD,
  FormatError,
  KNOWN_FLAGS,
  MAGIC,
  SCHEME_MLKEM768,
  SCHEME_X25519,
  TAG,
  VERSION,
  VERSION_AAD,
  deriveKEK,
  fail,
  hex,
  keyID,
  noble,
  nonceAt,
  parseArgs,
  readAll,
  readPem,
} from './backup_format.mjs';

const TOOL = 'independent_decrypt';

function loadKeys(opt) {
  const seed = readPem(opt['pq-key'], 'ML-KEM-768 PRIVATE KEY');
  if (seed.length !== 64) throw new FormatError(`ML-KEM-768 private key of ${seed.length} bytes, want the 64-byte seed`);
  const pq = noble.ml_kem768.keygen(seed);
  const scalar = readPem(opt['classical-key'], 'X25519 PRIVATE KEY');
  if (scalar.length !== 32) throw new FormatError(`X25519 private key of ${scalar.length} bytes`);
  const classicalPub = noble.x25519.getPublicKey(scalar);
  return {
    [SCHEME_MLKEM768]: {
      id: keyID(SCHEME_MLKEM768, pq.publicKey),
      decapsulate: (ct) => noble.ml_kem768.decapsulate(ct, pq.secretKey),
    },
    [SCHEME_X25519]: {
      id: keyID(SCHEME_X25519, classicalPub),
      decapsulate: (ct) => noble.x25519.getSharedSecret(scalar, ct),
    },
  };
}

function decrypt(file, keys) {
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  let pos = 0;
  const need = (n, what) => {
    if (pos + n > file.length) throw new FormatError(`file ends inside ${what} at offset ${pos}`);
  };
  need(11, 'the header');
  if (!Buffer.from(file.subarray(0, 4)).equals(MAGIC)) throw new FormatError('bad magic');
  if (view.getUint16(4) !== VERSION) throw new FormatError(`version ${view.getUint16(4)}`);
  const flags = view.getUint32(6);
  if ((flags & ~KNOWN_FLAGS) !== 0) throw new FormatError(`flags 0x${flags.toString(16).padStart(8, '0')}: unknown bits`);
  if (file[10] !== 2) throw new FormatError(`recipient count ${file[10]}`);
  pos = 11;
  const secrets = [];
  const seen = new Set();
  for (let i = 0; i < 2; i++) {
    need(14, `recipient ${i}`);
    const scheme = view.getUint16(pos);
    const id = file.subarray(pos + 2, pos + 10);
    const ctLen = view.getUint32(pos + 10);
    pos += 14;
    const key = keys[scheme];
    if (!key) throw new FormatError(`recipient ${i}: unknown scheme 0x${scheme.toString(16).padStart(4, '0')}`);
    if (seen.has(scheme)) throw new FormatError(`recipient ${i}: scheme listed twice`);
    seen.add(scheme);
    if (ctLen !== CT_LEN[scheme]) throw new FormatError(`recipient ${i}: ciphertext length ${ctLen}`);
    if (hex(id) !== hex(key.id)) {
      throw new FormatError(`recipient ${i}: key ID ${hex(id)}, the key has ${hex(key.id)}`);
    }
    need(ctLen, `recipient ${i}'s ciphertext`);
    secrets.push(key.decapsulate(file.subarray(pos, pos + ctLen)));
    pos += ctLen;
  }
  need(72, 'the header');
  const wrapNonce = file.subarray(pos, pos + 12);
  const aad = flags !== 0 ? file.subarray(0, pos + 12) : VERSION_AAD;
  const wrappedCek = file.subarray(pos + 12, pos + 60);
  const firstNonce = file.subarray(pos + 60, pos + 72);
  pos += 72;
  const kek = deriveKEK(secrets[0], secrets[1]);
  let cek;
  try {
    cek = noble.gcm(kek, wrapNonce, aad).decrypt(wrappedCek);
  } catch {
    throw new FormatError('the wrapped CEK does not open');
  }

  const chunks = [];
  let short = false;
  for (let index = 0; ; index++) {
    need(5, `record ${index}`);
    const len = view.getUint32(pos);
    const flag = file[pos + 4];
    if (flag !== 0 && flag !== 1) throw new FormatError(`record ${index}: flag ${flag}`);
    if (flag === 1 && len !== TAG) throw new FormatError(`record ${index}: final record of ${len} bytes`);
    if (flag === 0 && (len < TAG + 1 || len > CHUNK + TAG)) throw new FormatError(`record ${index}: sealed length ${len}`);
    if (flag === 0 && short) throw new FormatError(`record ${index - 1}: short data record is not the last`);
    if (flag === 0 && len < CHUNK + TAG) short = true;
    need(5 + len, `record ${index}`);
    const sealed = file.subarray(pos + 5, pos + 5 + len);
    pos += 5 + len;
    let plain;
    try {
      plain = noble.gcm(cek, nonceAt(firstNonce, index)).decrypt(sealed);
    } catch {
      throw new FormatError(`record ${index}: does not authenticate`);
    }
    if (flag === 1) break;
    chunks.push(plain);
  }
  if (pos !== file.length) throw new FormatError(`${file.length - pos} bytes after the final record`);
  const records = Buffer.concat(chunks);
  if (!(flags & FLAG_ZSTD)) return records;
  if (records.length === 0) throw new FormatError('zstd flag set but the records hold no frame');
  try {
    return Buffer.from(fzstd.decompress(records));
  } catch (err) {
    throw new FormatError(`the records do not hold a valid zstd stream: ${err.message}`);
  }
}

try {
  const opt = parseArgs(process.argv.slice(2), ['pq-key', 'classical-key', 'in', 'out'], []);
  if (!opt['pq-key'] || !opt['classical-key']) throw new FormatError('--pq-key and --classical-key are needed');
  const plaintext = decrypt(readAll(opt.in ?? '-'), loadKeys(opt));
  writeFileSync(opt.out === undefined || opt.out === '-' ? 1 : opt.out, plaintext);
} catch (err) {
  fail(TOOL, err instanceof FormatError ? err.message : err.stack ?? String(err));
}
