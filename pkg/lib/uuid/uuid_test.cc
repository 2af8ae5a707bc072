/*
 * Feeds NewV4 from fixed byte sources, so that the whole output text can be compared rather than
 * just its shape. The failure cases check that the error of the reader, or of a read that ends
 * early, reaches the caller.
 */
#include "pkg/lib/uuid/uuid.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace pgvaulter::lib::uuid {
namespace {

io::Bytes repeat(std::uint8_t b, std::size_t n) { return io::Bytes(n, b); }

TEST(UUIDNewV4, SetsVersionAndVariant) {
  struct Case {
    const char* name;
    io::Bytes in;
    const char* want;
  };
  // In the counting case byte 6 goes from 0x66 to 0x46, while byte 8 is 0x88 and already carries
  // the variant bits, so it stays.
  const Case cases[] = {
      {"counting bytes",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
        0xff},
       "00112233-4455-4677-8899-aabbccddeeff"},
      {"all ones", repeat(0xff, 16), "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"all zeros", repeat(0x00, 16), "00000000-0000-4000-8000-000000000000"},
      {"only the first 16 bytes are used", repeat(0x5a, 20),
       "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::BytesReader r(c.in);
    auto got = NewV4(r);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

class failingReader final : public io::Reader {
 public:
  explicit failingReader(errors::Error err) : err_(std::move(err)) {}
  io::IoResult Read(io::ByteSpan buf) override {
    // Hand over part of the buffer with the error, as a device might.
    const std::size_t n = buf.size() / 2;
    // For a 16-byte request this reports 8 bytes together with the error, so a caller must not
    // take n > 0 for success.
    return {n, err_};
  }

 private:
  errors::Error err_;
};

TEST(UUIDNewV4, ReadErrors) {
  const errors::Error boom = errors::New("getrandom: function not implemented");
  failingReader failing(boom);
  auto got = NewV4(failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(boom));

  // Ten of the 16 bytes arrive before the end, which makes it an unexpected EOF rather than a
  // plain one.
  io::BytesReader short_(repeat(1, 10));
  got = NewV4(short_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), io::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace pgvaulter::lib::uuid
