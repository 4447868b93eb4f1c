// Test helper for a server-reflection exchange, over a wire-compatible copy
// of the reflection messages (reflection_probe.proto, generated into the
// test program that uses it).
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>

#include "reflection_probe.pb.h"
#include "tavro/services/rpc/testing/grpc_client.h"

namespace tavro::services::testing {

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
