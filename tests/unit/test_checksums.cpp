/*
 * Tables of accepted and refused numbers for the INN, SNILS and OGRN checksum functions. Each
 * function takes UTF-32 text and answers yes or no, so malformed input counts as invalid and not
 * as an error. The worked totals sit on the edges of the modulo rules, where a wrong branch would
 * show.
 */
#include <gtest/gtest.h>

#include "core/checksums.h"

using namespace nimbrel;

// For 1234567894 the weights 2, 4, 10, 3, 5, 9, 4, 6, 8 give 279, and 279 mod 11 is 4, the last
// digit. Twelve-digit numbers carry two check digits, and both must match. Inner spaces are not
// skipped, and a Cyrillic letter is not a digit.
TEST(Checksums, Inn) {
    struct Case {
        std::u32string inn;
        bool valid;
    } cases[] = {
        {U"1234567894", true},    {U"1234567895", false},   {U"123456789047", true},
        {U"123456789048", false},  // 11th digit right, 12th wrong
        {U"123456789037", false},  // 11th digit wrong
        {U"7707083893", true},     // Sberbank
        {U"12345678904", false},  {U"123456789", false},    {U"12345678 4", false},
        {U"123456789А", false},   {U"", false},             {U"١٢٣٤٥٦٧٨٩٤", true},  // Arabic-Indic digits
    };
    for (const auto& c : cases) EXPECT_EQ(inn_is_valid(c.inn), c.valid) << std::string(c.inn.begin(), c.inn.end());
}

TEST(Checksums, InnRemainderTenMeansZero) {
    // Prefix 500000000: weighted sum 2*5 = 10, remainder 10, so the check digit is 0.
    EXPECT_TRUE(inn_is_valid(U"5000000000"));
    for (char32_t last = U'1'; last <= U'9'; ++last) EXPECT_FALSE(inn_is_valid(std::u32string(U"500000000") + last));
}

TEST(Checksums, Snils) {
    // The total is 9*1 + 8*2 + ... + 1*9 = 165, and 165 mod 101 = 64. Hyphens and the space are
    // optional here, unlike in the INN.
    EXPECT_TRUE(snils_is_valid(U"123-456-789 64"));
    EXPECT_TRUE(snils_is_valid(U"12345678964"));
    EXPECT_FALSE(snils_is_valid(U"123-456-789 65"));
    EXPECT_FALSE(snils_is_valid(U"123-456-789 6"));
    EXPECT_FALSE(snils_is_valid(U"123-456-789 644"));
    EXPECT_FALSE(snils_is_valid(U""));
    // Low numbers are validated like any other: 001-001-998 total = 9*0+8*0+7*1+6*0+5*0+4*1+3*9+2*9+1*8 = 64.
    EXPECT_TRUE(snils_is_valid(U"001-001-998 64"));
    EXPECT_FALSE(snils_is_valid(U"001-001-998 00"));
    // Totals 100 (81+16+3) and 101 need check value 00.
    EXPECT_TRUE(snils_is_valid(U"920000003 00"));
    EXPECT_FALSE(snils_is_valid(U"920000003 99"));
    EXPECT_TRUE(snils_is_valid(U"920000004 00"));
    EXPECT_FALSE(snils_is_valid(U"920000004 01"));
    // Totals 201 (81+72+42+6) and 302 leave remainder 100 modulo 101, which also means 00.
    EXPECT_TRUE(snils_is_valid(U"996100000 00"));
    EXPECT_FALSE(snils_is_valid(U"996100000 99"));
    EXPECT_TRUE(snils_is_valid(U"999925010 00"));
    // Total 405 -> 405 mod 101 = 1.
    EXPECT_TRUE(snils_is_valid(U"999999999 01"));
}

TEST(Checksums, Ogrn) {
    // The last digit checks the ones before it: 123456789012 mod 11 = 7 for the 13-digit form, and
    // 12345678901234 mod 13 = 3 for the 15-digit form.
    EXPECT_TRUE(ogrn_is_valid(U"1234567890127"));
    EXPECT_FALSE(ogrn_is_valid(U"1234567890128"));
    EXPECT_TRUE(ogrn_is_valid(U"123456789012343"));
    EXPECT_FALSE(ogrn_is_valid(U"123456789012344"));
    EXPECT_TRUE(ogrn_is_valid(U"1027700132195"));  // Sberbank
    EXPECT_FALSE(ogrn_is_valid(U"12345678901234"));
    // This has the right length of 15 characters, so it is the hyphen that gets it refused.
    EXPECT_FALSE(ogrn_is_valid(U"123456789012-43"));
    EXPECT_FALSE(ogrn_is_valid(U""));
}
