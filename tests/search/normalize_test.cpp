/*
 * Pins down the folding applied to names, first for single code points and then for whole strings.
 * The strings also cover broken UTF-8, which must come out as valid text with replacement
 * characters. The expected values are the rule itself, so a change to the folding shows up here.
 */
#include "search/normalize.h"

#include <gtest/gtest.h>

#include <utf8.h>

using core2::fold_code_point;
using core2::normalize_name;

TEST(FoldCodePoint, RuleTableBoundaries)
{
    // Most entries sit on either side of a range end. From 0x100 to 0x178 the even code points
    // tested go up by one and the odd ones stay; 0x17A is already outside.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {'A', 'a'},     {'Z', 'z'},     {'@', '@'},     {'[', '['},       {'a', 'a'},         {'0', '0'},
        {0xBF, 0xBF},   {0xC0, 0xE0},   {0xC9, 0xE9},   {0xD6, 0xF6},     {0xD7, 0xD7},       {0xD8, 0xF8},
        {0xDE, 0xFE},   {0xDF, 0xDF},   {0xE9, 0xE9},   {0xFF, 0xFF},     {0x100, 0x101},     {0x101, 0x101},
        {0x139, 0x139}, {0x13A, 0x13B}, {0x148, 0x149}, {0x178, 0x179},   {0x179, 0x179},     {0x17A, 0x17A},
        {0x3FF, 0x3FF}, {0x400, 0x400}, {0x401, 0x451}, {0x402, 0x402},   {0x40F, 0x40F},     {0x410, 0x430},
        {0x416, 0x436}, {0x42F, 0x44F}, {0x430, 0x430}, {0xFFFD, 0xFFFD}, {0x1F600, 0x1F600},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(fold_code_point(in), out) << std::hex << in;
}

TEST(NormalizeName, FoldsAndRepairs)
{
    // Some literals are split because a hex escape swallows every hex digit after it: "\xFFCD"
    // would be one escape, not a byte followed by C and D.
    const std::pair<std::string, std::string> cases[] = {
        {"ABC", "abc"},
        {"Hello, World! 42", "hello, world! 42"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                               // ÉTÉ -> été
        {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                                 // × and ß unchanged
        {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},                                 // Ā ā -> ā ā
        {"\xC4\xBA\xC4\xB9\xC5\xB8", "\xC4\xBB\xC4\xB9\xC5\xB9"},                 // ĺ Ĺ Ÿ -> Ļ Ĺ Ź
        {"\xD0\x96\xD0\x81\xD0\x80\xD0\x82", "\xD0\xB6\xD1\x91\xD0\x80\xD0\x82"}, // Ж Ё Ѐ Ђ
        {"AB\xFF"
         "CD",
         "ab\xEF\xBF\xBD"
         "cd"},                     // lone 0xFF
        {"X\xC3", "x\xEF\xBF\xBD"}, // truncated sequence at the end
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        const std::string got = normalize_name(in);
        EXPECT_EQ(got, out) << in;
        EXPECT_TRUE(utf8::is_valid(got.begin(), got.end()));
    }
}

TEST(NormalizeName, KeepsLengthOfValidText)
{
    // Covers one-byte and two-byte encodings, so no fold may cross from one length to the other.
    // Broken input is different: a lone 0xFF becomes three bytes.
    std::string all;
    for (std::uint32_t cp = 1; cp < 0x600; ++cp)
        utf8::append(cp, std::back_inserter(all));
    EXPECT_EQ(normalize_name(all).size(), all.size());
}
