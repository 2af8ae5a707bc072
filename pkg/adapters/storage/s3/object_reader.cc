#include <thread>

#include "pkg/adapters/storage/s3/s3_sink.h"
#include "pkg/lib/pipe/pipe.h"

namespace pgvaulter::adapters::storage::s3 {

namespace {

namespace io = lib::io;

// objectReader hands the body of one GET to its reader through a pipe: the
// transfer runs on a thread of its own and waits for each Read, so nothing
// of the object is kept beyond what curl holds in flight.
class objectReader final : public io::Reader {
 public:
  objectReader(std::unique_ptr<Client> c, std::string key) : client_(std::move(c)) {
    auto p = lib::pipe::New();
    reader_ = std::move(p.Reader);
    std::shared_ptr<lib::pipe::PipeWriter> w(std::move(p.Writer));
    thread_ = std::jthread(
        [this, w, key = std::move(key)] { w->CloseWithError(OpenObject(*client_, key, *w)); });
  }
  ~objectReader() override {
    client_->Cancel();
    reader_->CloseWithError(io::ErrClosedPipe);
    if (thread_.joinable()) thread_.join();
  }
  io::IoResult Read(io::ByteSpan buf) override { return reader_->Read(buf); }

 private:
  std::unique_ptr<Client> client_;
  std::unique_ptr<lib::pipe::PipeReader> reader_;
  std::jthread thread_;
};

}  // namespace

bool ParseURL(std::string_view url, std::string& bucket, std::string& key) {
  constexpr std::string_view scheme = "s3://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == url.size()) return false;
  bucket = std::string(url.substr(0, slash));
  key = std::string(url.substr(slash + 1));
  return true;
}

errors::Result<std::unique_ptr<io::Reader>> NewObjectReader(Settings s, const std::string& key) {
  auto c = Client::New(std::move(s));
  if (!c) return errors::Unexpected(c.error());
  return std::unique_ptr<io::Reader>(std::make_unique<objectReader>(std::move(*c), key));
}

}  // namespace pgvaulter::adapters::storage::s3
