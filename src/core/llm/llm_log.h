// The service's logger for the model clients; falls back to spdlog's default one
// when the service has not created "nimbrel" (command-line tools, tests).
#pragma once
#include <spdlog/spdlog.h>

#include <memory>

namespace nimbrel {

inline std::shared_ptr<spdlog::logger> llm_logger() {
    if (auto l = spdlog::get("nimbrel")) return l;
    return spdlog::default_logger();
}

}  // namespace nimbrel
