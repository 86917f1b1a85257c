/*
 * Tests identifiers against their control digits; a value of the wrong form gives false, not an
 * exception. Each check settles the form before the arithmetic, because digit, mod11_check_digit
 * and mod_of_digits do not look at what they are given. The INN, SNILS and OGRN checks accept any
 * Unicode decimal digit through is_decimal and digit, while the IBAN, account and BIN checks take
 * ASCII only and subtract '0' directly. The IBAN and account checks test a remainder over the
 * whole value; the others recompute the control digits and compare.
 */
#include "core/checksums.h"

#include <cstdint>
#include <initializer_list>
#include <string>

#include "text/regex.h"

namespace nimbrel {
namespace {

// Any Unicode decimal digit (general category Nd), as the detectors' \d matches them.
bool is_decimal(char32_t c) {
    if (c >= U'0' && c <= U'9') return true;
    if (c < 0x80) return false;
    static const Regex nd(R"(\d)");
    const char32_t one[1] = {c};
    return nd.fullmatch(std::u32string_view(one, 1)).has_value();
}

// Unicode lays out decimal digits in runs of ten from 0 to 9, so a digit's value is its distance
// from the start of its run of consecutive digits, modulo ten.
int digit(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    // Counts the digits directly before c: U+0663 has three, U+0660 to U+0662, so its value is 3.
    int back = 0;
    while (back < 100 && is_decimal(c - static_cast<char32_t>(back) - 1)) ++back;
    return back % 10;
}

bool all_digits(std::u32string_view s) {
    if (s.empty()) return false;
    for (char32_t c : s)
        if (!is_decimal(c)) return false;
    return true;
}

// The weights decide how many leading digits are read, so the caller must pass at least that many.
// A remainder of 10 does not fit one digit and counts as 0.
int mod11_check_digit(std::u32string_view digits, std::initializer_list<int> weights) {
    long sum = 0;
    size_t i = 0;
    for (int w : weights) sum += static_cast<long>(digit(digits[i++])) * w;
    const int r = static_cast<int>(sum % 11);
    return r == 10 ? 0 : r;
}

// The number formed by the digits, modulo m, by digit-wise reduction (no overflow at any length).
uint64_t mod_of_digits(std::u32string_view digits, uint64_t m) {
    uint64_t r = 0;
    // For 123 modulo 11, r goes 1, then 12 % 11 = 1, then 13 % 11 = 2.
    for (char32_t c : digits) r = (r * 10 + static_cast<uint64_t>(digit(c))) % m;
    return r;
}

}  // namespace

bool inn_is_valid(std::u32string_view inn) {
    if (!all_digits(inn)) return false;
    if (inn.size() == 10) return mod11_check_digit(inn, {2, 4, 10, 3, 5, 9, 4, 6, 8}) == digit(inn[9]);
    // The second sum takes in the eleventh digit, itself a control digit, so both must match.
    if (inn.size() == 12)
        return mod11_check_digit(inn, {7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == digit(inn[10]) &&
               mod11_check_digit(inn, {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == digit(inn[11]);
    return false;
}

bool snils_is_valid(std::u32string_view snils) {
    std::u32string d;
    for (char32_t c : snils)
        if (is_decimal(c)) d.push_back(c);
    if (d.size() != 11) return false;
    int total = 0;
    for (int i = 0; i < 9; ++i) total += digit(d[static_cast<size_t>(i)]) * (9 - i);
    const int check = digit(d[9]) * 10 + digit(d[10]);
    int expected;
    // Totals below 100 stand as they are; 100 and 101 give 0; above that, 103 gives 2, and 201
    // leaves 100, which does not fit two digits and becomes 0.
    if (total < 100)
        expected = total;
    else if (total == 100 || total == 101)
        expected = 0;
    else {
        expected = total % 101;
        if (expected == 100) expected = 0;
    }
    return expected == check;
}

bool ogrn_is_valid(std::u32string_view ogrn) {
    if (!all_digits(ogrn)) return false;
    // The remainder can have two digits, and its last one is compared: 10 counts as 0 here, and 12
    // modulo 13 counts as 2 below.
    if (ogrn.size() == 13) return mod_of_digits(ogrn.substr(0, 12), 11) % 10 == static_cast<uint64_t>(digit(ogrn[12]));
    if (ogrn.size() == 15) return mod_of_digits(ogrn.substr(0, 14), 13) % 10 == static_cast<uint64_t>(digit(ogrn[14]));
    return false;
}

}  // namespace nimbrel

namespace nimbrel {

bool iban_is_valid(std::u32string_view iban) {
    std::u32string v;
    for (char32_t c : iban)
        if (c != U' ') v += c;
    if (v.size() < 15 || v.size() > 34) return false;
    for (size_t i = 0; i < v.size(); ++i) {
        const char32_t c = v[i];
        const bool letter = c >= U'A' && c <= U'Z', digit = c >= U'0' && c <= U'9';
        // Two capital letters, two digits, then either kind; lowercase fails. The conversion below
        // relies on this.
        if (i < 2 ? !letter : (i < 4 ? !digit : !(letter || digit))) return false;
    }
    const std::u32string moved = v.substr(4) + v.substr(0, 4);
    unsigned rem = 0;
    for (char32_t c : moved) {
        const unsigned n = c <= U'9' ? unsigned(c - U'0') : unsigned(c - U'A' + 10);
        // A letter stands for two decimal digits (A is 10, Z is 35), so the remainder shifts by
        // 100: from 5, an A gives 510 % 97 = 25.
        rem = n >= 10 ? (rem * 100 + n) % 97 : (rem * 10 + n) % 97;
    }
    return rem == 1;
}

bool account_key_is_valid(std::u32string_view account, std::u32string_view bik) {
    auto digits = [](std::u32string_view s, size_t n) {
        if (s.size() != n) return false;
        for (char32_t c : s)
            if (c < U'0' || c > U'9') return false;
        return true;
    };
    if (!digits(account, 20) || !digits(bik, 9)) return false;
    const bool corr = account.substr(0, 5) == U"30101";
    // Three digits from the BIK go in front of the account, so the weights 7, 1, 3 run over 23
    // digits and the account's first digit gets 7 again.
    std::u32string v = corr ? U"0" + std::u32string(bik.substr(4, 2)) : std::u32string(bik.substr(6, 3));
    v += account;
    static const int weights[3] = {7, 1, 3};
    int sum = 0;
    for (size_t i = 0; i < v.size(); ++i) sum += (int(v[i] - U'0') * weights[i % 3]) % 10;
    return sum % 10 == 0;
}

bool kz_bin_is_valid(std::u32string_view bin) {
    if (bin.size() != 12) return false;
    int d[12];
    for (size_t i = 0; i < 12; ++i) {
        if (bin[i] < U'0' || bin[i] > U'9') return false;
        d[i] = int(bin[i] - U'0');
    }
    int sum = 0;
    for (int i = 0; i < 11; ++i) sum += d[i] * (i + 1);
    int check = sum % 11;
    // A remainder of 10 calls for a second pass with shifted weights; if that gives 10 too, no
    // control digit can fit and the number is invalid.
    if (check == 10) {
        static const int w2[11] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2};
        sum = 0;
        for (int i = 0; i < 11; ++i) sum += d[i] * w2[i];
        check = sum % 11;
        if (check == 10) return false;
    }
    return check == d[11];
}

}  // namespace nimbrel
