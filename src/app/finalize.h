// Pieces of finalize that other routes and tests use on their own.
#pragma once
#include <optional>
#include <string>

#include "app/app.h"
#include "core/anonymizer.h"
#include "core/lookup.h"

namespace nimbrel {

// {"found", "confirmed", "rejected", "auto"}; "confirmed" counts only explicit statuses.
ojson build_report(const EntityLookup& lookup, const StatusMap& statuses);
// Type key -> {"found", "confirmed", "rejected", "manual"}, types in order of first appearance;
// an entity without a status counts as confirmed here.
ojson type_breakdown(const EntityLookup& lookup, const StatusMap& statuses);
// "cloud" when the session has no engine, then ":" and the model when there is one.
std::string engine_label(const std::string& engine, const std::optional<std::string>& model);
// One POST with the token header; failures become a warning in the log, never an error.
void send_telemetry(const std::string& url, const std::string& token, const ojson& payload);

}  // namespace nimbrel
