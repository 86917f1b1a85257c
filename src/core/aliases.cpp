/*
 * Decides which spellings of people and companies share one tag. resolve_links turns posted links
 * into a flat map; effective_tag, build_replacement_table and suggest_person_links follow a link
 * by one step only, so they rely on that cleaned map. Suggestions come from parsing names into a
 * surname and up to two slots and comparing these loosely. An id with the status "rejected" is
 * refused as a link target and left out of the table and the suggestions.
 */
#include "core/aliases.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/markup_scan.h"
#include "core/models.h"
#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace {

// A hyphenated word is one token and a trailing dot stays with it, so И.И. gives two tokens. Text
// without Cyrillic letters gives none.
const Regex& name_token_re() {
    static const Regex re(R"([А-ЯЁа-яё]+(?:-[А-ЯЁа-яё]+)*\.?)");
    return re;
}


int type_order(std::string_view type) {
    if (type == "person") return 0;
    if (type == "org") return 1;
    if (type == "address") return 2;
    if (type == "contact" || type == "id") return 3;
    return 9;
}

bool is_rejected(const StatusMap& statuses, const std::string& id) {
    const auto it = statuses.find(id);
    return it != statuses.end() && it->second == "rejected";
}

// Only the target is tested for rejection. A rejected source may keep its link, since
// build_replacement_table leaves out rejected ids itself.
bool is_valid_link(const std::string& src, const std::string& dst, const EntityLookup& lookup,
                   const StatusMap& statuses) {
    if (src == dst) return false;
    const EntityLookupRecord* a = lookup.find(src);
    const EntityLookupRecord* b = lookup.find(dst);
    if (!a || !b) return false;
    if (a->type != b->type || !is_linkable_type(a->type)) return false;
    return !is_rejected(statuses, dst);
}

std::u32string norm(std::u32string_view word) {
    // Lower case comes first because only the small ё is replaced; Семёнов and Семенов then
    // compare equal.
    std::u32string out = to_lower(word);
    std::replace(out.begin(), out.end(), U'ё', U'е');
    return out;
}

bool slots_compatible(const NameSlot& a, const NameSlot& b) {
    // One initial is enough to reduce the test to first letters, so И. fits both Иван and Игорь.
    // The empty tests guard the [0] reads.
    if (a.kind == 'i' || b.kind == 'i') return !a.value.empty() && !b.value.empty() && a.value[0] == b.value[0];
    return _same_word(a.value, b.value, 3);
}

// A whole word weighs 2 and an initial 1: Иванов Иван Иванович scores 4, Иванов И.И. 2, a lone
// surname 0.
int specificity(const ParsedName& n) {
    int s = 0;
    for (const auto& slot : n.slots) s += slot.kind == 'w' ? 2 : 1;
    return s;
}

}  // namespace

bool is_linkable_type(std::string_view type_key) { return type_key == "person" || type_key == "org"; }

// Follows at most one link and builds the tag from the target's record, seq included. An id
// missing from the lookup throws std::out_of_range.
std::string effective_tag(const std::string& id, const EntityLookup& lookup, const LinkMap* links) {
    std::string target = id;
    if (links) {
        const auto it = links->find(id);
        if (it != links->end()) target = it->second;
    }
    const EntityLookupRecord* rec = lookup.find(target);
    if (!rec) throw std::out_of_range("unknown entity id: " + target);
    return compute_id_tag(rec->type, rec->subtype, rec->text, rec->seq);
}

LinkMap resolve_links(const nlohmann::ordered_json& links, const EntityLookup& lookup, const StatusMap& statuses) {
    LinkMap direct;
    if (links.is_object()) {
        for (const auto& [src, dst] : links.items()) {
            if (!dst.is_string()) continue;
            const std::string target = dst.get<std::string>();
            if (is_valid_link(src, target, lookup, statuses)) direct.set(src, target);
        }
    }
    LinkMap out;
    // Walks each chain to its end. With A to B and B to C, A maps to C. With A to B and B to A,
    // the walk returns to A and both links are dropped, as is a link that leads into that loop.
    for (const auto& [key, first] : direct) {
        std::unordered_set<std::string> visited{key};
        std::string root = first;
        while (direct.contains(root) && !visited.count(root)) {
            visited.insert(root);
            root = direct.find(root)->second;
        }
        // Stopping on a visited id means the chain runs into a cycle.
        if (visited.count(root)) continue;
        out.set(key, root);
    }
    return out;
}

