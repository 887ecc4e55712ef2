/*
 * Holds, writes and reads JSON values. A value is a type tag and a union whose strings, arrays and
 * objects live on the heap and belong to that value. Writing walks the tree recursively and
 * appends compact text to the caller's string. Reading goes from parse_json() through json_parser,
 * which descends recursively and draws characters from json_reader; a failure travels up as false
 * and leaves the cursor where reading stopped, for the message. The read_ and write_ helpers
 * handle single keys of an object, and json_record_budget keeps a per-thread allowance of bytes.
 */
#include "core/net/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// The as_ accessors return references to these when the type does not match, so a caller can
// iterate or compare without checking the type first.
const std::string empty_string;
const json_array empty_array;
const json_object empty_object;

} // namespace

// ---------------------------------------------------------------------------------------
// json_value

json_value::json_value(const char* s) : type_(string_type)
{
    u_.s = new std::string(s);
}

json_value::json_value(std::string s) : type_(string_type)
{
    u_.s = new std::string(std::move(s));
}

json_value::json_value(json_array a) : type_(array_type)
{
    u_.a = new json_array(std::move(a));
}

json_value::json_value(json_object o) : type_(object_type)
{
    u_.o = new json_object(std::move(o));
}

json_value::json_value(const json_value& other)
{
    copy_from(other);
}

