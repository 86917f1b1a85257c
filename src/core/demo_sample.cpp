#include "core/demo_sample.h"

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "text/utf.h"

namespace nimbrel {

const DemoSample& demo_sample(const std::filesystem::path& data_dir) {
    static std::mutex mu;
    static std::map<std::filesystem::path, DemoSample> cache;
    std::lock_guard<std::mutex> lock(mu);
    const auto path = data_dir / "demo_sample.json";
    const auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("demo sample not found: " + path.string());
    const auto j = nlohmann::json::parse(in);
    DemoSample s;
    s.text = utf8_to_u32(j.at("text").get<std::string>());
    for (const auto& e : j.at("entities")) {
        ModelFinding f;
        f.text = utf8_to_u32(e.at("text").get<std::string>());
        f.type = e.at("type").get<std::string>();
        f.role = e.value("role", "");
        if (e.contains("confidence") && e["confidence"].is_number()) f.confidence = e["confidence"].get<double>();
        s.entities.push_back(std::move(f));
    }
    return cache.emplace(path, std::move(s)).first->second;
}

}  // namespace nimbrel
