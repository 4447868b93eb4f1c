// Test helper for calls that the generated client cannot make: a unary
// call of any method name with raw request bytes.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

namespace tavro::services::testing {

inline std::chrono::system_clock::time_point Deadline(int seconds = 30) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

// One unary call of `method` ("/services.TavroAgent/GetFeatures") with
// `body` as the request bytes. A server-streaming method answers the same
// way when it ends with an error before sending. The call gives up after
// `seconds`.
inline grpc::Status RawUnary(const std::shared_ptr<grpc::Channel>& ch, const std::string& method,
                             const std::string& body, int seconds = 30) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(seconds));
  grpc::CompletionQueue cq;
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
  call->StartCall();
  call->Finish(&resp, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

}  // namespace tavro::services::testing
