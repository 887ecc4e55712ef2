/*
 * Checks the JSON reader, writer and typed accessors through two helpers: parse() turns text into
 * a value plus error text, and write() turns a value back into text. Tables of cases pin the exact
 * output and the exact error messages. Later tests cover what a failed read leaves behind, the
 * depth limit, the locale, copying, and how the accessors treat absent keys, other kinds and
 * numbers out of range. The last one limits the record lists of a reply by a budget that works
 * through its scope.
 */
#include "core/net/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>

namespace {

struct parsed
{
    bool ok;
    json_value value;
    std::string error;
};

// Success is judged by the error text alone: parse_json leaves it empty when the text is good. The
// value is returned either way, since a failed read keeps what it had built.
parsed parse(const std::string& text)
{
    parsed p;
    parse_json(text.data(), text.data() + text.size(), p.value, &p.error);
    p.ok = p.error.empty();
    return p;
}

std::string write(const json_value& v)
{
    std::string out;
    v.serialize(out);
    return out;
}

// Text read and written back: the reader's result in the writer's compact form.
struct round_trip_case
{
    const char* text;
    const char* written;
};

class json_round_trip : public testing::TestWithParam<round_trip_case>
{
};

TEST_P(json_round_trip, reads_and_writes_back)
{
    parsed p = parse(GetParam().text);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(write(p.value), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    cases, json_round_trip,
    testing::Values(round_trip_case{"{}", "{}"}, round_trip_case{"[]", "[]"},
                    round_trip_case{" \t\r\n[ true , false ,\tnull\n] ", "[true,false,null]"},
                    round_trip_case{"{\"b\":1,\"a\":2}", "{\"a\":2.000000,\"b\":1.000000}"},
                    round_trip_case{"{\"k\":1,\"k\":\"second\"}", "{\"k\":\"second\"}"},
                    round_trip_case{"{\"a\":[1,{\"x\":null}]} trailing text",
                                    "{\"a\":[1.000000,{\"x\":null}]}"},
                    round_trip_case{"1.5e3", "1500.000000"}, round_trip_case{"007", "7.000000"},
                    round_trip_case{"-2.5", "-2.500000"}, round_trip_case{"0", "0.000000"},
                    round_trip_case{"-0", "-0.000000"}, round_trip_case{"0.1", "0.100000"},
                    round_trip_case{"1e-7", "0.000000"},
                    round_trip_case{"123456789012", "123456789012.000000"},
                    round_trip_case{"\"\\u00e9\"", "\"\xC3\xA9\""},
                    round_trip_case{"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
                    round_trip_case{"\"\\u20AC\"", "\"\xE2\x82\xAC\""},
                    round_trip_case{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""},
                    round_trip_case{"\"\xC3\xA9 \x7F raw\"", "\"\xC3\xA9 \\u007f raw\""}));

// Text that fails, with the error text it gives.
struct failure_case
{
    std::string text;
    std::string error;
};

class json_failure : public testing::TestWithParam<failure_case>
{
};

TEST_P(json_failure, gives_error_text)
{
    parsed p = parse(GetParam().text);
    EXPECT_EQ(p.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    cases, json_failure,
    testing::Values(failure_case{"", "syntax error at line 1 near: "},
                    failure_case{"tru", "syntax error at line 1 near: "},
                    failure_case{"trux\nmore text", "syntax error at line 1 near: x"},
                    failure_case{"[1,\n2,\n3 x, 4]\n[5]", "syntax error at line 3 near: x, 4]"},
                    failure_case{"{\"a\":1,\r\n\"b\" 2}", "syntax error at line 2 near: 2}"},
                    failure_case{"[1.2.3]", "syntax error at line 1 near: ]"},
                    failure_case{"-", "syntax error at line 1 near: "},
                    failure_case{"+1", "syntax error at line 1 near: +1"},
                    failure_case{".5", "syntax error at line 1 near: .5"},
                    failure_case{"\"a\tb\"", "syntax error at line 1 near: b\""},
                    failure_case{"\"a\nb\"", "syntax error at line 1 near: "},
                    failure_case{"\"a\rb\"", "syntax error at line 1 near: b\""},
                    failure_case{"\"\\udc00\"", "syntax error at line 1 near: \""},
                    failure_case{"\"\\ud800x\"", "syntax error at line 1 near: x\""},
                    failure_case{"\"\\ud800\\u0041\"", "syntax error at line 1 near: \""},
                    failure_case{"\"\\u12g4\"", "syntax error at line 1 near: g4\""},
                    failure_case{"\"\\q\"", "syntax error at line 1 near: \""},
                    failure_case{"\"open", "syntax error at line 1 near: "},
                    failure_case{"{\"a\":1,}", "syntax error at line 1 near: }"},
                    failure_case{"{a:1}", "syntax error at line 1 near: a:1}"},
                    failure_case{"[1 2]", "syntax error at line 1 near: 2]"},
                    failure_case{"\t\x01 x", "syntax error at line 1 near:  x"}));

TEST(json_reader, failure_keeps_what_was_built)
{
    parsed array = parse("[1, \"two\", tru]");
    EXPECT_FALSE(array.ok);
    ASSERT_TRUE(array.value.is_array());
    ASSERT_EQ(array.value.as_array().size(), 3u);
    EXPECT_EQ(array.value.as_array()[1].as_string(), "two");
    // The element that failed keeps its place as null, so the array has three entries.
    EXPECT_TRUE(array.value.as_array()[2].is_null());

    parsed object = parse("{\"a\":1,\"b\":[2,}");
    EXPECT_FALSE(object.ok);
    // An object differs from an array here: the member whose value failed is dropped whole,
    // including the 2 already read into its list.
    EXPECT_EQ(write(object.value), "{\"a\":1.000000}");

    parsed number = parse("1.2.3");
    EXPECT_FALSE(number.ok);
    EXPECT_EQ(number.value.as_number(), 1.2);
}

TEST(json_reader, zero_escape_and_bytes_pass_through)
{
    parsed p = parse("\"a\\u0000b\xFF\"");
    ASSERT_TRUE(p.ok);
    // The explicit length 4 is needed because the text holds a zero byte. The 0xFF byte is not
    // valid UTF-8 and still passes unchanged.
    EXPECT_EQ(p.value.as_string(), std::string("a\0b\xFF", 4));
}

TEST(json_reader, refuses_deep_nesting_without_recursing)
{
    std::string deep(100000, '[');
    parsed p = parse(deep);
    // The reader gives up at an opening bracket, well before the input ends, so the length of the
    // input does not set the depth of the stack.
    EXPECT_EQ(p.error.rfind("syntax error at line 1 near: [", 0), 0u);

    // Exactly json_max_depth levels are accepted; the extra pair of brackets below makes one too
    // many.
    std::string limit = std::string(json_max_depth, '[') + std::string(json_max_depth, ']');
    EXPECT_TRUE(parse(limit).ok);
    std::string over = "[" + limit + "]";
    EXPECT_FALSE(parse(over).ok);
    std::string objects;
    for (int i = 0; i <= json_max_depth; ++i)
        objects += "{\"a\":";
    EXPECT_FALSE(parse(objects + "1").ok);
}

TEST(json_reader, returns_where_reading_stopped)
{
    std::string text = "{\"a\":1}  rest";
    json_value v;
    const char* stop = parse_json(text.data(), text.data() + text.size(), v);
    // The seven characters of {"a":1} are consumed and the spaces after them are not, so a caller
    // can go on from there.
    EXPECT_EQ(stop, text.data() + 7);
}

TEST(json_reader, numbers_ignore_the_user_locale)
{
    // The interface toolkit sets the user's locale; a comma locale must not change numbers.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the text the pointer refers to.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no comma locale installed";
    parsed p = parse("[2.5]");
    std::string written = write(json_value(-2.5));
    // Restored before the assertions: a failing ASSERT_TRUE leaves the test at once and would
    // leave the comma locale set for the tests that follow.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.value.as_array()[0].as_number(), 2.5);
    EXPECT_EQ(written, "-2.500000");
}

TEST(json_writer, escapes_and_numbers)
{
    // 0x7F is escaped like the control characters, while 0x80 goes out as a raw byte.
    EXPECT_EQ(write(json_value(std::string("\x01/\x1f\x7f\x80"))), "\"\\u0001\\/\\u001f\\u007f\x80\"");
    EXPECT_EQ(write(json_value(15)), "15.000000");
    // Very large numbers switch to exponent form instead of hundreds of digits.
    EXPECT_EQ(write(json_value(1e300)).substr(0, 4), "1e+3");
    // JSON has no way to write NaN, so it becomes null.
    EXPECT_EQ(write(json_value(std::nan(""))), "null");

    json_object o;
    write_string(o, "z", "last");
    write_bool(o, "a", true);
    write_object(o, "m", json_object{});
    EXPECT_EQ(write(json_value(o)), "{\"a\":true,\"m\":{},\"z\":\"last\"}");
}

// Meant for plain text, not for JSON: strings come out without quotes or escapes, and containers
// give only the name of their kind.
TEST(json_value, to_text)
{
    EXPECT_EQ(json_value().to_text(), "null");
    EXPECT_EQ(json_value(true).to_text(), "true");
    EXPECT_EQ(json_value(3).to_text(), "3.000000");
    EXPECT_EQ(json_value("a\"b").to_text(), "a\"b");
    EXPECT_EQ(json_value(json_array{}).to_text(), "array");
    EXPECT_EQ(json_value(json_object{}).to_text(), "object");
}

TEST(json_value, copies_deeply_and_survives_self_assignment)
{
    json_value a(json_object{{"list", json_value(json_array{json_value("x")})}});
    json_value b = a;
    // Changes the nested list through the copy; a shared list would show two elements in the
    // original as well.
    b.make_object()["list"].make_array().push_back(json_value(1));
    EXPECT_EQ(a.as_object().at("list").as_array().size(), 1u);
    EXPECT_EQ(b.as_object().at("list").as_array().size(), 2u);

    json_value& alias = a;
    a = alias;
    EXPECT_EQ(write(a), "{\"list\":[\"x\"]}");
    // Assigning a member of the value to the value itself.
    a = a.as_object().at("list");
    EXPECT_EQ(write(a), "[\"x\"]");

    json_value fresh(json_value::string_type);
    EXPECT_EQ(fresh.as_string(), "");
    // Changing the kind drops the string and starts from the new kind's zero value.
    fresh.set_type(json_value::number_type);
    EXPECT_EQ(fresh.as_number(), 0.0);
}

TEST(json_accessors, reads_leave_destination_when_absent_or_other_kind)
{
    parsed p = parse("{\"s\":\"text\",\"i\":-2.9,\"d\":2.25,\"b\":true,\"o\":{\"k\":1},\"a\":[1],"
                     "\"wrong\":\"7\",\"big\":4294967298,\"neg\":-4294967297.5}");
    ASSERT_TRUE(p.ok);
    // Refers into p.value, so p must stay alive and unchanged while o is used.
    const json_object& o = p.value.as_object();

    std::string s = "keep";
    EXPECT_TRUE(read_string(o, "s", s));
    EXPECT_EQ(s, "text");
    EXPECT_FALSE(read_string(o, "missing", s));
    EXPECT_FALSE(read_string(o, "i", s));
    EXPECT_EQ(s, "text");

    int32_t i = 99;
    EXPECT_TRUE(read_int(o, "i", i));
    // The fraction is cut towards zero: -2.9 gives -2, not -3.
    EXPECT_EQ(i, -2);
    i = 99;
    EXPECT_FALSE(read_int(o, "wrong", i));
    EXPECT_FALSE(read_int(o, "missing", i));
    EXPECT_EQ(i, 99);
    // Numbers beyond 32 bits wrap instead of failing: 4294967298 is 2^32 + 2 and gives 2.
    EXPECT_TRUE(read_int(o, "big", i));
    EXPECT_EQ(i, 2);
    // Cut first, then wrapped: -4294967297.5 becomes -4294967297, which is -2^32 - 1, and gives
    // -1.
    EXPECT_TRUE(read_int(o, "neg", i));
    EXPECT_EQ(i, -1);

    double d = 0;
    EXPECT_TRUE(read_double(o, "d", d));
    EXPECT_EQ(d, 2.25);
    bool b = false;
    EXPECT_TRUE(read_bool(o, "b", b));
    EXPECT_TRUE(b);
    // Kinds are not converted: a number does not count as a bool, even when it is not zero.
    EXPECT_FALSE(read_bool(o, "d", b));

    json_object sub;
    EXPECT_TRUE(read_object(o, "o", sub));
    EXPECT_EQ(sub.size(), 1u);
    json_array arr;
    EXPECT_FALSE(read_array(o, "o", arr));
    EXPECT_TRUE(read_array(o, "a", arr));
    EXPECT_EQ(arr.size(), 1u);
    EXPECT_EQ(o.count("missing"), 0u);
}

// Conversion cuts the fraction and keeps the low 32 bits. One past the largest value, 2147483648,
// becomes the smallest; one below the smallest, -2147483649, becomes the largest. 1e300 is a
// multiple of 2^32 as a double, so it gives 0 and still counts as converted. NaN and infinity have
// no such remainder and are refused.
TEST(json_accessors, int_conversion_edges)
{
    struct
    {
        double in;
        bool ok;
        int32_t out;
    } cases[] = {{2.9, true, 2},
                 {-2.9, true, -2},
                 {2147483647.0, true, 2147483647},
                 {2147483648.0, true, -2147483647 - 1},
                 {-2147483649.0, true, 2147483647},
                 {1e300, true, 0},
                 {std::nan(""), false, 0},
                 {HUGE_VAL, false, 0}};
    for (const auto& c : cases) {
        int32_t out = 0;
        EXPECT_EQ(json_number_to_int32(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(json_accessors, lists_and_writes)
{
    json_object o;
    write_int(o, "n", 7);
    write_double(o, "d", 0.5);
    write_string_list(o, "empty", {});
    write_string_list(o, "ids", {"1", "2"});
    write_int_list(o, "ints", {-3, 4});
    write_array(o, "mixed", json_array{json_value("x"), json_value(1.5), json_value(true)});
    std::string text = write(json_value(o));
    // Integers are stored as doubles, so they too are written with six decimals.
    EXPECT_EQ(text, "{\"d\":0.500000,\"empty\":[],\"ids\":[\"1\",\"2\"],\"ints\":[-3.000000,4.000000],"
                    "\"mixed\":[\"x\",1.500000,true],\"n\":7.000000}");

    parsed p = parse(text);
    ASSERT_TRUE(p.ok);
    int32_t n = 0;
    read_int(p.value.as_object(), "n", n);
    EXPECT_EQ(n, 7);

    std::vector<std::string> strings{"stale"};
    EXPECT_FALSE(read_string_list(p.value.as_object(), "missing", strings));
    // Lists differ from single values here: the destination is emptied even when the key is
    // absent.
    EXPECT_TRUE(strings.empty());
    read_string_list(p.value.as_object(), "mixed", strings);
    // Elements of another kind become empty strings instead of being skipped, so positions still
    // match the source list.
    EXPECT_EQ(strings, (std::vector<std::string>{"x", "", ""}));
    std::vector<int32_t> ints{42};
    read_int_list(p.value.as_object(), "ints", ints);
    EXPECT_EQ(ints, (std::vector<int32_t>{-3, 4}));
    read_int_list(p.value.as_object(), "mixed", ints);
    // From "x", 1.5 and true: the string gives 0, 1.5 is cut to 1, and true gives 0, since a bool
    // is not read as a number.
    EXPECT_EQ(ints, (std::vector<int32_t>{0, 1, 0}));
}

struct relation
{
    int32_t mood = 0;
    double value = 0.0;
};

// Every element starts from a fresh record: a key missing from one keeps the default, never
// the previous element's value.
TEST(json_accessors, record_list_elements_start_fresh)
{
    parsed p = parse("{\"r\":[{\"mood\":1,\"relation\":0.5},{\"relation\":0.25},7,{\"mood\":3}]}");
    ASSERT_TRUE(p.ok);
    // Starts with one record so that the size of 4 below also proves the old content is replaced,
    // not appended to.
    std::vector<relation> out{relation{}};
    read_record_list(p.value.as_object(), "r", out, [](const json_object& e, relation& r) {
        read_int(e, "mood", r.mood);
        read_double(e, "relation", r.value);
    });
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].mood, 1);
    EXPECT_EQ(out[1].mood, 0);
    EXPECT_EQ(out[1].value, 0.25);
    // The third element is the number 7, not an object; it still yields a record, with the
    // defaults.
    EXPECT_EQ(out[2].mood, 0);
    EXPECT_EQ(out[2].value, 0.0);
    EXPECT_EQ(out[3].mood, 3);
    EXPECT_EQ(out[3].value, 0.0);

    json_object written;
    write_record_list(written, "r", std::vector<relation>{}, [](json_object&, const relation&) {});
    EXPECT_EQ(write(json_value(written)), "{\"r\":[]}");
}

// The lists of one reply share one budget: a list that does not fit is read empty and the
// budget says so; without a budget nothing is limited.
TEST(json_accessors, record_lists_draw_from_the_replys_budget)
{
    parsed p = parse("{\"a\":[{},{},{}],\"b\":[{},{}]}");
    ASSERT_TRUE(p.ok);
    // The record callback does nothing, since only the number of records matters to the budget.
    const auto read = [&](const char* key, std::vector<relation>& out) {
        read_record_list(p.value.as_object(), key, out, [](const json_object&, relation&) {});
    };
    std::vector<relation> a, b;
    {
        // Takes effect by being in scope; it is not passed to the reads. It has room for four
        // records: "a" uses three, and "b" needs two with one left, so "b" comes back empty rather
        // than cut short.
        json_record_budget budget(4 * sizeof(relation));
        read("a", a);
        EXPECT_EQ(a.size(), 3u);
        EXPECT_FALSE(budget.exceeded());
        read("b", b);
        EXPECT_TRUE(b.empty());
        EXPECT_TRUE(budget.exceeded());
    }
    // The budget ended with its block, so the same list is now read in full.
    read("b", b);
    EXPECT_EQ(b.size(), 2u);
}

} // namespace
