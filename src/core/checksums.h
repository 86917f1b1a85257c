// Control digits of Russian identifiers (INN, SNILS, OGRN/OGRNIP). A failed check only lowers a
// finding's confidence; it never removes the finding.
#pragma once
#include <string_view>

namespace nimbrel {

bool inn_is_valid(std::u32string_view inn);      // 10 or 12 digits, nothing else
bool snils_is_valid(std::u32string_view snils);  // separators allowed, 11 digits
bool ogrn_is_valid(std::u32string_view ogrn);    // 13 (OGRN) or 15 (OGRNIP) digits, nothing else

// Check digits beyond the Russian tax numbers; each takes the bare value (no separators).
bool iban_is_valid(std::u32string_view iban);  // ISO 13616 mod 97; spaces allowed
// The key digit (the 9th) of a 20-digit Russian account, checked against the BIK of its bank:
// a correspondent account uses "0" and the BIK's 5th-6th digits, any other the BIK's last three.
bool account_key_is_valid(std::u32string_view account, std::u32string_view bik);
bool kz_bin_is_valid(std::u32string_view bin);  // Kazakh BIN/IIN, 12 digits

}  // namespace nimbrel
