// Alias links between spellings of one person or company, the replacement table and
// same-person suggestions. Linking never renumbers: a linked spelling shows its target's tag.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/anonymizer.h"
#include "core/lookup.h"

namespace nimbrel {

// Types whose spellings may be linked: "person" and "org".
bool is_linkable_type(std::string_view type_key);

// Cleans the links posted by the front end (any JSON; only an object of string values counts):
// drops invalid links and cycles, flattens chains so every key maps straight to a root.
LinkMap resolve_links(const nlohmann::ordered_json& links, const EntityLookup& lookup, const StatusMap& statuses);

// effective_tag is declared in core/lookup.h and defined with the rest of the link logic.

struct ReplacementItem {
    std::string id;
    std::u32string text;
    int count = 0;  // finding marks with this id in the returned review HTML
    bool linked = false;
};

struct ReplacementGroup {
    std::string tag;
    std::string type;
    bool linkable = false;
    std::string root_id;
    std::vector<ReplacementItem> items;
};

// Groups by final tag of what the returned review HTML actually replaces.
std::vector<ReplacementGroup> build_replacement_table(std::u32string_view html, const EntityLookup& lookup,
                                                      const StatusMap& statuses, const LinkMap& links);

struct PersonLinkSuggestion {
    std::string id;
    std::u32string text;
    std::string target_id;
    std::u32string target_text;
    std::string target_tag;
};

std::vector<PersonLinkSuggestion> suggest_person_links(const EntityLookup& lookup, const StatusMap& statuses,
                                                       const LinkMap& links);

// Name parsing behind the suggestions; exposed for tests.
struct NameSlot {
    char kind;              // 'w' whole word, 'i' initial
    std::u32string value;   // normalised
    bool operator==(const NameSlot&) const = default;
};
struct ParsedName {
    std::u32string surname;        // normalised
    std::vector<NameSlot> slots;   // at most two: given name, patronymic
};

std::optional<ParsedName> _parse_person(std::u32string_view text);
bool _same_word(std::u32string_view a, std::u32string_view b, size_t min_len);
bool _compatible(const ParsedName& a, const ParsedName& b);

// JSON forms for the finalize answer (fields in their fixed order).
nlohmann::ordered_json links_to_json(const LinkMap& links);
nlohmann::ordered_json replacements_to_json(const std::vector<ReplacementGroup>& groups);
nlohmann::ordered_json suggestions_to_json(const std::vector<PersonLinkSuggestion>& suggestions);

}  // namespace nimbrel
