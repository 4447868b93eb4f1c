// Fuzzes the wire decoder: the first byte picks the message type, the rest
// is the encoded message. Whatever decodes must encode again and decode to
// the same message.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tavro/services/schema/schema.h"
#include "tavro/services/schema/wire.h"

namespace {

std::unique_ptr<google::protobuf::Message> NewMessage(uint8_t pick) {
  const google::protobuf::FileDescriptor* file = services::Empty::descriptor()->file();
  const google::protobuf::Descriptor* type = file->message_type(pick % file->message_type_count());
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// The library logs every invalid UTF-8 string it meets; the decoder reports
// them itself.
void Quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* previous = google::protobuf::SetLogHandler(Quiet);
  (void)previous;
  if (size == 0) return 0;
  auto msg = NewMessage(data[0]);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (tavro::services::Decode(bytes, msg.get())) return 0;
  auto again = tavro::services::Encode(*msg);
  if (!again.ok()) std::abort();
  auto back = NewMessage(data[0]);
  if (tavro::services::Decode(*again, back.get())) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*msg, *back)) std::abort();
  return 0;
}
