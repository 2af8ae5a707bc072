/*
 * Exercises the scheme registry through its public interface with fake KEMs. Each factory yields a
 * KEM that reports a chosen scheme ID, so a test sees which factory a lookup returned by running
 * it and reading that ID. The cases cover duplicates, unknown schemes, deferred factory calls,
 * separate registries and concurrent use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/domain/crypto/crypto.h"

namespace pgvaulter::domain::crypto {
namespace {

// fakeKEM only reports the scheme ID it was built with, which lets a test
// tell factories apart by what they produce.
class fakeKEM final : public KEM {
 public:
  explicit fakeKEM(crypto::SchemeID id) : id_(id) {}
  Result<lib::secret::Bytes> Decapsulate(const RecipientPriv&, const Bytes&) const override {
    return lib::secret::Bytes{};
  }
  Result<Encapsulation> Encapsulate(const RecipientPub&, lib::io::Reader&) const override {
    return Encapsulation{};
  }
  Result<KeyPair> GenerateKeyPair(lib::io::Reader&) const override { return KeyPair{}; }
  crypto::SchemeID SchemeID() const override { return id_; }

 private:
  crypto::SchemeID id_;
};

// The ID is captured by value, so the factory stays usable after this call returns.
KEMFactory factoryFor(crypto::SchemeID id) {
  return [id] { return std::make_unique<fakeKEM>(id); };
}

// A failed lookup is recorded as a test failure and yields 0, since running a factory out of an
// empty result would be undefined.
crypto::SchemeID producedBy(const Result<KEMFactory>& f) {
  EXPECT_TRUE(f.has_value());
  if (!f.has_value()) return 0;
  return (*f)()->SchemeID();
}

TEST(Registry, DuplicateRegistrationFailsAndKeepsFirstFactory) {
  RegistryPtr r = NewRegistry();
  // Register returns an Error that tests true when set, so ASSERT_FALSE means the registration
  // succeeded.
  ASSERT_FALSE(r->Register(SchemeMLKEM768, factoryFor(0x1111)));
  Error err = r->Register(SchemeMLKEM768, factoryFor(0x2222));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "scheme 0x0006: duplicate KEM scheme registration");
  EXPECT_TRUE(lib::errors::Is(err, ErrDuplicateScheme));
  // The IDs 0x1111 and 0x2222 differ from the registered scheme on purpose: they show that the
  // first factory survived the refused second one.
  EXPECT_EQ(producedBy(r->Lookup(SchemeMLKEM768)), 0x1111);
}

TEST(Registry, LookupOfUnregisteredSchemeFails) {
  RegistryPtr r = NewRegistry();
  ASSERT_FALSE(r->Register(SchemeMLKEM768, factoryFor(SchemeMLKEM768)));
  ASSERT_FALSE(r->Register(SchemeX25519, factoryFor(SchemeX25519)));
  struct Case {
    crypto::SchemeID id;
    const char* message;
  };
  for (const Case& c : {Case{0x0009, "scheme 0x0009: unknown KEM scheme"},
                        Case{0xabcd, "scheme 0xabcd: unknown KEM scheme"},
                        Case{0x0000, "scheme 0x0000: unknown KEM scheme"}}) {
    SCOPED_TRACE(c.message);
    auto f = r->Lookup(c.id);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.message);
    EXPECT_TRUE(lib::errors::Is(f.error(), ErrUnknownScheme));
    EXPECT_FALSE(lib::errors::Is(f.error(), ErrDuplicateScheme));
  }
  // Failed lookups must leave the registered entries reachable.
  EXPECT_EQ(producedBy(r->Lookup(SchemeMLKEM768)), SchemeMLKEM768);
  EXPECT_EQ(producedBy(r->Lookup(SchemeX25519)), SchemeX25519);
}

TEST(Registry, RegisterStoresWithoutCallingTheFactory) {
  RegistryPtr r = NewRegistry();
  int calls = 0;
  ASSERT_FALSE(r->Register(SchemeX25519, [&calls] {
    ++calls;
    return std::make_unique<fakeKEM>(SchemeX25519);
  }));
  auto f = r->Lookup(SchemeX25519);
  ASSERT_TRUE(f.has_value());
  // Neither storing the factory nor looking it up may run it; the count rises only when the caller
  // invokes the result.
  EXPECT_EQ(calls, 0);
  (*f)();
  EXPECT_EQ(calls, 1);
}

TEST(Registry, RegistriesAreIndependent) {
  RegistryPtr a = NewRegistry();
  RegistryPtr b = NewRegistry();
  ASSERT_FALSE(a->Register(SchemeMLKEM768, factoryFor(SchemeMLKEM768)));
  EXPECT_TRUE(lib::errors::Is(b->Lookup(SchemeMLKEM768).error(), ErrUnknownScheme));
  // The same scheme can go into the other registry without a conflict.
  EXPECT_FALSE(b->Register(SchemeMLKEM768, factoryFor(0x3333)));
  // Registry b now maps the scheme to 0x3333, and a must still produce its own KEM.
  EXPECT_EQ(producedBy(a->Lookup(SchemeMLKEM768)), SchemeMLKEM768);
}

TEST(Registry, ConcurrentLookupsAndRegistrations) {
  RegistryPtr r = NewRegistry();
  ASSERT_FALSE(r->Register(SchemeX25519, factoryFor(SchemeX25519)));
  std::atomic<int> failures{0};
  std::atomic<int> duplicates{0};
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so the counters
    // are final before they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the threads run. The other
      // captures are references to locals that outlive the joined threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          auto f = r->Lookup(SchemeX25519);
          if (!f.has_value() || (*f)()->SchemeID() != SchemeX25519) ++failures;
          // Every thread races to register the same new scheme; exactly one wins.
          if (i == 100 && r->Register(0x0100, factoryFor(static_cast<crypto::SchemeID>(t)))) {
            ++duplicates;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Eight threads each try once, at i == 100. One registration succeeds and the other 8 - 1 = 7
  // return an error.
  EXPECT_EQ(duplicates.load(), 7);
  EXPECT_TRUE(r->Lookup(0x0100).has_value());
}

}  // namespace
}  // namespace pgvaulter::domain::crypto
