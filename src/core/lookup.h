// The review session's record of each entity, kept on the server between extraction and finalize.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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
// Keeps the order in which links were given, since the cleaned map goes back to the front end.
class LinkMap {
public:
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;

    LinkMap() = default;
    LinkMap(std::initializer_list<value_type> init) {
        for (const auto& [k, v] : init) set(k, v);
    }
    // Replaces the target of a known key in place, so its position stays.
    void set(const std::string& key, std::string target) {
        const auto it = index_.find(key);
        if (it != index_.end()) {
            entries_[it->second].second = std::move(target);
            return;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(key, std::move(target));
    }
    const_iterator find(const std::string& key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    size_t count(const std::string& key) const { return index_.count(key); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool operator==(const LinkMap& o) const { return entries_ == o.entries_; }

private:
    std::vector<value_type> entries_;
    std::unordered_map<std::string, size_t> index_;
};

// The tag an id shows: its link target's tag when linked, its own otherwise.
// Throws std::out_of_range when the id (or its target) is not in the lookup.
std::string effective_tag(const std::string& id, const EntityLookup& lookup, const LinkMap* links);

}  // namespace nimbrel
