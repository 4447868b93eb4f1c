// Fuzzes the stored JSON reader: the first byte picks the message type, the
// rest is the stored text. Whatever reads without error must write again and
// read back to the same message.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tavro/services/schema/schema.h"
#include "tavro/services/schema/stored_json.h"

namespace {

using tavro::services::MarshalStoredJson;
using tavro::services::UnmarshalStoredJson;

std::unique_ptr<google::protobuf::Message> NewMessage(uint8_t pick) {
  const google::protobuf::FileDescriptor* file = services::Empty::descriptor()->file();
  const google::protobuf::Descriptor* type = file->message_type(pick % file->message_type_count());
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto msg = NewMessage(data[0]);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (UnmarshalStoredJson(text, msg.get())) return 0;
  auto again = MarshalStoredJson(*msg);
  if (!again.ok()) std::abort();
  auto back = NewMessage(data[0]);
  if (UnmarshalStoredJson(*again, back.get())) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*msg, *back)) std::abort();
  return 0;
}
