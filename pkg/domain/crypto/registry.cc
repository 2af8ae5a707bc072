#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "pkg/domain/crypto/crypto.h"

namespace pgvaulter::domain::crypto {

namespace {

std::string schemePrefix(crypto::SchemeID id) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "scheme 0x%04x", static_cast<unsigned>(id));
  return buf;
}

// registry is the Registry behind NewRegistry; its fields are reached only
// through the Registry interface. Entries are only ever added;
// no lock is held while a factory runs because Lookup hands the factory out.
struct registry final : public Registry {
  Result<KEMFactory> Lookup(crypto::SchemeID id) const override {
    std::shared_lock lock(mutex);
    auto it = factories.find(id);
    if (it == factories.end()) {
      return lib::errors::Unexpected(lib::errors::Wrap(schemePrefix(id), ErrUnknownScheme));
    }
    return it->second;
  }

  Error Register(crypto::SchemeID id, KEMFactory factory) override {
    std::unique_lock lock(mutex);
    if (!factories.try_emplace(id, std::move(factory)).second) {
      return lib::errors::Wrap(schemePrefix(id), ErrDuplicateScheme);
    }
    return Error();
  }

  mutable std::shared_mutex mutex;
  std::map<crypto::SchemeID, KEMFactory> factories;  // guarded by mutex
};

}  // namespace

RegistryPtr NewRegistry() { return std::make_shared<registry>(); }

}  // namespace pgvaulter::domain::crypto