json_value& json_value::operator=(const json_value& other)
{
    if (this != &other) {
        // Copy first: `other` may live inside the payload being released.
        json_value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

json_value& json_value::operator=(json_value&& other) noexcept
{
    if (this != &other) {
        // The payload is taken and `other` made null before release(), because `other` may sit
        // inside the payload being released. In v = std::move(item), with item an element of v's
        // own array, release() deletes the array and item with it, but the taken payload survives.
        payload taken = other.u_;
        type_t taken_type = other.type_;
        other.type_ = null_type;
        release();
        type_ = taken_type;
        u_ = taken;
    }
    return *this;
}

// Deletes the heap payload the tag names and leaves a null value, so a second call finds nothing
// to delete.
void json_value::release() noexcept
{
    switch (type_) {
    case string_type:
        delete u_.s;
        break;
    case array_type:
        delete u_.a;
        break;
    case object_type:
        delete u_.o;
        break;
    default:
        break;
    }
    type_ = null_type;
    u_.n = 0.0;
}

// Overwrites the union without releasing it, so it must run only on a value that owns no payload.
// Containers are copied deeply, through the copy constructors of their elements.
void json_value::copy_from(const json_value& other)
{
    switch (other.type_) {
    case string_type:
        u_.s = new std::string(*other.u_.s);
        break;
    case array_type:
        u_.a = new json_array(*other.u_.a);
        break;
    case object_type:
        u_.o = new json_object(*other.u_.o);
        break;
    default:
        u_ = other.u_;
        break;
    }
    type_ = other.type_;
}

// Drops the old payload and starts the new type at its default: false, zero or empty. A tag
// outside the listed types becomes null.
void json_value::set_type(type_t type)
{
    release();
    switch (type) {
    case bool_type:
        u_.b = false;
        break;
    case number_type:
        u_.n = 0.0;
        break;
    case string_type:
        u_.s = new std::string;
        break;
    case array_type:
        u_.a = new json_array;
        break;
    case object_type:
        u_.o = new json_object;
        break;
    default:
        type = null_type;
        break;
    }
    // Stored last: if an allocation above throws, the value remains the null that release() left,
    // not a tag naming a payload that was never made.
    type_ = type;
}

const std::string& json_value::as_string() const noexcept
{
    return type_ == string_type ? *u_.s : empty_string;
}

const json_array& json_value::as_array() const noexcept
{
    return type_ == array_type ? *u_.a : empty_array;
}

const json_object& json_value::as_object() const noexcept
{
    return type_ == object_type ? *u_.o : empty_object;
}

// Like the other make_ methods, keeps the present content when the type already matches and resets
// it only on a change of type. Callers that need an empty string or container must clear it
// themselves, as the parser does.
bool& json_value::make_bool()
{
    if (type_ != bool_type)
        set_type(bool_type);
    return u_.b;
}

double& json_value::make_number()
{
    if (type_ != number_type)
        set_type(number_type);
    return u_.n;
}

std::string& json_value::make_string()
{
    if (type_ != string_type)
        set_type(string_type);
    return *u_.s;
}

json_array& json_value::make_array()
{
    if (type_ != array_type)
        set_type(array_type);
    return *u_.a;
}

json_object& json_value::make_object()
{
    if (type_ != object_type)
        set_type(object_type);
    return *u_.o;
}

// Values of different types are unequal. Numbers compare as doubles, so 0 equals -0 and a NaN
// differs even from itself; containers compare element by element through this same operator.
bool operator==(const json_value& a, const json_value& b)
{
    if (a.type_ != b.type_)
        return false;
    switch (a.type_) {
    case json_value::null_type:
        return true;
    case json_value::bool_type:
        return a.u_.b == b.u_.b;
    case json_value::number_type:
        return a.u_.n == b.u_.n;
    case json_value::string_type:
        return *a.u_.s == *b.u_.s;
    case json_value::array_type:
        return *a.u_.a == *b.u_.a;
    case json_value::object_type:
        return *a.u_.o == *b.u_.o;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// The "%f" form: fixed notation, six decimals, a full stop whatever the locale (the
// interface toolkit sets the user's locale, so the C library's printf is not used).
void append_number(double n, std::string& out)
{
    char buffer[256];
    if (!std::isfinite(n)) {
        // JSON has no form for these; the protocol's numbers never reach them.
        out += "null";
        return;
    }
    // The bound is 2^53: below it an integral double converts to int64_t exactly, so 3.0 takes
    // this path and comes out as 3.000000.
    if (n == std::trunc(n) && std::fabs(n) < 9007199254740992.0) {
        // Integral values are by far the most frequent: exact and cheaper as an integer.
        auto whole = static_cast<int64_t>(n);
        char* p = buffer;
        // The integer zero has no sign, so it is written by hand to give -0.000000 as the fixed
        // form would.
        if (whole == 0 && std::signbit(n))
            *p++ = '-';
        auto [end, ec] = std::to_chars(p, buffer + sizeof buffer, whole);
        (void)ec;
        out.append(buffer, end);
        out.append(".000000", 7);
        return;
    }
    // Six decimals round the value: 0.1234567 is written as 0.123457, so a number read back may
    // differ from the one written.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, n, std::chars_format::fixed, 6);
    // The fallback writes the shortest text that reads back to the same double, such as 1e+300.
    if (ec != std::errc()) {
        // Magnitudes of about 1e249 and more do not fit the buffer in fixed notation.
        auto [end2, ec2] = std::to_chars(buffer, buffer + sizeof buffer, n);
        (void)ec2;
        out.append(buffer, end2);
        return;
    }
    out.append(buffer, end);
}

// The slash and 0x7F are escaped too, although JSON allows them bare. Bytes from 0x80 up pass, so
// UTF-8 text goes out unchanged; the parameter is unsigned because as negative chars those bytes
// would test below 0x20.
inline bool needs_escape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\' || c == '/' || c == 0x7F;
}

void serialize_value(const json_value& v, std::string& out);

void serialize_string(const std::string& s, std::string& out)
{
    out.push_back('"');
    escape_json_string(s, out);
    out.push_back('"');
}

// Appends the value without spaces or line breaks, calling itself for the items of a container. An
// array of the number 1 and the string a becomes [1.000000,"a"]. Members follow the iteration
// order of json_object.
void serialize_value(const json_value& v, std::string& out)
{
    switch (v.type()) {
    case json_value::null_type:
        out.append("null", 4);
        break;
    case json_value::bool_type:
        if (v.as_bool())
            out.append("true", 4);
        else
            out.append("false", 5);
        break;
    case json_value::number_type:
        append_number(v.as_number(), out);
        break;
    case json_value::string_type:
        serialize_string(v.as_string(), out);
        break;
    case json_value::array_type: {
        out.push_back('[');
        bool first = true;
        for (const json_value& item : v.as_array()) {
            if (!first)
                out.push_back(',');
            first = false;
            serialize_value(item, out);
        }
        out.push_back(']');
        break;
    }
    case json_value::object_type: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.as_object()) {
            if (!first)
                out.push_back(',');
            first = false;
            serialize_string(key, out);
            out.push_back(':');
            serialize_value(item, out);
        }
        out.push_back('}');
        break;
    }
    }
}

} // namespace

