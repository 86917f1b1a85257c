// The demo document and the canned model answer used when the model stage fails on it.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/models.h"

namespace nimbrel {

struct DemoSample {
    std::u32string text;                 // DEMO_TEXT
    std::vector<ModelFinding> entities;  // DEMO_GIGACHAT_ENTITIES
};

// Reads data/demo_sample.json once; the front end reads the very same file.
// Throws std::runtime_error when the file is missing or malformed.
const DemoSample& demo_sample(const std::filesystem::path& data_dir);

// The same, for the model-stage fallback, which must never fail: null when the file is missing
// or malformed (logged once per folder, the first time it is asked for).
const DemoSample* find_demo_sample(const std::filesystem::path& data_dir);

}  // namespace nimbrel
