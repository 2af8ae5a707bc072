// The backup file reader on malformed and truncated files, with the fixed
// recipients' private keys. Never a fault; never plaintext that did not come
// from an authenticated record: what Decrypt writes must be whole records of
// one of the fixed plaintexts (for a compressed file, a prefix of one), and
// all of it when Decrypt reports success.
// Reading in small pieces must not change the outcome, and Inspect must
// agree with Decrypt about the layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "fuzz/decryptor_fixture.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace composite = pgvaulter::adapters::crypto::composite;
namespace errors = pgvaulter::lib::errors;
namespace io = pgvaulter::lib::io;
namespace fz = pgvaulter::fuzz;
using fz::Check;

namespace {

// trickleReader hands out the input in reads of 1 to 13 bytes.
class trickleReader final : public io::Reader {
 public:
  explicit trickleReader(io::ConstByteSpan data) : data_(data) {}
  io::IoResult Read(io::ByteSpan buf) override {
    if (pos_ == data_.size()) return {0, io::ErrEOF};
    std::size_t n = std::min({buf.size(), data_.size() - pos_, 1 + (calls_++ * 5) % 13});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, io::Error()};
  }

 private:
  io::ConstByteSpan data_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

struct outcome {
  errors::Error err;
  io::Bytes out;
  composite::DecryptStats stats;
};

outcome decrypt(const fz::fixture& f, io::Reader& in) {
  outcome o;
  io::BytesWriter w;
  o.err = composite::Decrypt(in, f.keys(), *f.registry, w, &o.stats);
  o.out = std::move(w.Data());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fz::fixture f;
  io::ConstByteSpan input(data, size);

  io::BytesReader whole(io::Bytes(data, data + size));
  outcome a = decrypt(f, whole);

  Check(a.stats.plaintextBytes == a.out.size(), "stats disagree with the bytes written");
  // A decoder may stop anywhere inside the stream; below 8 bytes the
  // plaintext's length prefix cannot be read back.
  if (!a.out.empty() && (!a.stats.compressed || a.out.size() >= 8)) {
    std::uint64_t n = fz::claimedLength(a.out);
    Check(fz::isPrefixOfPlaintext(a.out, n),
          "Decrypt wrote bytes that are not part of a fixed plaintext");
    Check(a.stats.compressed || a.out.size() % composite::chunkSize == 0 || a.out.size() == n,
          "Decrypt wrote part of a record (" + std::to_string(a.out.size()) + " bytes)");
  }
  if (!a.err) {
    Check(!a.out.empty() && a.out.size() == fz::claimedLength(a.out),
          "Decrypt succeeded without delivering a whole plaintext (" +
              std::to_string(a.out.size()) + " bytes)");
  } else {
    Check(!a.err.Message().empty(), "Decrypt failed with an empty message");
  }

  trickleReader pieces(input);
  outcome b = decrypt(f, pieces);
  Check(
      static_cast<bool>(a.err) == static_cast<bool>(b.err) && a.err.Message() == b.err.Message() &&
          a.out == b.out,
      "short reads change the outcome: \"" + a.err.Message() + "\" vs \"" + b.err.Message() + "\"");

  io::BytesReader again(io::Bytes(data, data + size));
  auto ins = composite::Inspect(again);
  if (!a.err) {
    Check(ins.has_value() && !ins->problem && ins->finalRecord &&
              ins->plaintextBytes == a.stats.recordBytes && ins->dataRecords == a.stats.records,
          "Inspect disagrees with a successful Decrypt");
  }
  if (ins && ins->problem) Check(static_cast<bool>(a.err), "Decrypt accepted a faulty layout");
  if (!ins) Check(static_cast<bool>(a.err), "Decrypt accepted a file whose header Inspect refuses");
  return 0;
}
