// The one-off backup command and the replaceable factories it builds its
// adapters through (tests swap them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/adapters/pipeline/pipeline.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/domain/sink.h"

namespace pgvaulter::cmd::pgvaulter {

// pipelineRunner is what the backup command needs of a runner: one Run.
using pipelineRunner = adapters::pipeline::Runner;

// newKeyManager builds the key manager over a registry (default:
// keymanager::NewKeyManager).
extern std::function<std::unique_ptr<domain::crypto::KeyManager>(domain::crypto::RegistryPtr)>
    newKeyManager;
// newLocalSink builds the sink on the backup directory (default:
// local::NewLocalSink).
extern std::function<domain::SinkPtr(const std::string&)> newLocalSink;
// newRunner builds the pipeline runner from its options (default:
// defaultNewRunner).
extern std::function<std::unique_ptr<pipelineRunner>(std::vector<adapters::pipeline::Option>)>
    newRunner;

// showProgress decides whether the progress line is shown (default: when
// outputWriter is the process's standard error and that is a terminal).
extern std::function<bool()> showProgress;

// defaultNewRunner hands the options, in order, to pipeline::NewRunner.
std::unique_ptr<pipelineRunner> defaultNewRunner(std::vector<adapters::pipeline::Option> opts);

}  // namespace pgvaulter::cmd::pgvaulter