// Appends the escaped text without surrounding quotes, which serialize_string() adds. Stretches
// that need no escape are copied in one append, so ordinary text costs one call per stretch and
// not per byte.
void escape_json_string(const std::string& text, std::string& out)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && !needs_escape(static_cast<unsigned char>(*p)))
            ++p;
        out.append(run, p);
        if (p == end)
            break;
        unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"':
            out.append("\\\"", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        case '/':
            out.append("\\/", 2);
            break;
        case 0x08:
            out.append("\\b", 2);
            break;
        case 0x09:
            out.append("\\t", 2);
            break;
        case 0x0A:
            out.append("\\n", 2);
            break;
        case 0x0C:
            out.append("\\f", 2);
            break;
        case 0x0D:
            out.append("\\r", 2);
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, 6);
            break;
        }
        }
    }
}

void json_value::serialize(std::string& out) const
{
    serialize_value(*this, out);
}

// A form for display, not JSON: a string comes back bare, without quotes or escapes, and a
// container only as the name of its kind. serialize() gives the real text.
std::string json_value::to_text() const
{
    switch (type_) {
    case null_type:
        return "null";
    case bool_type:
        return u_.b ? "true" : "false";
    case number_type: {
        std::string out;
        append_number(u_.n, out);
        return out;
    }
    case string_type:
        return *u_.s;
    case array_type:
        return "array";
    case object_type:
        return "object";
    }
    return std::string();
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// A cursor with one character of push-back and a line count. The line grows when the
// character after a line feed is read, so an error reports the line of its character.
class json_reader
{
public:
    json_reader(const char* first, const char* last) : pos_(first), end_(last) {}

    // Returns the byte as 0 to 255, or -1 at the end, so a 0xFF byte cannot be mistaken for the
    // end.
    int next_char()
    {
        if (pushed_back_) {
            pushed_back_ = false;
            return last_;
        }
        if (pos_ == end_) {
            last_ = -1;
            return -1;
        }
        if (last_ == '\n')
            ++line_;
        last_ = static_cast<unsigned char>(*pos_++);
        return last_;
    }

    // The end is not pushed back: pos_ did not move for it, and position() would step back over a
    // character already consumed. Only one character can be held, so a second call without a read
    // between changes nothing.
    void unget()
    {
        if (last_ != -1)
            pushed_back_ = true;
    }

    void skip_whitespace()
    {
        for (;;) {
            int c = next_char();
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                unget();
                return;
            }
        }
    }

    // On a mismatch the character stays unread while the whitespace before it is consumed. Callers
    // can therefore try alternatives in turn, such as a comma and then a closing bracket.
    bool expect(int wanted)
    {
        skip_whitespace();
        if (next_char() == wanted)
            return true;
        unget();
        return false;
    }

    // The caller has already read the first letter. On a mismatch only the differing character
    // goes back, so for falte the error text begins at te.
    bool match_literal(const char* literal)
    {
        for (; *literal; ++literal) {
            if (next_char() != static_cast<unsigned char>(*literal)) {
                unget();
                return false;
            }
        }
        return true;
    }

    // Appends the run of plain string bytes (no quote, backslash or control character)
    // that starts at the cursor. Such bytes never change the line count.
    void take_plain_run(std::string& out)
    {
        // A pushed-back character comes before pos_ and must be delivered first by next_char();
        // reading on from pos_ would lose its place in the order.
        if (pushed_back_)
            return;
        const char* run = pos_;
        while (pos_ < end_) {
            unsigned char c = static_cast<unsigned char>(*pos_);
            if (c < 0x20 || c == '"' || c == '\\')
                break;
            ++pos_;
        }
        if (pos_ != run) {
            // A line feed is counted when its successor is read. This run bypasses next_char() and
            // overwrites last_, so the pending count has to be settled here.
            if (last_ == '\n')
                ++line_;
            out.append(run, pos_);
            last_ = static_cast<unsigned char>(pos_[-1]);
        }
    }

    // Collects the characters of a number; the first other character is left unread.
    const char* take_number_run(const char*& start)
    {
        if (pushed_back_) {
            // Numbers begin with a pushed-back character, which is the one before pos_.
            pushed_back_ = false;
            start = pos_ - 1;
        } else {
            start = pos_;
        }
        // Gathers these characters without checking their order: 1-2 is collected as one run, and
        // parse_number() refuses it.
        while (pos_ < end_) {
            char c = *pos_;
            if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')
                ++pos_;
            else
                break;
        }
        // Number characters never change the line count: the one before them was read
        // through next_char, and none of them is a line feed.
        if (pos_ != start)
            last_ = static_cast<unsigned char>(pos_[-1]);
        return pos_;
    }

    // Where reading stopped: a pushed-back character counts as unread.
    const char* position() const { return pushed_back_ ? pos_ - 1 : pos_; }

    // The rest of the current line from the error position, without control characters.
    std::string rest_of_line() const
    {
        std::string rest;
        for (const char* p = position(); p < end_ && *p != '\n'; ++p) {
            // Without the cast, UTF-8 bytes would be negative where char is signed and would drop
            // out of the message.
            if (static_cast<unsigned char>(*p) >= 32)
                rest.push_back(*p);
        }
        return rest;
    }

    int line() const { return line_; }

private:
    const char* pos_;
    const char* end_;
    // The character last delivered, or -1 before the first read and at the end. It serves both
    // push-back and the delayed line count.
    int last_ = -1;
    bool pushed_back_ = false;
    int line_ = 1;
};

