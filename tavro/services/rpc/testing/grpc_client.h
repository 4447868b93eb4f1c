// Test helpers for calls that the generated client cannot make: a unary
// call of any method name with raw request bytes, and a server-reflection
// exchange.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "reflection_probe.pb.h"

namespace tavro::services::testing {

inline std::chrono::system_clock::time_point Deadline(int seconds = 30) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

// One unary call of `method` ("/services.TavroAgent/GetFeatures") with
// `body` as the request bytes. A server-streaming method answers the same
// way when it ends with an error before sending.
inline grpc::Status RawUnary(const std::shared_ptr<grpc::Channel>& ch, const std::string& method,
                             const std::string& body) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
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

using ::tavro_test::reflection::ServerReflectionRequest;
using ::tavro_test::reflection::ServerReflectionResponse;

// One request and its answer on the server-reflection stream.
inline grpc::Status Reflect(const std::shared_ptr<grpc::Channel>& ch,
                            const ServerReflectionRequest& req, ServerReflectionResponse* resp) {
  grpc::TemplatedGenericStub<ServerReflectionRequest, ServerReflectionResponse> stub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                               &cq);
  void* tag = nullptr;
  bool ok = false;
  auto step = [&](auto&& op) {
    op();
    return cq.Next(&tag, &ok) && ok;
  };
  grpc::Status status;
  bool sent = step([&] { call->StartCall(reinterpret_cast<void*>(1)); }) &&
              step([&] { call->Write(req, reinterpret_cast<void*>(2)); }) &&
              step([&] { call->WritesDone(reinterpret_cast<void*>(3)); });
  if (sent) step([&] { call->Read(resp, reinterpret_cast<void*>(4)); });
  call->Finish(&status, reinterpret_cast<void*>(5));
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

}  // namespace tavro::services::testing