std::vector<ReplacementGroup> build_replacement_table(std::u32string_view html, const EntityLookup& lookup,
                                                      const StatusMap& statuses, const LinkMap& links) {
    std::unordered_map<std::string, int> counts;
    // Looser than the finding mark form: any mark whose attributes carry a data-id.
    for (const Range& r : scan_mark_ids(html)) ++counts[u32_to_utf8(html.substr(r.start, r.end - r.start))];

    struct Building {
        ReplacementGroup group;
        int order;
    };
    std::vector<Building> groups;
    std::unordered_map<std::string, size_t> by_tag;
    for (const std::string& id : lookup.ids()) {
        if (is_rejected(statuses, id)) continue;
        const auto c = counts.find(id);
        if (c == counts.end() || c->second == 0) continue;
        const EntityLookupRecord& rec = *lookup.find(id);
        const std::string tag = effective_tag(id, lookup, &links);
        // An index is stored, not a pointer, because push_back may move the groups. For a new tag
        // groups.size() is the position the next push_back fills; for a known tag emplace keeps
        // the old index.
        auto [slot, opened] = by_tag.emplace(tag, groups.size());
        if (opened) groups.push_back({ReplacementGroup{tag, rec.type, is_linkable_type(rec.type), "", {}}, rec.seq});
        Building& b = groups[slot->second];
        const auto link = links.find(id);
        const bool linked = link != links.end();
        b.group.items.push_back({id, rec.text, c->second, linked});
        if (!linked && b.group.root_id.empty()) b.group.root_id = id;
        // A linked item brings in its target's number, so the group keeps that place even when the
        // target has no marks: seq 5 linked to seq 2 sorts as 2. The target must be in the lookup,
        // which resolve_links ensures.
        const int target_seq = linked ? lookup.find(link->second)->seq : rec.seq;
        b.order = std::min(b.order, target_seq);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Building& a, const Building& b) {
        const int ra = type_order(a.group.type), rb = type_order(b.group.type);
        if (ra != rb) return ra < rb;
        if (a.order != b.order) return a.order < b.order;
        return a.group.tag < b.group.tag;  // UTF-8 byte order is code-point order
    });
    std::vector<ReplacementGroup> out;
    out.reserve(groups.size());
    for (auto& b : groups) {
        ReplacementGroup g = std::move(b.group);
        // Needed when every item here is linked, as when the target has no marks. It must run
        // before the sort below, which can change the front item.
        if (g.root_id.empty()) g.root_id = g.items.front().id;
        std::stable_sort(g.items.begin(), g.items.end(),
                         [](const ReplacementItem& x, const ReplacementItem& y) { return x.count > y.count; });
        out.push_back(std::move(g));
    }
    return out;
}

// The first capitalised word of two or more letters becomes the surname, even after initials, so
// И.И. Иванов and Иванов И.И. parse alike. Later such words become 'w' slots. Initials alone give
// no result.
std::optional<ParsedName> _parse_person(std::u32string_view text) {
    ParsedName name;
    bool have_surname = false;
    for (const Match& m : name_token_re().find_all(text)) {
        const std::u32string token = m.str(text);
        const bool dotted = token.back() == U'.';
        const std::u32string word = dotted ? token.substr(0, token.size() - 1) : token;
        if (dotted && word.size() == 1) {
            name.slots.push_back({'i', norm(word)});
        } else if (word.size() >= 2 && is_upper_letter(word[0])) {
            if (!have_surname) {
                name.surname = norm(word);
                have_surname = true;
            } else {
                name.slots.push_back({'w', norm(word)});
            }
        }
        // Lower-case words (job titles) and bare single letters say nothing about the name.
    }
    if (!have_surname) return std::nullopt;
    if (name.slots.size() > 2) name.slots.resize(2);
    return name;
}

// Tolerates inflected endings: at most the last letter of the shorter word may differ, and the
// longer may run at most 3 letters past the common prefix. For анна and анны the prefix is 3 of 4,
// a match; иванов and ивановский leave 4 letters over, no match. A word shorter than min_len
// matches nothing, not even itself.
bool _same_word(std::u32string_view a, std::u32string_view b, size_t min_len) {
    std::u32string_view shorter = a, longer = b;
    if (b.size() < a.size()) std::swap(shorter, longer);
    if (shorter.size() < min_len) return false;
    size_t prefix = 0;
    while (prefix < shorter.size() && shorter[prefix] == longer[prefix]) ++prefix;
    return prefix + 1 >= shorter.size() && longer.size() - prefix <= 3;
}

