// Shared pieces of the independent encryptor and decryptor: PEM key files,
// key IDs, the KEK derivation and the byte layout of a backup file, written
// with the @noble packages only (nothing from the C++ code).
import { readFileSync } from 'node:fs';

let noble;
try {
  const [{ gcm }, { x25519 }, { hkdf }, { sha256 }, { randomBytes }, { ml_kem768 }] =
    await Promise.all([
      import('@noble/ciphers/aes.js'),
      import('@noble/curves/ed25519.js'),
      import('@noble/hashes/hkdf.js'),
      import('@noble/hashes/sha2.js'),
      import('@noble/hashes/utils.js'),
      import('@noble/post-quantum/ml-kem.js'),
    ]);
  noble = { gcm, x25519, hkdf, sha256, randomBytes, ml_kem768 };
} catch (err) {
  process.stderr.write(
    'cannot load the @noble packages; run `npm ci` in tests/tools first\n' + `(${err.message})\n`,
  );
  process.exit(2);
}
export { noble };

export const MAGIC = Buffer.from('CVPQ', 'ascii');
export const VERSION = 2;
export const SCHEME_MLKEM768 = 0x0006;
export const SCHEME_X25519 = 0x0007;
export const CHUNK = 65536;
export const TAG = 16;
export const INFO_PQ = new TextEncoder().encode('pgvaulter/composite/v2/kek/pq');
export const INFO_COMPOSITE = new TextEncoder().encode('pgvaulter/composite/v2/kek/composite');
export const CT_LEN = { [SCHEME_MLKEM768]: 1088, [SCHEME_X25519]: 32 };
// FLAG_ZSTD (flags bit 0): the records carry a zstd stream. A file with any
// flag set authenticates its header from offset 0 through the wrap nonce as
// the CEK wrap's additional data; a file with flags 0 only the version.
export const FLAG_ZSTD = 0x00000001;
export const KNOWN_FLAGS = FLAG_ZSTD;
export const VERSION_AAD = Uint8Array.of(0x00, 0x02);

export class FormatError extends Error {}

export function fail(tool, message, status = 1) {
  process.stderr.write(`${tool}: ${message}\n`);
  process.exit(status);
}

// readPem returns the body of the first PEM block of a file, which must carry
// the given label.
export function readPem(path, label) {
  const text = readFileSync(path, 'utf8');
  const m = /-----BEGIN ([^\r\n]+?)-----\r?\n([\s\S]*?)-----END \1-----/.exec(text);
  if (!m) throw new FormatError(`${path}: no PEM block`);
  if (m[1] !== label) throw new FormatError(`${path}: PEM label "${m[1]}", want "${label}"`);
  const body = m[2]
    .split(/\r?\n/)
    .filter((line) => !line.includes(':'))
    .join('')
    .replace(/[ \t]/g, '');
  return new Uint8Array(Buffer.from(body, 'base64'));
}

// keyID: ML-KEM-768 hashes only the first 8 bytes of the public key, X25519
// the whole key; both keep the first 8 bytes of the SHA-256 digest.
export function keyID(scheme, pub) {
  const input = scheme === SCHEME_MLKEM768 ? pub.subarray(0, 8) : pub;
  return noble.sha256(input).subarray(0, 8);
}

export function deriveKEK(ssFirst, ssSecond) {
  const kek1 = noble.hkdf(noble.sha256, ssFirst, undefined, INFO_PQ, 32);
  const ikm = new Uint8Array(64);
  ikm.set(kek1, 0);
  ikm.set(ssSecond, 32);
  return noble.hkdf(noble.sha256, ikm, undefined, INFO_COMPOSITE, 32);
}

// nonceAt returns the payload nonce of record `index`: the counter in bytes
// 4..11 of the first nonce plus index, the prefix unchanged. A counter past
// 2^64 - 1 is an error unless wrap is set (only for crafting broken files).
export function nonceAt(first, index, wrap = false) {
  const nonce = Uint8Array.from(first);
  const view = new DataView(nonce.buffer);
  let counter = view.getBigUint64(4) + BigInt(index);
  if (counter > 0xffffffffffffffffn) {
    if (!wrap) throw new FormatError('nonce counter passes 2^64 - 1');
    counter &= 0xffffffffffffffffn;
  }
  view.setBigUint64(4, counter);
  return nonce;
}

export function u16(v) {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(v);
  return b;
}

export function u32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v);
  return b;
}

export function hex(b) {
  return Buffer.from(b).toString('hex');
}

export function fromHex(text, size, what) {
  if (!/^[0-9a-fA-F]*$/.test(text) || text.length !== 2 * size) {
    throw new FormatError(`${what}: want ${size} bytes of hex, got ${JSON.stringify(text)}`);
  }
  return new Uint8Array(Buffer.from(text, 'hex'));
}

// readAll reads a whole file, or standard input for '-'.
export function readAll(path) {
  return new Uint8Array(readFileSync(path === '-' ? 0 : path));
}

// parseArgs reads --name value pairs and bare --switches.
export function parseArgs(argv, valued, switches) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const name = a.replace(/^--/, '');
    if (!a.startsWith('--')) throw new FormatError(`unexpected argument ${a}`);
    if (switches.includes(name)) {
      out[name] = true;
    } else if (valued.includes(name)) {
      if (i + 1 >= argv.length) throw new FormatError(`${a} needs a value`);
      out[name] = argv[++i];
    } else {
      throw new FormatError(`unknown option ${a}`);
    }
  }
  return out;
}