// A recursive descent parser. parse_value() reads the first character and picks the method;
// strings, arrays and objects are entered with their opening character consumed, numbers with it
// pushed back.
class json_parser
{
public:
    json_parser(const char* first, const char* last) : in_(first, last) {}

    bool parse_value(json_value& value, int depth);
    json_reader& reader() { return in_; }

private:
    bool parse_number(json_value& value);
    bool parse_string(std::string& out);
    bool parse_unicode_escape(std::string& out);
    bool read_hex4(unsigned& unit);
    bool parse_array(json_value& value, int depth);
    bool parse_object(json_value& value, int depth);

    json_reader in_;
};

bool json_parser::parse_value(json_value& value, int depth)
{
    in_.skip_whitespace();
    int c = in_.next_char();
    switch (c) {
    case '"':
        // make_string() may return old text and parse_string() appends, so the string is emptied
        // first and then filled in place.
        return parse_string(value.make_string() = std::string());
    case '[':
    case '{':
        // depth counts the containers around this value, from 0 at the top, so json_max_depth
        // nested containers are accepted and the next is refused. This bounds the recursion, and
        // so the stack a deeply nested text can use. The bracket is pushed back for the error text
        // to begin at it.
        if (depth >= json_max_depth) {
            in_.unget();
            return false;
        }
        return c == '[' ? parse_array(value, depth + 1) : parse_object(value, depth + 1);
    case 'f':
        if (!in_.match_literal("alse"))
            return false;
        value = json_value(false);
        return true;
    case 'n':
        if (!in_.match_literal("ull"))
            return false;
        value = json_value();
        return true;
    case 't':
        if (!in_.match_literal("rue"))
            return false;
        value = json_value(true);
        return true;
    default:
        // Only a digit or a minus may begin a number; a leading plus or full stop is refused here,
        // although take_number_run() would collect it.
        if ((c >= '0' && c <= '9') || c == '-') {
            in_.unget();
            return parse_number(value);
        }
        in_.unget();
        return false;
    }
}

