/*
 * Checks that the standard registry maps each shipped scheme ID to a factory whose KEM reports
 * that same ID, and that registries from separate calls share no entries.
 */
#include "pkg/adapters/crypto/standard/standard.h"

#include <gtest/gtest.h>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::crypto {
namespace {

namespace dcrypto = domain::crypto;

TEST(StandardRegistry, HoldsBothSchemesUnderTheirIDs) {
  auto r = NewStandardRegistry();
  for (dcrypto::SchemeID id : {dcrypto::SchemeMLKEM768, dcrypto::SchemeX25519}) {
    auto f = r->Lookup(id);
    ASSERT_TRUE(f.has_value()) << id;
    EXPECT_EQ((*f)()->SchemeID(), id);
  }
  EXPECT_TRUE(lib::errors::Is(r->Lookup(0x0001).error(), dcrypto::ErrUnknownScheme));
}

TEST(StandardRegistry, EachCallIsItsOwn) {
  auto a = NewStandardRegistry();
  auto b = NewStandardRegistry();
  EXPECT_NE(a.get(), b.get());
  // Register returns an error that tests false on success. The factory may return null because
  // this test only looks entries up and never calls it.
  ASSERT_FALSE(a->Register(0x1234, [] { return std::unique_ptr<dcrypto::KEM>(); }));
  EXPECT_TRUE(lib::errors::Is(b->Lookup(0x1234).error(), dcrypto::ErrUnknownScheme));
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto
