// JSON values and text as exchanged with the service: an owning tagged value, a compact
// writer, a reader for untrusted text and the typed field accessors of the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class json_value;
using json_array = std::vector<json_value>;
using json_object = std::map<std::string, json_value>;

class json_value
{
public:
    // The tag values are part of the protocol code's vocabulary; keep their numbers.
    enum type_t {
        null_type = 0,
        bool_type = 1,
        number_type = 2,
        string_type = 3,
        array_type = 4,
        object_type = 5
    };

    json_value() noexcept {}
    explicit json_value(type_t type) { set_type(type); }
    json_value(bool b) noexcept : type_(bool_type) { u_.b = b; }
    json_value(double n) noexcept : type_(number_type) { u_.n = n; }
    json_value(int n) noexcept : type_(number_type) { u_.n = n; }
    json_value(const char* s);
    json_value(std::string s);
    json_value(json_array a);
    json_value(json_object o);

    json_value(const json_value& other);
    json_value(json_value&& other) noexcept : type_(other.type_), u_(other.u_) { other.type_ = null_type; }
    json_value& operator=(const json_value& other);
    json_value& operator=(json_value&& other) noexcept;
    ~json_value() { release(); }

    type_t type() const noexcept { return type_; }
    bool is_null() const noexcept { return type_ == null_type; }
    bool is_bool() const noexcept { return type_ == bool_type; }
    bool is_number() const noexcept { return type_ == number_type; }
    bool is_string() const noexcept { return type_ == string_type; }
    bool is_array() const noexcept { return type_ == array_type; }
    bool is_object() const noexcept { return type_ == object_type; }

    // Releases the payload and gives the value the fresh payload of the kind: false, 0.0,
    // or an empty string, array or object.
    void set_type(type_t type);

    // Reading access: a value of another kind reads as false, 0.0 or an empty container.
    bool as_bool() const noexcept { return type_ == bool_type && u_.b; }
    double as_number() const noexcept { return type_ == number_type ? u_.n : 0.0; }
    const std::string& as_string() const noexcept;
    const json_array& as_array() const noexcept;
    const json_object& as_object() const noexcept;

    // Writing access: turns the value into the kind first when it is of another kind.
    bool& make_bool();
    double& make_number();
    std::string& make_string();
    json_array& make_array();
    json_object& make_object();

    // Appends the compact text of the value.
    void serialize(std::string& out) const;
    // "null", "true"/"false", the number as "%f", a string's raw contents, "array", "object".
    std::string to_text() const;

    friend bool operator==(const json_value& a, const json_value& b);

private:
    void release() noexcept;
    void copy_from(const json_value& other);

    type_t type_ = null_type;
    union payload {
        bool b;
        double n;
        std::string* s;
        json_array* a;
        json_object* o;
    } u_{};
};

// Reads one JSON value from [first, last) into `value` and returns where reading stopped.
// Text after a complete value is not examined. On failure `*error` (when given) receives
// "syntax error at line N near: " and the rest of that line; on success it is cleared.
// After a failure `value` keeps what was built before the error. Nesting deeper than
// json_max_depth arrays and objects is refused like any other syntax error.
const char* parse_json(const char* first, const char* last, json_value& value, std::string* error = nullptr);

inline constexpr int json_max_depth = 512;

// Appends `text` escaped for the inside of a JSON string (no quotes).
void escape_json_string(const std::string& text, std::string& out);

// Typed field accessors of the messages. Reads never create a key and leave the
// destination unchanged when the key is absent or holds another kind; they return whether
// they read. Writes create or replace the key.
bool read_string(const json_object& o, const std::string& key, std::string& out);
bool read_int(const json_object& o, const std::string& key, int32_t& out);
bool read_double(const json_object& o, const std::string& key, double& out);
bool read_bool(const json_object& o, const std::string& key, bool& out);
bool read_object(const json_object& o, const std::string& key, json_object& out);
bool read_array(const json_object& o, const std::string& key, json_array& out);
// The lists are cleared first, also when the key is absent. An element of another kind
// gives an empty string or 0, so that positions stay aligned.
bool read_string_list(const json_object& o, const std::string& key, std::vector<std::string>& out);
bool read_int_list(const json_object& o, const std::string& key, std::vector<int32_t>& out);

void write_string(json_object& o, const std::string& key, const std::string& value);
void write_int(json_object& o, const std::string& key, int32_t value);
void write_double(json_object& o, const std::string& key, double value);
void write_bool(json_object& o, const std::string& key, bool value);
void write_object(json_object& o, const std::string& key, const json_object& value);
void write_array(json_object& o, const std::string& key, const json_array& value);
void write_string_list(json_object& o, const std::string& key, const std::vector<std::string>& value);
void write_int_list(json_object& o, const std::string& key, const std::vector<int32_t>& value);

// The int of a protocol number: truncated toward zero; outside the 32-bit range the low
// 32 bits of the truncated integer. False for a number that is not finite.
bool json_number_to_int32(double number, int32_t& out);

// What the record lists read from one reply may hold, counted as the records' own size
// (their strings are copies of the reply's, each at most once). A reply beyond it is refused.
inline constexpr std::size_t json_record_bytes_limit = 16u << 20;

// The record budget of the reply being read on this thread: made around the reading of one
// reply; the record lists read meanwhile draw from it.
class json_record_budget
{
public:
    explicit json_record_budget(std::size_t bytes = json_record_bytes_limit);
    ~json_record_budget();
    json_record_budget(const json_record_budget&) = delete;
    json_record_budget& operator=(const json_record_budget&) = delete;

    // Takes `bytes` from the budget of this thread, if one is set; false (and the budget
    // marked exceeded) when they do not fit.
    static bool take(std::size_t bytes);
    bool exceeded() const { return exceeded_; }

private:
    std::size_t left_;
    bool exceeded_ = false;
    json_record_budget* outer_;
};

// Lists of records. Every element is read into a fresh record, so a key missing from an
// element leaves the record's default. A list the reply's budget cannot hold is read empty
// and marks the budget exceeded.
template <class Record, class ReadEntry>
void read_record_list(const json_object& o, const std::string& key, std::vector<Record>& out,
                      ReadEntry read_entry)
{
    out.clear();
    const auto found = o.find(key);
    if (found == o.end() || !found->second.is_array())
        return;
    const json_array& items = found->second.as_array();
    const std::size_t most = json_record_bytes_limit / sizeof(Record);
    if (!json_record_budget::take(items.size() > most ? json_record_bytes_limit + 1 : items.size() * sizeof(Record)))
        return;
    out.reserve(items.size());
    for (const json_value& item : items) {
        Record record{};
        read_entry(item.as_object(), record);
        out.push_back(std::move(record));
    }
}

// Writes one fresh object per record; the array is stored also when the list is empty.
template <class Record, class WriteEntry>
void write_record_list(json_object& o, const std::string& key, const std::vector<Record>& records,
                       WriteEntry write_entry)
{
    json_array items;
    items.reserve(records.size());
    for (const Record& record : records) {
        json_object entry;
        write_entry(entry, record);
        items.emplace_back(std::move(entry));
    }
    o[key] = json_value(std::move(items));
}
