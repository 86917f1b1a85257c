// Entity model shared by every finder: type keys, raw and model findings, candidates, entities, tags.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

enum class EntityType { PERSON, ORG, CONTACT, ADDRESS, IDENTIFIER };
enum class EntityStatus { CONFIRMED, PENDING, REJECTED };

// Half-open [start, end) in code points.
using Span = std::pair<size_t, size_t>;
inline bool spans_overlap(const Span& a, const Span& b) { return a.first < b.second && b.first < a.second; }

// The EntityType value: "person", "org", "contact", "address", "identifier".
std::string_view entity_type_value(EntityType t);
std::string_view status_value(EntityStatus s);
// FRONTEND_TYPE_MAP: EntityType -> type key ("identifier" becomes "id").
std::string_view type_key(EntityType t);
// TYPE_MAP: type key -> EntityType; throws std::invalid_argument for anything else.
EntityType type_from_key(std::string_view key);
bool is_type_key(std::string_view key);

inline constexpr std::string_view ADDRESS_TAG = "[АДРЕС]";

struct RawFinding {
    std::string type;                    // type key
    std::optional<std::string> subtype;  // e.g. "passport", "inn", "phone"
    std::u32string text;
    std::string role;
    double confidence = 0.0;
    std::vector<Span> occurrences;       // ascending
    std::string source = "regex";
};

struct ModelFinding {
    std::u32string text;
    std::string type;                   // type key
    std::string role;                   // "" when absent
    std::optional<double> confidence;   // absent means 0.7
};

struct Candidate : RawFinding {
    bool corroborated = false;
    bool model_checked = false;
    bool bounds_changed = false;
};

struct Entity {
    std::string id;
    EntityType type;
    std::u32string text;
    std::string role;
    double confidence;
    std::vector<Span> occurrences;
    std::string source;
    std::optional<std::string> subtype;
    int seq = 0;
    EntityStatus status = EntityStatus::PENDING;
    bool corroborated = false;
    bool model_checked = false;
    bool bounds_changed = false;

    // Construction rule: a pending entity with confidence >= 0.9 starts confirmed.
    Entity(std::string id, EntityType type, std::u32string text, std::string role, double confidence,
           std::vector<Span> occurrences, std::string source, std::optional<std::string> subtype = std::nullopt,
           int seq = 0, EntityStatus status = EntityStatus::PENDING, bool corroborated = false,
           bool model_checked = false, bool bounds_changed = false);
};

// "[PERSON_001]", "[COMPANY_012]", "[СКРЫТО]", "[АДРЕС]"; throws std::invalid_argument
// "Unknown entity_type: X" for anything that is not a type key.
std::string compute_id_tag(std::string_view entity_type, const std::optional<std::string>& subtype,
                           std::u32string_view text, int seq);

// Every verbatim occurrence, overlapping ones included; empty needle gives nothing.
std::vector<Span> find_all(std::u32string_view haystack, std::u32string_view needle);
// Stem-based search for a quote in another grammatical case.
std::vector<Span> fuzzy_find_all(std::u32string_view haystack, std::u32string_view needle);

// _default_role: the role shown when a model gave none.
std::string default_role(std::string_view type_key);

}  // namespace nimbrel