bool json_parser::parse_number(json_value& value)
{
    // The C library's strtod of the collected text, without its locale: from_chars gives
    // the same value; strtod_l in the "C" locale settles the out-of-range cases.
    const char* start = nullptr;
    const char* end = in_.take_number_run(start);
    double n = 0.0;
    auto [stop, ec] = std::from_chars(start, end, n);
    // from_chars leaves n unchanged when the result does not fit a double. strtod_l supplies C's
    // answer instead: infinity for 1e999, zero for 1e-999.
    if (ec == std::errc::result_out_of_range) {
        // Made once, on first need, and kept for the life of the process.
        static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        // strtod_l needs a terminated string, which the run inside the input is not; the line
        // after the call carries the stopping point in the copy back to the input.
        std::string text(start, end);
        char* text_end = nullptr;
        n = strtod_l(text.c_str(), &text_end, c_locale);
        stop = start + (text_end - text.c_str());
    } else if (ec != std::errc()) {
        stop = start;
    }
    value.make_number() = n;
    // The whole run must have been used. For 1-2 the conversion stops after the 1, so the parse
    // fails, though the value already holds 1.
    return stop == end;
}

// Appends the decoded text up to the closing quote, which it consumes; the opening quote must have
// been read. Plain stretches are copied in bulk, and the loop handles what ends them.
bool json_parser::parse_string(std::string& out)
{
    for (;;) {
        in_.take_plain_run(out);
        int c = in_.next_char();
        // Catches raw control characters and also the end of the input, which is -1, so an
        // unterminated string fails here.
        if (c < 32) {
            in_.unget();
            return false;
        }
        if (c == '"')
            return true;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        c = in_.next_char();
        switch (c) {
        case '"':
        case '/':
        case '\\':
            out.push_back(static_cast<char>(c));
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u':
            if (!parse_unicode_escape(out))
                return false;
            break;
        default:
            return false;
        }
    }
}

// Reads exactly four hex digits of either case, shifting four bits for each: 00e9 passes through
// 0, 0, 0xE and ends as 0xE9. Another character is pushed back and fails the escape.
bool json_parser::read_hex4(unsigned& unit)
{
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        int c = in_.next_char();
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else {
            in_.unget();
            return false;
        }
        unit = unit << 4 | digit;
    }
    return true;
}

