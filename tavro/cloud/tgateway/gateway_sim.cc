/*
 * Answers AgentService calls from a JSON script. Each handler hands its request to Begin, which
 * reads the script's entry, logs the request, waits out a scripted delay and returns the scripted
 * status; only when that status is OK does the handler fill its response from the same entry. gRPC
 * may run handlers at the same time, so the stop flag and the appends to the log each have their
 * own mutex. Start sets up the service before the server that calls it, and Shutdown wakes delayed
 * handlers before it stops the server.
 */
#include "tavro/cloud/tgateway/gateway_sim.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/time.h"
#include "tavro/cloud/gateway.h"

namespace tavro::cloud::tgateway {

const char* const kScriptHelp = R"(The script is one JSON object, read again at every call; a missing file
answers every call with an empty message. Each member is optional:

  "register":  {"identity": {"tenantUuid": "..", "siteUuid": "..", "agentUuid": ".."},
                "magicNumber": "..", "work": [WORK, ...]}
  "heartbeat": {"work": [WORK, ...]}
  "getPolicy": {"policy": {...Policy in JSON form...}}
  "getExclusions": {"exclusions": {...Exclusions in JSON form...}}
  "sendApEvent", "sendScanResult", "sendAgentEvent": {}

Every call's object may also hold:
  "status":  a gRPC status code to fail the call with (16: Unauthenticated)
  "message": the status message (default "scripted failure")
  "delayMs": milliseconds to wait before answering (a stalled gateway)
The upload calls ("sendApEvent" by threatId, "sendScanResult" by scanUuid)
may also hold:
  "statusFor": {"<id>": code, ...}: the status code for that entry alone

Without "identity" a registration answers without an agent identity.

WORK is one work item:
  {"workType": "SET_AGENT_UUID" | 15, "workId": "w-1",
   "params": {"type": "google.protobuf.StringValue", "value": "new-id",
              "typeUrl": "type.googleapis.com/any.name"}}
"params.type" names the message (full protobuf name), "params.value" is the
message in JSON form and is encoded into the Any; "typeUrl" replaces the
default "type.googleapis.com/" + type. "params": {"bytes": "<base64>"} puts
raw bytes into the Any instead (undecodable parameters). Without "params"
the item carries none.

Every request is appended to the log as one line, after the script that
answers it was read (a script changed on seeing the line answers the next
call, not that one):
  {"time": "<RFC 3339>", "call": "Register", "peer": "...", "request": {...JSON form...}}
The request's JSON form holds every field, also those holding a zero value
(status PROTECTED, an empty text, false, 0); unset messages and the unsent
members of a choice are left out.
)";

