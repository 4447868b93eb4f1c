/*
 * Handles software and definition updates ordered by the gateway. For software, the factory parses
 * a JSON list that must hold exactly one package; Execute then checks the connection, the URL and
 * the package fields, runs a separate update plugin pointed at that URL, and submits an activity
 * event if a package was installed. Definition updates take no parameter and go straight to the
 * local service. JSON errors surface while the work is built, but the package checks wait until
 * Execute.
 */
#include "tavro/cloud/work/update_work.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/strings.h"
#include "tavro/services/app_update_plugin.h"
#include "tavro/services/plugins/tool_app_update_plugin.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"

namespace tavro::cloud {
namespace {

// The member of `obj` named `key` without regard to case; null when absent.
const nlohmann::json* Member(const nlohmann::json& obj, const std::string& key) {
  // If several keys differ only in case, the first in the object's sorted order wins: "URL" is
  // found before "url".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// An absent or null member leaves *out as it was and is no error; a value of another type is one,
// for example a number given as the URL.
base::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key);
  *out = v->get<std::string>();
  return {};
}

base::Error DecodeDefinition(const nlohmann::json& j, PackageDefinition* d) {
  // A null entry counts as a package with default fields. A list of one null thus passes the count
  // check in the factory, and is refused in Execute because its URL is empty.
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal %s into a package definition", j.type_name());
  TAVRO_RETURN_IF_ERROR(ReadString(j, "PackageVersion", &d->package_version));
  TAVRO_RETURN_IF_ERROR(ReadString(j, "URL", &d->url));
  TAVRO_RETURN_IF_ERROR(ReadString(j, "MD5", &d->md5));
  if (const nlohmann::json* sku = Member(j, "SKU"); sku != nullptr && !sku->is_null()) {
    // Floating-point numbers are refused even when whole: 5 is accepted, 5.0 and "5" are not.
    if (!sku->is_number_integer()) return base::Errorf("json: cannot unmarshal %s into field SKU of type int", sku->type_name());
    d->sku = sku->get<int64_t>();
  }
  if (const nlohmann::json* t = Member(j, "MarelPackageType"); t != nullptr && !t->is_null()) {
    if (!t->is_object()) return base::Errorf("json: cannot unmarshal %s into field MarelPackageType", t->type_name());
    TAVRO_RETURN_IF_ERROR(ReadString(*t, "PackageType", &d->package_type));
    TAVRO_RETURN_IF_ERROR(ReadString(*t, "Language", &d->language));
  }
  return {};
}

// "https://" followed by a host.
bool IsHttpsUrl(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  // The scheme is 8 characters long, so a URL of 8 or fewer has no room for a host. The check also
  // keeps the index below in range.
  if (url.size() <= kScheme.size()) return false;
  if (!base::EqualFoldAscii(std::string_view(url).substr(0, kScheme.size()), kScheme)) return false;
  const char first = url[kScheme.size()];
  return first != '/' && first != '?' && first != '#';
}

// Installs the one package the gateway named, using a plugin created for this run and closed at
// its end.
class UpdateSoftwareWork : public Work {
 public:
  UpdateSoftwareWork(PackageDefinition pkg, UpdateWorkOptions o, log::Logger logger)
      : pkg_(std::move(pkg)), options_(o), logger_(std::move(logger)) {}

  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices& core) override {
    logger_.Info("starting software update", {{"url", pkg_.url},
                                              {"type", pkg_.package_type},
                                              {"version", pkg_.package_version},
                                              {"md5", pkg_.md5}});
    // Comes before the configuration is read and the plugin created, so a refused package starts
    // nothing.
    if (base::Error err = Check()) {
      logger_.Error("software update refused", {err});
      return err;
    }
    // Both are needed below: AppUpdate for the settings, and Log because it is dereferenced when
    // the plugin is created.
    if (core.AppUpdate() == nullptr || core.Log() == nullptr) {
      base::Error err = base::Error::New("application update not available");
      logger_.Error("failed to create update plugin", {err});
      return err;
    }
    services::AppUpdatePlugin::Settings current = core.AppUpdate()->Config();
    // Works on a copy, so the repository and package list set below hold for this plugin alone;
    // other settings and the proxy are taken over from the running configuration.
    services::AppUpdateConfig cfg = current.config;
    cfg.repo_type = "direct";
    cfg.repo_url = pkg_.url;
    // Type "agent" and version "1.2" give "agent=1.2", a list with a single entry.
    cfg.packages = pkg_.package_type + "=" + pkg_.package_version;
    base::Result<std::unique_ptr<services::AppUpdatePlugin>> plugin =
        services::NewAppUpdatePlugin(cfg, current.proxy, *core.Log());
    if (!plugin.ok()) {
      logger_.Error("failed to create update plugin", {plugin.error()});
      return plugin.error();
    }
    // Taken before the update runs, so the event carries the time the work began and not when it
    // finished.
    const int64_t started = base::Clock::System().Now().Unix();
    // The result is kept and examined only after Close, so the plugin is closed whether the update
    // succeeded or failed.
    base::Result<std::vector<update::Package>> installed = (*plugin)->Update();
    (*plugin)->Close();
    if (!installed.ok()) return installed.error();
    // An update that installed nothing is a success and submits no event.
    if (installed->empty()) return {};
    // One package was asked for, so the event describes the first one reported.
    const update::Package& p = installed->front();
    auto ev = std::make_shared<services::ActivityEvent>();
    ev->mutable_observer()->set_kind(services::ActivityEvent::UpdateOp);
    ev->mutable_observer()->set_id("AppUpdate");
    ev->set_action(services::ActivityEvent::Deployed);
    ev->set_outcome(services::ActivityEvent::Succeeded);
    ev->set_completion(services::ActivityEvent::Notify);
    ev->mutable_target()->set_kind(services::ActivityEvent::Package);
    ev->mutable_target()->set_id(p.id);
    (*ev->mutable_data())["name"] = p.version.LongVersion();
    (*ev->mutable_data())["version"] = p.version.LongVersion();
    ev->set_at(started);
    // The package is already installed by now, so a missing activity service or a failed submit
    // does not turn the work into a failure.
    if (core.Activity() != nullptr) (void)core.Activity()->Submit(std::move(ev));
    return {};
  }

