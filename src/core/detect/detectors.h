// Stage one: the rule-based detectors, run in a fixed order over the whole text.
#pragma once
#include <string_view>
#include <vector>

#include "core/models.h"

namespace nimbrel {

std::vector<RawFinding> detect_identifiers(std::u32string_view text);
std::vector<RawFinding> detect_links(std::u32string_view text);
std::vector<RawFinding> detect_organizations(std::u32string_view text);
std::vector<RawFinding> detect_addresses(std::u32string_view text);
std::vector<RawFinding> detect_abbreviated_names(std::u32string_view text);
std::vector<RawFinding> detect_full_names(std::u32string_view text);

// identifiers, links, organizations, addresses, abbreviated names, full names, concatenated.
std::vector<RawFinding> stage_one_regex(std::u32string_view text);

// Passes for what the six detectors above let through; confidences below 0.9 mark guesses.
std::vector<RawFinding> detect_second_line(std::u32string_view text);

// Names of courts and state bodies with their place ("Арбитражный суд Пермского края").
std::vector<Span> official_name_spans(std::u32string_view text);
// Removes address occurrences that lie inside such a name, and person occurrences that are one
// word before "области", "края" … (a finding left without any goes).
void drop_places_in_official_names(std::u32string_view text, std::vector<RawFinding>& findings);
void drop_places_in_official_names(std::u32string_view text, std::vector<Candidate>& candidates);

// Address findings grow over what follows them after a comma: building, letter, room, hall, a
// shopping centre, an industrial zone and quarter, a house and flat in figures after a street.
// Located candidates grow only up to the next candidate's occurrence.
void extend_address_tails(std::u32string_view text, std::vector<RawFinding>& findings);
void extend_address_tails(std::u32string_view text, std::vector<Candidate>& candidates);

// A country named alone ("Германия", "Республики Беларусь"): kept visible, never an address.
bool is_country_name(std::u32string_view text);
// A party label or defined term in any form ("Займодавцу", "Работник"): never a person.
bool is_party_word(std::u32string_view word);
// The recognizer's people without party labels (a label after a name is cut off, a label alone
// goes) and its places without country names.
void clean_model_findings(std::vector<ModelFinding>& findings);

// What every caller runs as stage one: the six detectors, then the second-line passes, with places
// inside official names dropped. Only the literal-free passes scan a text that lacks their words.
std::vector<RawFinding> stage_one(std::u32string_view text);

}  // namespace nimbrel
