/*
 * Expands the operation list of the header twice: into a constant table of names and streaming
 * flags, and into the bodies of the placeholder, each failing with its own operation's name. Table
 * and placeholder therefore cover the same operations. The placeholder's errors wrap one shared
 * error object, by which a caller can recognise them with Is() whatever their text.
 */
#include "tavro/services/rpc/tavro_agent_server.h"

namespace tavro::services {

// #name turns the operation into text and adjacent literals are joined, so GetFeatures gives
// "/services.TavroAgent/GetFeatures". The comma at the end separates the array's elements.
#define TAVRO_AGENT_METHOD_UNARY(name, Req, Resp) \
  MethodInfo{#name, "/services.TavroAgent/" #name, false},
#define TAVRO_AGENT_METHOD_STREAM(name, Req, Resp) \
  MethodInfo{#name, "/services.TavroAgent/" #name, true},

const std::array<MethodInfo, kTavroAgentMethodCount>& TavroAgentMethods() {
  // A list longer than kTavroAgentMethodCount does not compile; a shorter one would leave empty
  // entries at the end.
  static constexpr std::array<MethodInfo, kTavroAgentMethodCount> kMethods{
      {TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_METHOD_UNARY, TAVRO_AGENT_METHOD_STREAM)}};
  return kMethods;
}

#undef TAVRO_AGENT_METHOD_UNARY
#undef TAVRO_AGENT_METHOD_STREAM

std::string FullMethodName(std::string_view name) {
  std::string full = "/";
  full.append(kServiceName);
  full.push_back('/');
  full.append(name);
  return full;
}

const base::Error& ErrNotImplemented() {
  static const base::Error err = base::Error::New("not implemented");
  return err;
}

const base::Error& ErrResourceExhausted() {
  static const base::Error err = base::Error::New("resource exhausted");
  return err;
}

base::Error NotImplemented(const char* operation) {
  return base::Error::Wrap(std::string(operation) + " not implemented", ErrNotImplemented());
}

#define TAVRO_AGENT_DEFINE_UNARY(name, Req, Resp)                                             \
  base::Error UnimplementedTavroAgentServer::name(const RequestContext&, const Req&, Resp*) { \
    return NotImplemented(#name);                                                            \
  }
#define TAVRO_AGENT_DEFINE_STREAMING(name, Req, Resp)                                       \
  base::Error UnimplementedTavroAgentServer::name(const Req&, TavroAgent_##name##Server&) { \
    return NotImplemented(#name);                                                          \
  }
TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_DEFINE_UNARY, TAVRO_AGENT_DEFINE_STREAMING)
#undef TAVRO_AGENT_DEFINE_UNARY
#undef TAVRO_AGENT_DEFINE_STREAMING

}  // namespace tavro::services