bool json_parser::parse_unicode_escape(std::string& out)
{
    unsigned cp = 0;
    if (!read_hex4(cp))
        return false;
    // Code points above 0xFFFF arrive as two escapes, a high surrogate (D800 to DBFF) and then a
    // low one (DC00 to DFFF). A low one first, or a high one without its partner, is refused,
    // since neither stands for a character.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        if (cp > 0xDBFF)
            return false;
        if (!in_.match_literal("\\u"))
            return false;
        unsigned low = 0;
        if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
        // Each half carries ten bits. For D83D and DE00: 0x3D shifted by ten is 0xF400, the low
        // half adds 0x200, and with 0x10000 the sum is 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // Written as UTF-8 in one to four bytes by size. Code point 0 becomes a real zero byte inside
    // the string, so the result must not be treated as ending there.
    if (cp <= 0x7F) {
        out.push_back(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
        // The shift binds tighter than the bitwise or. For 0xE9 the lead byte is 0xC0 | 3 = 0xC3,
        // and the next is 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
}

bool json_parser::parse_array(json_value& value, int depth)
{
    json_array& array = value.make_array();
    // make_array() keeps the items of a value that was already an array.
    array.clear();
    // The empty array is settled before the loop, which demands a value after each comma; that is
    // why [1,] fails.
    if (in_.expect(']'))
        return true;
    do {
        // The item is added first and parsed in place, which saves a move. If it fails, the array
        // keeps that last, possibly incomplete item.
        array.emplace_back();
        if (!parse_value(array.back(), depth))
            return false;
    } while (in_.expect(','));
    return in_.expect(']');
}

// Reads members up to the closing brace with the same loop as parse_array(), so a comma before the
// brace is refused. A failure leaves the members read so far in the object.
bool json_parser::parse_object(json_value& value, int depth)
{
    json_object& object = value.make_object();
    object.clear();
    if (in_.expect('}'))
        return true;
    std::string key;
    do {
        key.clear();
        if (!in_.expect('"') || !parse_string(key) || !in_.expect(':'))
            return false;
        // One lookup both finds an existing key and inserts a null value for a new one, which is
        // then parsed in place.
        auto [it, inserted] = object.try_emplace(key);
        if (inserted) {
            // A member that fails to read is not stored.
            if (!parse_value(it->second, depth)) {
                object.erase(it);
                return false;
            }
        } else {
            // The last of several members with one key wins.
            json_value member;
            // Read into a separate value, so a repeated key whose new value fails to parse keeps
            // its earlier one.
            if (!parse_value(member, depth))
                return false;
            it->second = std::move(member);
        }
    } while (in_.expect(','));
    return in_.expect('}');
}

} // namespace

const char* parse_json(const char* first, const char* last, json_value& value, std::string* error)
{
    if (error)
        error->clear();
    json_parser parser(first, last);
    if (!parser.parse_value(value, 0) && error) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "syntax error at line %d near: ", parser.reader().line());
        *error = prefix;
        *error += parser.reader().rest_of_line();
    }
    return parser.reader().position();
}

// ---------------------------------------------------------------------------------------
// Typed accessors

bool json_number_to_int32(double number, int32_t& out)
{
    // Infinity and NaN have no integer form; `out` stays as it was.
    if (!std::isfinite(number))
        return false;
    // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2.
    double whole = std::trunc(number);
    if (whole >= -2147483648.0 && whole <= 2147483647.0) {
        out = static_cast<int32_t>(whole);
        return true;
    }
    // Exact for every finite double: the low 32 bits of the integer, two's complement.
    double low = std::fmod(whole, 4294967296.0);
    // fmod keeps the sign of its first operand, so a negative remainder is lifted into the
    // unsigned range: -2147483649 becomes 2147483647.
    if (low < 0)
        low += 4294967296.0;
    // Goes through uint32_t because converting a double beyond the int32_t range directly is
    // undefined. 4294967295 becomes -1 this way.
    out = static_cast<int32_t>(static_cast<uint32_t>(low));
    return true;
}

namespace {

// A missing key and a member of another type both give null, so the read_ functions do not tell
// them apart. The pointer leads into `o` and holds only while that member stays.
const json_value* member(const json_object& o, const std::string& key, json_value::type_t type)
{
    auto it = o.find(key);
    if (it == o.end() || it->second.type() != type)
        return nullptr;
    return &it->second;
}

} // namespace

// When it returns false `out` is untouched, so a caller can set a default beforehand. The other
// single-value readers below keep the same rule; the two list readers clear `out` first.
bool read_string(const json_object& o, const std::string& key, std::string& out)
{
    const json_value* v = member(o, key, json_value::string_type);
    if (!v)
        return false;
    out = v->as_string();
    return true;
}

// A fraction is cut off and a number beyond 32 bits wraps, as json_number_to_int32() does it;
// neither counts as a failure.
bool read_int(const json_object& o, const std::string& key, int32_t& out)
{
    const json_value* v = member(o, key, json_value::number_type);
    return v && json_number_to_int32(v->as_number(), out);
}

bool read_double(const json_object& o, const std::string& key, double& out)
{
    const json_value* v = member(o, key, json_value::number_type);
    if (!v)
        return false;
    out = v->as_number();
    return true;
}

bool read_bool(const json_object& o, const std::string& key, bool& out)
{
    const json_value* v = member(o, key, json_value::bool_type);
    if (!v)
        return false;
    out = v->as_bool();
    return true;
}

