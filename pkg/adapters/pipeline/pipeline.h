// The backup pipeline runner: one backup as a stream. The dumper writes the
// plaintext dump into a synchronous in-memory pipe, the encryptor reads it
// and writes the encrypted backup into a sink transaction, and the
// transaction is committed only when both succeeded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/domain/crypto/crypto.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/domain/sink.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::adapters::pipeline {

using lib::errors::Error;

// Runner performs backup runs; the commands see the runner only through it.
class Runner {
 public:
  virtual ~Runner() = default;
  // Run stores one backup under opts.Key in sink and returns nil exactly when
  // the object has been committed. ctx is handed to the dumper (through a
  // child context that Run also cancels on its way out), opts to the dumper
  // whole, recipients and rand to the encryptor unchanged. Errors of the
  // sink, dumper and encryptor are returned unchanged; any error aborts the
  // transaction. rand is used only while Run runs.
  [[nodiscard]] virtual Error Run(const lib::context::Context& ctx,
                                  const domain::pgdump::Options& opts,
                                  const std::vector<domain::crypto::RecipientPubPtr>& recipients,
                                  domain::Sink& sink, lib::io::Reader& rand) = 0;
};

// runner is the Runner of this module; build it with NewRunner. Runs share
// nothing, so one runner may serve several runs at once from different
// threads.
//
// When the encryption fails first, Run returns at once and the dump task
// goes on until the dumper returns (it has been cancelled, and its next
// write fails). Such tasks belong to the runner: dropping the runner waits
// for them, so no task of a run outlives the runner that started it.
class runner final : public Runner {
 public:
  runner() = default;
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;
  ~runner() override;

  [[nodiscard]] Error Run(const lib::context::Context& ctx, const domain::pgdump::Options& opts,
                          const std::vector<domain::crypto::RecipientPubPtr>& recipients,
                          domain::Sink& sink, lib::io::Reader& rand) override;

  domain::pgdump::DumperPtr dumper;                      // produces the plaintext dump
  std::shared_ptr<domain::crypto::Encryptor> encryptor;  // turns it into the encrypted backup

 private:
  // backgroundDump is a dump task Run did not wait for; done is set as its
  // last step, so joining a done task takes no time.
  struct backgroundDump {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void keep(backgroundDump task);

  std::mutex mu_;
  std::vector<backgroundDump> background_;  // guarded by mu_
};

// Option sets one field of a runner under construction.
using Option = std::function<void(runner&)>;

// WithDumper returns the option that sets the runner's dumper.
Option WithDumper(domain::pgdump::DumperPtr dumper);
// WithEncryptor returns the option that sets the runner's encryptor.
Option WithEncryptor(std::shared_ptr<domain::crypto::Encryptor> encryptor);

// NewRunner returns an empty runner with opts applied in order (a later
// option for the same field wins). Run fails without touching the sink while
// the dumper or the encryptor is missing.
std::unique_ptr<Runner> NewRunner(const std::vector<Option>& opts);

// ErrNoDumper and ErrNoEncryptor are what Run returns for a runner built
// without a dumper or without an encryptor.
inline const Error ErrNoDumper = lib::errors::New("pipeline runner has no dumper");
inline const Error ErrNoEncryptor = lib::errors::New("pipeline runner has no encryptor");

}  // namespace pgvaulter::adapters::pipeline
