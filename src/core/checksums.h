// Control digits of Russian identifiers (INN, SNILS, OGRN/OGRNIP). A failed check only lowers a
// finding's confidence; it never removes the finding.
#pragma once
#include <string_view>

namespace nimbrel {

bool inn_is_valid(std::u32string_view inn);      // 10 or 12 digits, nothing else
bool snils_is_valid(std::u32string_view snils);  // separators allowed, 11 digits
bool ogrn_is_valid(std::u32string_view ogrn);    // 13 (OGRN) or 15 (OGRNIP) digits, nothing else

}  // namespace nimbrel