 private:
  // The first failing check decides the error: connection, URL, package type, then version. The
  // connection comes first, so without TLS the package is not looked at.
  base::Error Check() const {
    if (!options_.gateway_tls) return base::Error::New("gateway connection is not tls");
    if (!IsHttpsUrl(pkg_.url)) return base::Error::New("package url is not https");
    TAVRO_RETURN_IF_ERROR(CheckPackageField(pkg_.package_type));
    return CheckPackageField(pkg_.package_version);
  }

  // The two fields reach the tool as one "type=version" entry of its
  // comma-separated package list: a ',' would add a package of the
  // gateway's choosing, an '=' would move the split between type and
  // version.
  static base::Error CheckPackageField(std::string_view field) {
    TAVRO_RETURN_IF_ERROR(services::CheckPackageId(field));
    // For example, type "a" with version "1,b=2" would join to "a=1,b=2" and be read as two
    // packages.
    if (field.find_first_of(",=") != std::string_view::npos) return base::Error::New("invalid package id");
    return {};
  }

  PackageDefinition pkg_;
  UpdateWorkOptions options_;
  log::Logger logger_;
};

class UpdateDefsWork : public Work {
 public:
  explicit UpdateDefsWork(log::Logger logger) : logger_(std::move(logger)) {}

  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices& core) override {
    logger_.Info("starting update definitions");
    if (core.Agent() == nullptr) return base::Error::New("local service not available");
    // The call takes a request and a response of the same empty type; the response is not used
    // afterwards.
    services::Empty empty, out;
    return core.Agent()->UpdateDefinitions(services::RequestContext::Local(), empty, &out);
  }

 private:
  log::Logger logger_;
};

}  // namespace

// Decodes the list as a whole: one bad entry gives an error and no packages. Null text gives an
// empty list, and it is left to the caller to decide how many packages are acceptable.
base::Result<std::vector<PackageDefinition>> ParsePackageDefinitions(const std::string& text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an ordinary error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid character in package definition");
  std::vector<PackageDefinition> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Errorf("json: cannot unmarshal %s into a list of package definitions", j.type_name());
  for (const nlohmann::json& e : j) {
    PackageDefinition d;
    TAVRO_RETURN_IF_ERROR(DecodeDefinition(e, &d));
    out.push_back(std::move(d));
  }
  return out;
}

void RegisterUpdateWork(WorkTable& table, UpdateWorkOptions options) {
  table.Register(gw::UPDATE_SOFTWARE,
                 [options](const gw::AgentWork* item, const log::Logger& logger) -> base::Result<std::unique_ptr<Work>> {
                   base::Result<std::string> text = DecodeStringParam(item, logger, "invalid package definition");
                   if (!text.ok()) return text.error();
                   base::Result<std::vector<PackageDefinition>> pkgs = ParsePackageDefinitions(*text);
                   if (!pkgs.ok()) {
                     logger.Warn("failed to parse package definition", {pkgs.error()});
                     return pkgs.error();
                   }
                   // Both "[]" and "null" parse without error but give zero packages, so they end
                   // here together with lists of two or more.
                   if (pkgs->size() != 1) {
                     logger.Warn("invalid number of packages");
                     return ErrInvalidArguments();
                   }
                   return std::unique_ptr<Work>(new UpdateSoftwareWork(std::move(pkgs->front()), options, logger));
                 });
  table.Register(gw::UPDATE_DEFINITIONS,
                 [](const gw::AgentWork*, const log::Logger& logger) -> base::Result<std::unique_ptr<Work>> {
                   // The item is not looked at, so parameters sent along with this work type have
                   // no effect.
                   return std::unique_ptr<Work>(new UpdateDefsWork(logger));
                 });
}

}  // namespace tavro::cloud