// Copies the whole subtree, so `out` is independent of `o` afterwards, at a cost that grows with
// its size.
bool read_object(const json_object& o, const std::string& key, json_object& out)
{
    const json_value* v = member(o, key, json_value::object_type);
    if (!v)
        return false;
    out = v->as_object();
    return true;
}

bool read_array(const json_object& o, const std::string& key, json_array& out)
{
    const json_value* v = member(o, key, json_value::array_type);
    if (!v)
        return false;
    out = v->as_array();
    return true;
}

// Items that are not strings become empty strings instead of being skipped, so positions and
// length match the array. An empty array returns true, a missing one false.
bool read_string_list(const json_object& o, const std::string& key, std::vector<std::string>& out)
{
    out.clear();
    const json_value* v = member(o, key, json_value::array_type);
    if (!v)
        return false;
    out.reserve(v->as_array().size());
    for (const json_value& item : v->as_array())
        out.push_back(item.as_string());
    return true;
}

bool read_int_list(const json_object& o, const std::string& key, std::vector<int32_t>& out)
{
    out.clear();
    const json_value* v = member(o, key, json_value::array_type);
    if (!v)
        return false;
    out.reserve(v->as_array().size());
    for (const json_value& item : v->as_array()) {
        // Zero stands in for an item that is not a number or not finite, so the positions stay
        // aligned with the array.
        int32_t n = 0;
        if (item.is_number())
            json_number_to_int32(item.as_number(), n);
        out.push_back(n);
    }
    return true;
}

// Adds the key or replaces its value, whatever type it had; the other write_ functions do the
// same.
void write_string(json_object& o, const std::string& key, const std::string& value)
{
    o[key] = json_value(value);
}

void write_int(json_object& o, const std::string& key, int32_t value)
{
    // A double holds each int32_t exactly, so read_int() gives back the same number.
    o[key] = json_value(static_cast<double>(value));
}

void write_double(json_object& o, const std::string& key, double value)
{
    o[key] = json_value(value);
}

void write_bool(json_object& o, const std::string& key, bool value)
{
    o[key] = json_value(value);
}

void write_object(json_object& o, const std::string& key, const json_object& value)
{
    o[key] = json_value(value);
}

void write_array(json_object& o, const std::string& key, const json_array& value)
{
    o[key] = json_value(value);
}

void write_string_list(json_object& o, const std::string& key, const std::vector<std::string>& value)
{
    json_array items;
    items.reserve(value.size());
    for (const std::string& s : value)
        items.emplace_back(s);
    // The finished list is moved in, so the strings are copied only once, into `items`.
    o[key] = json_value(std::move(items));
}

void write_int_list(json_object& o, const std::string& key, const std::vector<int32_t>& value)
{
    json_array items;
    items.reserve(value.size());
    for (int32_t n : value)
        items.emplace_back(static_cast<double>(n));
    o[key] = json_value(std::move(items));
}

namespace {
// The innermost live budget of this thread, or null. Being thread-local, it needs no lock, and a
// budget has no effect on other threads.
thread_local json_record_budget* current_record_budget = nullptr;
}

// Budgets nest: the new one remembers the one it hides, and its destructor puts that back. They
// must therefore end in reverse order and on the thread that made them, as local variables do.
json_record_budget::json_record_budget(std::size_t bytes) : left_(bytes), outer_(current_record_budget)
{
    current_record_budget = this;
}

json_record_budget::~json_record_budget()
{
    current_record_budget = outer_;
}

// Charges only the innermost budget; an outer one does not pay for what is taken while it is
// hidden. With no budget in force the request is granted.
bool json_record_budget::take(std::size_t bytes)
{
    json_record_budget* budget = current_record_budget;
    if (!budget)
        return true;
    // Once refused, a budget refuses for good: with 100 bytes left, a request for 150 fails, and
    // so does a later one for 10.
    if (budget->exceeded_ || bytes > budget->left_) {
        budget->exceeded_ = true;
        return false;
    }
    budget->left_ -= bytes;
    return true;
}