namespace {

using json = nlohmann::json;
namespace gpb = google::protobuf;

std::string Base64Decode(const std::string& in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+' || c == '-') d = 62;
    else if (c == '/' || c == '_') d = 63;
    else continue;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// INTERNAL with the "script: " prefix lets a client tell a script that cannot be used from a
// failure the script asked for.
grpc::Status Bad(const std::string& why) { return grpc::Status(grpc::INTERNAL, "script: " + why); }

// Fills `out` from the JSON form `j` of its type.
grpc::Status FromJson(const json& j, gpb::Message* out) {
  gpb::util::JsonParseOptions opts;
  // A misspelled member in the script fails the call instead of vanishing without a word.
  opts.ignore_unknown_fields = false;
  auto st = gpb::util::JsonStringToMessage(j.dump(), out, opts);
  if (!st.ok()) return Bad(std::string(st.message()));
  return grpc::Status::OK;
}

// Encodes one WORK entry into out. On an error out may be half filled; that does no harm, as the
// handlers return the error and gRPC then sends no response message.
grpc::Status MakeWork(const json& w, gw::AgentWork* out) {
  if (!w.is_object()) return Bad("a work item is not an object");
  if (auto t = w.find("workType"); t != w.end()) {
    // A number is cast without a lookup, while a name must be one the enum knows.
    if (t->is_number_integer()) {
      out->set_worktype(static_cast<gw::AgentWorkType>(t->get<int>()));
    } else if (t->is_string()) {
      gw::AgentWorkType v;
      if (!gw::AgentWorkType_Parse(t->get<std::string>(), &v)) return Bad("unknown workType " + t->get<std::string>());
      out->set_worktype(v);
    } else {
      return Bad("workType is neither a name nor a number");
    }
  }
  // A workId that is not a string is ignored, unlike a workType of the wrong kind, which fails the
  // call.
  if (auto id = w.find("workId"); id != w.end() && id->is_string()) out->set_workid(id->get<std::string>());
  auto p = w.find("params");
  if (p == w.end() || p->is_null()) return grpc::Status::OK;
  if (!p->is_object()) return Bad("params is not an object");
  // mutable_params marks the field as present, so it comes after the checks above: an item without
  // params must carry none.
  gpb::Any* any = out->mutable_params();
  // "bytes" wins over "type" and "value". The decoded bytes are not checked against the type URL,
  // which is what lets a script send parameters that do not decode.
  if (auto b = p->find("bytes"); b != p->end()) {
    any->set_type_url(p->value("typeUrl", "type.googleapis.com/google.protobuf.BytesValue"));
    any->set_value(Base64Decode(b->get<std::string>()));
    return grpc::Status::OK;
  }
  std::string type = p->value("type", "");
  // The generated pool knows only message types linked into this program, so a script can name no
  // others.
  const gpb::Descriptor* d = gpb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (d == nullptr) return Bad("unknown params type " + type);
  // New hands over ownership, and the unique_ptr frees the message on each of the returns below.
  std::unique_ptr<gpb::Message> m(gpb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  // Without "value" the message keeps its defaults and is still encoded into the Any.
  if (auto v = p->find("value"); v != p->end()) {
    grpc::Status st = FromJson(*v, m.get());
    if (!st.ok()) return st;
  }
  any->set_type_url(p->value("typeUrl", "type.googleapis.com/" + type));
  any->set_value(m->SerializeAsString());
  return grpc::Status::OK;
}

// A template because the two responses that carry work name the field differently; anything whose
// Add returns a new work item will do. It stops at the first bad item, which fails the whole call.
template <typename List>
grpc::Status MakeWorkList(const json& call, List* out) {
  auto w = call.find("work");
  if (w == call.end() || w->is_null()) return grpc::Status::OK;
  if (!w->is_array()) return Bad("work is not a list");
  for (const json& item : *w) {
    grpc::Status st = MakeWork(item, out->Add());
    if (!st.ok()) return st;
  }
  return grpc::Status::OK;
}

}  // namespace

// A script with a value of the wrong kind answers the call with an error
// instead of ending the simulator.
template <typename Fn>
grpc::Status Safe(Fn&& fn) {
  // The JSON accessors throw on a value of the wrong kind: "delayMs": "soon" makes value() throw
  // inside Begin. Only JSON exceptions are turned into a status here; others pass through.
  try {
    return fn();
  } catch (const nlohmann::json::exception& e) {
    return Bad(e.what());
  }
}

class GatewaySim::Service final : public gw::AgentService::Service {
 public:
  explicit Service(Options o) : o_(std::move(o)) {}

  // The flag is set under mu_, so a waiting call cannot check it and then miss the notification.
  // It is never cleared: from then on a call with a delay ends as UNAVAILABLE, while one without
  // still gets its scripted answer.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  grpc::Status Register(grpc::ServerContext* ctx, const gw::RegisterRequest* req, gw::RegisterResponse* resp) override {
    return Safe([&]() -> grpc::Status {
      json call;
      grpc::Status st = Begin(ctx, "Register", *req, "register", &call);
      if (!st.ok()) return st;
      // "identity": null counts as absent. A null "magicNumber" does not: value() below throws on
      // it and the call fails.
      if (auto id = call.find("identity"); id != call.end() && !id->is_null()) {
        st = FromJson(*id, resp->mutable_agentidentity());
        if (!st.ok()) return st;
      }
      resp->set_magicnumber(call.value("magicNumber", ""));
      return MakeWorkList(call, resp->mutable_work());
    });
  }

  grpc::Status Heartbeat(grpc::ServerContext* ctx, const gw::HeartbeatRequest* req, gw::HeartbeatResponse* resp) override {
    return Safe([&]() -> grpc::Status {
      json call;
      grpc::Status st = Begin(ctx, "Heartbeat", *req, "heartbeat", &call);
      if (!st.ok()) return st;
      return MakeWorkList(call, resp->mutable_workitems());
    });
  }

  grpc::Status GetPolicy(grpc::ServerContext* ctx, const gw::PolicyRequest* req, gw::Policy* resp) override {
    return Safe([&]() -> grpc::Status {
      json call;
      grpc::Status st = Begin(ctx, "GetPolicy", *req, "getPolicy", &call);
      if (!st.ok()) return st;
      // The response is itself the Policy, so the JSON is parsed straight into it. Without the
      // member the answer is an empty Policy with status OK.
      if (auto p = call.find("policy"); p != call.end()) return FromJson(*p, resp);
      return grpc::Status::OK;
    });
  }

  grpc::Status GetExclusions(grpc::ServerContext* ctx, const gw::AgentIdentity* req, gw::Exclusions* resp) override {
    return Safe([&]() -> grpc::Status {
      json call;
      grpc::Status st = Begin(ctx, "GetExclusions", *req, "getExclusions", &call);
      if (!st.ok()) return st;
      if (auto p = call.find("exclusions"); p != call.end()) return FromJson(*p, resp);
      return grpc::Status::OK;
    });
  }

  grpc::Status SendApEvent(grpc::ServerContext* ctx, const gw::ActiveProtectionThreat* req, gpb::Empty*) override {
    return Safe([&]() -> grpc::Status {
      json call;
      // The threat id lets Begin look up a "statusFor" entry for this one upload.
      return Begin(ctx, "SendApEvent", *req, "sendApEvent", &call, req->threatid());
    });
  }
  grpc::Status SendScanResult(grpc::ServerContext* ctx, const gw::ScanResult* req, gpb::Empty*) override {
    return Safe([&]() -> grpc::Status {
      json call;
      return Begin(ctx, "SendScanResult", *req, "sendScanResult", &call, req->scanuuid());
    });
  }
  grpc::Status SendAgentEvent(grpc::ServerContext* ctx, const gw::AgentEvent* req, gpb::Empty*) override {
    return Safe([&]() -> grpc::Status {
      json call;
      // No id is passed, so "statusFor" has no effect on this call.
      return Begin(ctx, "SendAgentEvent", *req, "sendAgentEvent", &call);
    });
  }

 private:
  // Reads the script's entry for the call, logs the request, waits the
  // entry's delay and answers its status. The script is read first: whoever
  // changes it on seeing a request in the log changes the next answer,
  // never the one to that request.
  grpc::Status Begin(grpc::ServerContext* ctx, const char* name, const gpb::Message& req, const char* key, json* call,
                     const std::string& id = "") {
    // A file that cannot be read leaves this empty object in place, which leads to an answer with
    // defaults and status OK.
    json script = json::object();
    if (!o_.script.empty()) {
      base::Result<std::string> text = base::ReadFile(o_.script);
      // With these arguments parse returns a discarded value instead of throwing. The check for it
      // waits until after Log, so a request that meets a broken script is still logged.
      if (text.ok()) script = json::parse(*text, nullptr, false);
    }
    Log(ctx, name, req);
    if (script.is_discarded() || !script.is_object()) return Bad("not a JSON object");
    // An entry that is not an object is treated like a missing one.
    if (auto c = script.find(key); c != script.end() && c->is_object()) *call = *c;
    else *call = json::object();
    int64_t delay = call->value("delayMs", int64_t{0});
    if (delay > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
      // A client's cancellation does not signal cv_, hence the short waits. With "delayMs": 50 the
      // wakeups come at about 20, 40 and 60 ms, so the answer may be some 20 ms late. wait_for
      // releases mu_, so Stop and other delayed calls are not held up.
      while (!stopping_ && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (stopping_ || ctx->IsCancelled()) return grpc::Status(grpc::UNAVAILABLE, "gateway stopping");
    }
    // Tried before "status". With "status": 14 and "statusFor": {"a": 16}, id "a" fails with 16
    // and id "b" with 14. A 0 here does not exempt the id: it falls through to "status".
    if (auto f = call->find("statusFor"); !id.empty() && f != call->end() && f->is_object()) {
      if (auto s = f->find(id); s != f->end() && s->is_number_integer() && s->get<int>() != 0) {
        return grpc::Status(static_cast<grpc::StatusCode>(s->get<int>()), call->value("message", "scripted failure"));
      }
    }
    if (auto s = call->find("status"); s != call->end() && s->is_number_integer() && s->get<int>() != 0) {
      return grpc::Status(static_cast<grpc::StatusCode>(s->get<int>()), call->value("message", "scripted failure"));
    }
    return grpc::Status::OK;
  }

  void Log(grpc::ServerContext* ctx, const char* name, const gpb::Message& req) {
    if (o_.log.empty()) return;
    std::string body;
    gpb::util::JsonPrintOptions opts;
    // Log lines use the field names as the proto file spells them.
    opts.preserve_proto_field_names = true;
    // A zero value (PROTECTED, SCAN_STARTED, false, "") is what was sent,
    // not a field left out: the log shows it.
    opts.always_print_primitive_fields = true;
    (void)gpb::util::MessageToJsonString(req, &body, opts);
    json line = {{"time", base::Clock::System().Now().Rfc3339(true)}, {"call", name}, {"peer", ctx->peer()}};
    line["request"] = json::parse(body, nullptr, false);
    // Held across open, write and close, so lines never mix and each is flushed before the next
    // one starts. The time was taken earlier, so neighbouring lines may be slightly out of time
    // order.
    std::lock_guard<std::mutex> lock(log_mu_);
    std::ofstream(o_.log, std::ios::app) << line.dump() << "\n";
  }

  // Set in the constructor and only read afterwards, so handlers use it without a lock.
  Options o_;
  std::mutex log_mu_;
  // Guards stopping_ and is the mutex cv_ waits with. It is apart from log_mu_ so that writing the
  // log does not hold up delayed calls.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// An early return destroys sim while server_ is still null, which makes the destructor's Shutdown
// do nothing.
base::Result<std::unique_ptr<GatewaySim>> GatewaySim::Start(const Options& options) {
  std::unique_ptr<GatewaySim> sim(new GatewaySim());
  sim->service_ = std::make_unique<Service>(options);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // Either path alone is enough to choose TLS, so giving just one of them never falls back to
  // plaintext.
  if (!options.cert.empty() || !options.key.empty()) {
    base::Result<std::string> cert = base::ReadFile(options.cert);
    if (!cert.ok()) return cert.error();
    base::Result<std::string> key = base::ReadFile(options.key);
    if (!key.ok()) return key.error();
    grpc::SslServerCredentialsOptions tls(options.client_ca.empty()
                                              ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // The private key comes first in gRPC's pair, then the certificate.
    tls.pem_key_cert_pairs.push_back({*key, *cert});
    if (!options.client_ca.empty()) {
      base::Result<std::string> ca = base::ReadFile(options.client_ca);
      if (!ca.ok()) return ca.error();
      tls.pem_root_certs = *ca;
    }
    creds = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  // The bound port is written to port_ during BuildAndStart; it stays 0 if binding fails, which
  // the check below relies on.
  builder.AddListeningPort(options.listen, creds, &sim->port_);
  // The server keeps only a pointer, so service_ must live until server_ is gone.
  builder.RegisterService(sim->service_.get());
  sim->server_ = builder.BuildAndStart();
  if (!sim->server_ || sim->port_ == 0) return base::Errorf("cannot listen on %s", options.listen.c_str());
  return sim;
}

GatewaySim::~GatewaySim() { Shutdown(); }

// Stop comes first, as otherwise delayed calls would use up the two seconds before gRPC cancels
// what is still running. Wait then returns once the handlers are done. Resetting server_ makes a
// second call, such as the destructor's, return at once.
void GatewaySim::Shutdown() {
  if (!server_) return;
  service_->Stop();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

void GatewaySim::Wait() {
  if (server_) server_->Wait();
}

}  // namespace tavro::cloud::tgateway
