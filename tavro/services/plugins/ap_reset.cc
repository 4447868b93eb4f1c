/*
 * Reads the ActiveProtection status and picks one of two repairs: an active feature with an error
 * is switched on again through the agent, and an inactive one has its error cleared in the
 * settings.
 */
#include "tavro/services/plugins/ap_reset.h"

#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/settings_manager.h"

namespace tavro::services {

base::Error ApResetState(const RequestContext& ctx, CoreServices& core, const log::Logger& logger) {
  SettingsManager* settings = core.Settings();
  std::optional<FeatureStatus> st =
      settings != nullptr ? settings->GetFeatureStatus(::services::ActiveProtection) : std::nullopt;
  if (!st.has_value()) return base::Error::New("get status failed");
  if (st->active() && st->error()) {
    logger.Debug("ap restarting", {{"active", st->active()}, {"error", st->error()}, {"new", ""}});
    TavroAgentServer* agent = core.Agent();
    // Stands as the result when there is no agent to ask.
    base::Error err = base::Error::New("local service not available");
    if (agent != nullptr) {
      ::services::FeatureState want;
      want.set_feature(::services::ActiveProtection);
      want.set_active(true);
      ::services::Empty out;
      err = agent->ToggleFeature(ctx, want, &out);
    }
    if (err) logger.Error("failed to turn ap on", {err});
    // A failed restart is only logged, so the caller sees success.
    return base::Error();
  }
  if (st->error()) {
    st->set_error(false);
    st->set_reason("");
    // The settings pointer cannot be null here, since a null one yields no status and has already
    // returned above.
    if (base::Error err = settings->SetFeatureStatus(*st); err) {
      logger.Error("failed to reset ap error state", {err});
    }
  }
  return base::Error();
}

}  // namespace tavro::services
