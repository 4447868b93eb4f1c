/*
 * Holds the parts of the record store that do not depend on how a store keeps its records, and
 * builds the configured one. ReadValue opens its file anew on each call and passes the contents to
 * a byte sink or a decoder, refusing a target that does not match its raw flag before it touches
 * the file. The default ViewRaw goes through the store's own GetRaw and keeps the bytes in memory.
 */
#include "tavro/storage/storage.h"

#include "base/file.h"
#include "core/log/service.h"
#include "tavro/storage/fs_storage.h"
#include "tavro/storage/internal.h"

namespace tavro::storage {

base::Result<std::string> StoreTypeName(StoreType type) {
  switch (type) {
    case StoreType::kSvccfg: return std::string("svccfg");
    case StoreType::kSchdlr: return std::string("schdlr");
    case StoreType::kTskhst: return std::string("tskhst");
    case StoreType::kScnhst: return std::string("scnhst");
    case StoreType::kAphst: return std::string("aphst");
  }
  // Reached when the value is none of the enumerators, as after a cast from 7.
  return base::Error::New("unknown type");
}

const base::Error& ErrInvalidKey() {
  static const base::Error err = base::Error::New("invalid record key");
  return err;
}

namespace {

class StringView final : public RawView {
 public:
  explicit StringView(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const override { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

base::Result<std::shared_ptr<const RawView>> Storage::ViewRaw(StoreType area, std::string_view key) {
  std::string bytes;
  auto found = GetRaw(area, key, ByteSink{&bytes});
  if (!found.ok()) return found.error();
  // A missing record is a success holding a null pointer, so callers must test the result and then
  // the pointer.
  if (!*found) return std::shared_ptr<const RawView>();
  return std::shared_ptr<const RawView>(std::make_shared<StringView>(std::move(bytes)));
}

base::Error ReadValue::operator()(ByteSink sink) const {
  if (!raw_) return base::Error::New("storage: json record cannot be read into a byte sink");
  if (sink.out == nullptr) return base::Error::New("storage: nil byte sink");
  base::UniqueFd fd;
  TAVRO_RETURN_IF_ERROR(internal::OpenRead(path_, &fd));
  return base::ReadAll(fd.get(), path_, sink.out);
}

base::Error ReadValue::operator()(const JsonDecoder& decode) const {
  if (raw_) return base::Error::New("storage: raw record cannot be decoded as json");
  base::UniqueFd fd;
  TAVRO_RETURN_IF_ERROR(internal::OpenRead(path_, &fd));
  std::string data;
  // The whole file is in memory before decoding starts, and fd closes itself on each way out.
  TAVRO_RETURN_IF_ERROR(base::ReadAll(fd.get(), path_, &data));
  return internal::DecodeInto(data, decode);
}

base::Result<std::unique_ptr<Storage>> NewStorage(const log::Service& log, const Config& config) {
  auto logger = log.ServiceLogger("storage");
  if (!logger.ok()) return logger.error();
  if (config.kind != kKindFs) return base::Error::New("unsupported storage");
  auto store = NewFsStorage(config.location, logger->With({{"comp", "storage"}}));
  if (!store.ok()) return store.error();
  return std::unique_ptr<Storage>(std::move(store).value());
}

}  // namespace tavro::storage
