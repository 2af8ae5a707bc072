/*
 * Moves bytes between streams until a count, the end or an error is reached, and provides
 * in-memory streams. The loops account for the bytes of a read before they act on its error, since
 * both may arrive together.
 */
#include "pkg/lib/io/io.h"

#include <algorithm>
#include <cstring>

namespace pgvaulter::lib::io {

IoResult ReadFull(Reader& r, ByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    IoResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      if (errors::Is(res.err, ErrEOF)) {
        // The last bytes may come along with ErrEOF: 4 of 4 wanted is success, 3 of 4 is
        // ErrUnexpectedEOF.
        if (got == buf.size()) return {got, Error()};
        return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      }
      return {got, res.err};
    }
  }
  return {got, Error()};
}

Error WriteAll(Writer& w, ConstByteSpan buf) {
  IoResult res = w.Write(buf);
  if (res.err) return res.err;
  if (res.n != buf.size()) return ErrShortWrite;
  return Error();
}

IoResult Copy(Writer& dst, Reader& src, std::size_t bufSize) {
  // bufSize must not be zero: reads into an empty buffer may return neither bytes nor an error,
  // and the loop would not end.
  std::vector<std::uint8_t> buf(bufSize);
  std::size_t total = 0;
  for (;;) {
    IoResult rd = src.Read(buf);
    if (rd.n > 0) {
      Error werr = WriteAll(dst, ConstByteSpan(buf.data(), rd.n));
      if (werr) return {total, werr};
      total += rd.n;
    }
    if (rd.err) {
      if (errors::Is(rd.err, ErrEOF)) return {total, Error()};
      return {total, rd.err};
    }
  }
}

IoResult BytesReader::Read(ByteSpan buf) {
  if (buf.empty()) return {0, Error()};
  if (pos_ >= data_.size()) return {0, ErrEOF};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

Loan BytesReader::Borrow(std::size_t max) {
  if (max == 0) return {{}, Error()};
  if (pos_ >= data_.size()) return {{}, ErrEOF};
  // pos_ stays put until Consume, so borrowing again lends the same bytes.
  return {ConstByteSpan(data_.data() + pos_, std::min(max, data_.size() - pos_)), Error()};
}

IoResult BytesWriter::Write(ConstByteSpan buf) {
  data_.insert(data_.end(), buf.begin(), buf.end());
  return {buf.size(), Error()};
}

}  // namespace pgvaulter::lib::io
