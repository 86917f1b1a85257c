// The review session's record of each entity, kept on the server between extraction and finalize.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbrel {

struct EntityLookupRecord {
    std::string type;  // type key
    std::optional<std::string> subtype;
    std::u32string text;
    std::vector<std::u32string> variants;  // distinct document substrings at its occurrences, sorted
    int seq = 0;
    double confidence = 0.0;
    bool manual = false;
};

// Entity id -> record, remembering insertion order (entity list order, then manual entities).
class EntityLookup {
public:
    void put(const std::string& id, EntityLookupRecord rec) {
        if (!items_.count(id)) order_.push_back(id);
        items_[id] = std::move(rec);
    }
    const EntityLookupRecord* find(const std::string& id) const {
        const auto it = items_.find(id);
        return it == items_.end() ? nullptr : &it->second;
    }
    bool contains(const std::string& id) const { return items_.count(id) != 0; }
    const std::vector<std::string>& ids() const { return order_; }
    size_t size() const { return order_.size(); }

private:
    std::vector<std::string> order_;
    std::unordered_map<std::string, EntityLookupRecord> items_;
};

// Entity id -> id whose tag it takes; already cleaned of cycles and unknown ids.
using LinkMap = std::map<std::string, std::string>;

// The tag an id shows: its link target's tag when linked, its own otherwise.
// Throws std::out_of_range when the id (or its target) is not in the lookup.
std::string effective_tag(const std::string& id, const EntityLookup& lookup, const LinkMap* links);

}  // namespace nimbrel
