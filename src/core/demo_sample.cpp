/*
 * Loads the demo document and its findings from a JSON file and keeps the outcome, good or bad,
 * for the life of the process. Both public functions go through loaded, which calls load on the
 * first request for a path; they differ only in reporting a failure, one by throwing and the other
 * by returning null.
 */
#include "core/demo_sample.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "text/utf.h"

namespace nimbrel {
namespace {

DemoSample load(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("demo sample not found: " + path.string());
    const auto j = nlohmann::json::parse(in);
    DemoSample s;
    s.text = utf8_to_u32(j.at("text").get<std::string>());
    for (const auto& e : j.at("entities")) {
        ModelFinding f;
        f.text = utf8_to_u32(e.at("text").get<std::string>());
        f.type = e.at("type").get<std::string>();
        // The role may be absent, and a confidence that is not a number leaves the field's
        // default; a missing text or type throws and fails the whole load.
        f.role = e.value("role", "");
        if (e.contains("confidence") && e["confidence"].is_number()) f.confidence = e["confidence"].get<double>();
        s.entities.push_back(std::move(f));
    }
    return s;
}

struct Loaded {
    std::optional<DemoSample> sample;
    std::string error;
};

// A failed read is remembered too, so a broken file costs one warning, not one per request.
const Loaded& loaded(const std::filesystem::path& data_dir) {
    static std::mutex mu;
    static std::map<std::filesystem::path, Loaded> cache;
    // Held during the load as well, so simultaneous first callers wait for one read.
    std::lock_guard<std::mutex> lock(mu);
    const auto path = data_dir / "demo_sample.json";
    const auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    Loaded l;
    try {
        l.sample = load(path);
    } catch (const std::exception& e) {
        l.error = e.what();
        spdlog::warn("Демонстрационный документ недоступен, сравнение с ним отключено: {}", l.error);
    }
    // Map entries keep their address and none is erased, so the references and pointers handed out
    // stay valid after the lock is released.
    return cache.emplace(path, std::move(l)).first->second;
}

}  // namespace

const DemoSample& demo_sample(const std::filesystem::path& data_dir) {
    const Loaded& l = loaded(data_dir);
    if (!l.sample) throw std::runtime_error(l.error);
    return *l.sample;
}

const DemoSample* find_demo_sample(const std::filesystem::path& data_dir) {
    const Loaded& l = loaded(data_dir);
    return l.sample ? &*l.sample : nullptr;
}

}  // namespace nimbrel
