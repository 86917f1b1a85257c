/*
 * Names the entity types and statuses, builds the bracketed tags for entities, and locates quoted
 * text in a document. Type keys and EntityType convert both ways through type_key and
 * type_from_key, so their tables must agree. find_all searches verbatim, while fuzzy_find_all
 * turns each word into a stem pattern and runs it as a regex. Both return half-open spans, and
 * nothing here keeps state between calls.
 */
#include "core/models.h"

#include <stdexcept>

#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel {
namespace {

// A word of up to four letters stays whole; a longer one loses its last three, so at least two
// remain: "Иванова" gives "Иван".
std::u32string stem(std::u32string_view word) {
    if (word.size() <= 4) return std::u32string(word);
    return std::u32string(word.substr(0, word.size() - 3));
}

std::string numbered(std::string_view prefix, int seq) {
    std::string digits = std::to_string(seq);
    // Zeros pad to three digits, so 7 gives "007" and 1234 stays as it is; a negative number is
    // left alone, since the zeros would land before its minus sign.
    if (seq >= 0 && digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "[" + std::string(prefix) + digits + "]";
}

}  // namespace

std::string_view entity_type_value(EntityType t) {
    switch (t) {
        case EntityType::PERSON: return "person";
        case EntityType::ORG: return "org";
        case EntityType::CONTACT: return "contact";
        case EntityType::ADDRESS: return "address";
        case EntityType::IDENTIFIER: return "identifier";
    }
    return "";
}

std::string_view status_value(EntityStatus s) {
    switch (s) {
        case EntityStatus::CONFIRMED: return "confirmed";
        case EntityStatus::PENDING: return "pending";
        case EntityStatus::REJECTED: return "rejected";
    }
    return "";
}

std::string_view type_key(EntityType t) { return t == EntityType::IDENTIFIER ? "id" : entity_type_value(t); }

// Must accept the same keys as type_from_key; "identifier" is not one of them, because the key of
// that type is "id".
bool is_type_key(std::string_view k) {
    return k == "person" || k == "org" || k == "contact" || k == "address" || k == "id";
}

EntityType type_from_key(std::string_view k) {
    if (k == "person") return EntityType::PERSON;
    if (k == "org") return EntityType::ORG;
    if (k == "contact") return EntityType::CONTACT;
    if (k == "address") return EntityType::ADDRESS;
    if (k == "id") return EntityType::IDENTIFIER;
    throw std::invalid_argument("Unknown entity_type: " + std::string(k));
}

Entity::Entity(std::string id_, EntityType type_, std::u32string text_, std::string role_, double confidence_,
               std::vector<Span> occurrences_, std::string source_, std::optional<std::string> subtype_, int seq_,
               EntityStatus status_, bool corroborated_, bool model_checked_, bool bounds_changed_)
    : id(std::move(id_)), type(type_), text(std::move(text_)), role(std::move(role_)), confidence(confidence_),
      occurrences(std::move(occurrences_)), source(std::move(source_)), subtype(std::move(subtype_)), seq(seq_),
      status(status_), corroborated(corroborated_), model_checked(model_checked_), bounds_changed(bounds_changed_) {
    // Only a pending status is raised, so an entity built as rejected stays rejected even at 1.0;
    // a later change of confidence does not run this again.
    if (status == EntityStatus::PENDING && confidence >= 0.9) status = EntityStatus::CONFIRMED;
}

std::string compute_id_tag(std::string_view entity_type, const std::optional<std::string>&, std::u32string_view,
                           int seq) {
    if (entity_type == "person") return numbered("PERSON_", seq);
    if (entity_type == "org") return numbered("COMPANY_", seq);
    // Contacts and ids share one tag without a number, so seq counts only for people and
    // organizations.
    if (entity_type == "contact" || entity_type == "id") return "[СКРЫТО]";
    if (entity_type == "address") return std::string(ADDRESS_TAG);
    throw std::invalid_argument("Unknown entity_type: " + std::string(entity_type));
}

std::vector<Span> find_all(std::u32string_view haystack, std::u32string_view needle) {
    std::vector<Span> out;
    // An empty needle would match at every position and give empty spans.
    if (needle.empty()) return out;
    size_t pos = haystack.find(needle);
    while (pos != std::u32string_view::npos) {
        out.emplace_back(pos, pos + needle.size());
        // Stepping by one, not by the needle's length, keeps overlaps: "аа" in "ааа" gives [0, 2)
        // and [1, 3).
        pos = haystack.find(needle, pos + 1);
    }
    return out;
}

std::vector<Span> fuzzy_find_all(std::u32string_view haystack, std::u32string_view needle) {
    const auto words = split_ws(needle);
    if (words.empty()) return {};
    // Each word becomes an escaped stem plus any further word characters, and any run of white
    // space may part the words: "Иванова Петра" becomes Иван\w*\s+Пе\w*, which also finds
    // "Ивановой Петре".
    std::u32string pattern;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) pattern += U"\\s+";
        pattern += Regex::escape(stem(words[i]));
        pattern += U"\\w*";
    }
    std::vector<Span> out;
    try {
        const Regex re(pattern);
        for (const Match& m : re.find_all(haystack)) out.emplace_back(m.start(), m.end());
    } catch (const RegexError&) {
        // A pattern the engine refuses counts as no match, so the caller gets an empty list and no
        // exception.
        return {};
    }
    return out;
}

// Contacts, ids and unknown keys get an empty role.
std::string default_role(std::string_view k) {
    if (k == "person") return "Физическое лицо";
    if (k == "address") return "Адрес";
    if (k == "org") return "Организация";
    return "";
}

}  // namespace nimbrel