bool _compatible(const ParsedName& a, const ParsedName& b) {
    if (!_same_word(a.surname, b.surname, 4)) return false;
    // Slots missing on one side are no conflict: a lone Иванов fits Иванов И.И.
    const size_t n = std::min(a.slots.size(), b.slots.size());
    for (size_t i = 0; i < n; ++i)
        if (!slots_compatible(a.slots[i], b.slots[i])) return false;
    return true;
}

std::vector<PersonLinkSuggestion> suggest_person_links(const EntityLookup& lookup, const StatusMap& statuses,
                                                       const LinkMap& links) {
    struct Person {
        // Points into the list that lookup.ids() yields, so that list has to stay alive and
        // unchanged while people is used.
        const std::string* id;
        ParsedName name;
        int seq;
        int rank;
    };
    std::vector<Person> people;
    for (const std::string& id : lookup.ids()) {
        const EntityLookupRecord& rec = *lookup.find(id);
        if (rec.type != "person" || is_rejected(statuses, id)) continue;
        auto parsed = _parse_person(rec.text);
        if (!parsed) continue;
        const int rank = specificity(*parsed);
        people.push_back({&id, std::move(*parsed), rec.seq, rank});
    }
    // Higher rank: more specific, then the smaller number.
    const auto ranks_higher = [](const Person& q, const Person& p) {
        if (q.rank != p.rank) return q.rank > p.rank;
        // The smaller seq wins: at equal rank, 3 beats 7. The order is strict, so two people are
        // never suggested to each other both ways.
        return -q.seq > -p.seq;
    };

    std::vector<PersonLinkSuggestion> out;
    for (const Person& p : people) {
        if (links.contains(*p.id)) continue;
        std::vector<const Person*> candidates;
        for (const Person& q : people) {
            if (&q == &p) continue;
            const auto l = links.find(*q.id);
            // q already points to p, and the reverse link would close a loop.
            if (l != links.end() && l->second == *p.id) continue;
            if (ranks_higher(q, p) && _compatible(q.name, p.name)) candidates.push_back(&q);
        }
        if (candidates.empty()) continue;
        // A name that fits people who do not fit each other gets no suggestion: Иванов И. fits
        // Иванов Иван and Иванов Игорь, but those two conflict.
        bool ambiguous = false;
        for (size_t i = 0; i < candidates.size() && !ambiguous; ++i)
            for (size_t j = i + 1; j < candidates.size() && !ambiguous; ++j)
                if (!_compatible(candidates[i]->name, candidates[j]->name)) ambiguous = true;
        if (ambiguous) continue;
        const Person* best = candidates.front();
        for (const Person* c : candidates)
            if (ranks_higher(*c, *best)) best = c;
        std::string target = *best->id;
        // A linked candidate is replaced by its root, so accepting the suggestion does not build a
        // chain.
        if (const auto l = links.find(target); l != links.end()) target = l->second;
        out.push_back({*p.id, lookup.find(*p.id)->text, target, lookup.find(target)->text,
                       effective_tag(target, lookup, &links)});
    }
    return out;
}

nlohmann::ordered_json links_to_json(const LinkMap& links) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : links) j[k] = v;
    return j;
}

nlohmann::ordered_json replacements_to_json(const std::vector<ReplacementGroup>& groups) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& g : groups) {
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const auto& it : g.items)
            items.push_back({{"id", it.id}, {"text", u32_to_utf8(it.text)}, {"count", it.count}, {"linked", it.linked}});
        arr.push_back({{"tag", g.tag},
                       {"type", g.type},
                       {"linkable", g.linkable},
                       {"root_id", g.root_id},
                       {"items", std::move(items)}});
    }
    return arr;
}

nlohmann::ordered_json suggestions_to_json(const std::vector<PersonLinkSuggestion>& suggestions) {
    // Starting from array() makes an empty result [] and not null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : suggestions)
        arr.push_back({{"id", s.id},
                       {"text", u32_to_utf8(s.text)},
                       {"target_id", s.target_id},
                       {"target_text", u32_to_utf8(s.target_text)},
                       {"target_tag", s.target_tag}});
    return arr;
}

}  // namespace nimbrel
