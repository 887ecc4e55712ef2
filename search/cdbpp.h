// Constant database files: a chunk written once, record by record, then only read.
//
// Layout (all integers 32-bit little-endian, offsets from the start of the chunk):
//   header  "CDB+", chunk size, version 1, byte-order word 0x62445371,
//           then 256 × (table offset, bucket count)
//   records key size, key, value size, value (in the order added)
//   tables  0..255, each bucket (hash, record offset); offset 0 is an empty bucket
// A record belongs to table (hash mod 256), home bucket ((hash >> 8) mod n).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core2::cdbpp {

inline constexpr std::uint32_t chunk_version = 1;
inline constexpr std::uint32_t byteorder_check = 0x62445371;
inline constexpr std::size_t num_tables = 256;
inline constexpr std::size_t header_size = 16 + num_tables * 8;

class builder_exception : public std::invalid_argument
{
public:
    explicit builder_exception(const std::string& message) : std::invalid_argument(message) {}
};

class cdbpp_exception : public std::invalid_argument
{
public:
    explicit cdbpp_exception(const std::string& message) : std::invalid_argument(message) {}
};

// MurmurHash2 with the seed 0x87654321 and, unlike the reference version, tail bytes taken as
// signed chars. Existing index files depend on both.
struct murmurhash2
{
    std::uint32_t operator()(const void* key, std::size_t size) const;
};

namespace detail {

inline std::uint32_t read_u32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

inline void write_u32(std::ostream& os, std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    os.write(bytes, 4);
}

} // namespace detail

// Writes one chunk to a borrowed binary stream. The header is written last, by finish();
// the destructor finishes a builder that was not finished yet (and may throw then, unless an
// exception is already on its way). A failed stream is the caller's to check afterwards.
//
// With a stop flag, finish() looks at it before each of its tables and gives up once it is
// set: the chunk is then left without its header, a file for the caller to remove. A builder
// whose writer was stopped before finishing is let go with abandon().
template <class hash_function> class builder_base
{
public:
    explicit builder_base(std::ostream& os, const std::atomic<bool>* stop = nullptr) : os_(os), stop_(stop)
    {
        begin_ = os_.tellp();
        os_.seekp(begin_ + static_cast<std::streamoff>(header_size));
    }

    builder_base(const builder_base&) = delete;
    builder_base& operator=(const builder_base&) = delete;

    virtual ~builder_base() noexcept(false)
    {
        if (!finished_ && std::uncaught_exceptions() == 0)
            finish();
    }

    void add(const void* key, std::size_t ksize, const void* value, std::size_t vsize)
    {
        const std::uint64_t record = 8ull + ksize + vsize;
        // Offsets are 32-bit: a chunk that outgrows them would point at the wrong records.
        if (ksize > UINT32_MAX || vsize > UINT32_MAX || cur_ + record > UINT32_MAX)
            throw builder_exception("The chunk is too large");
        detail::write_u32(os_, static_cast<std::uint32_t>(ksize));
        os_.write(static_cast<const char*>(key), static_cast<std::streamsize>(ksize));
        detail::write_u32(os_, static_cast<std::uint32_t>(vsize));
        os_.write(static_cast<const char*>(value), static_cast<std::streamsize>(vsize));
        const std::uint32_t hv = hash_function()(key, ksize);
        tables_[hv % num_tables].emplace_back(hv, static_cast<std::uint32_t>(cur_));
        cur_ += record;
    }

    // False when the stop flag cut it short (the chunk has no header then).
    bool finish()
    {
        finished_ = true;
        if (os_.tellp() != begin_ + static_cast<std::streamoff>(cur_))
            throw builder_exception("Inconsistent stream offset");

        std::uint64_t tables_bytes = 0;
        for (const auto& pairs : tables_)
            tables_bytes += pairs.size() * 16ull;
        if (cur_ + tables_bytes > UINT32_MAX)
            throw builder_exception("The chunk is too large");

        std::vector<std::pair<std::uint32_t, std::uint32_t>> buckets;
        for (const auto& pairs : tables_) {
            if (stopped())
                return false;
            if (pairs.empty())
                continue;
            const std::size_t n = pairs.size() * 2;
            buckets.assign(n, {0, 0});
            for (const auto& [hv, offset] : pairs) {
                std::size_t k = (hv >> 8) % n;
                while (buckets[k].second != 0)
                    k = (k + 1) % n;
                buckets[k] = {hv, offset};
            }
            for (const auto& [hv, offset] : buckets) {
                detail::write_u32(os_, hv);
                detail::write_u32(os_, offset);
            }
        }

        const std::streampos end = os_.tellp();
        os_.seekp(begin_);
        os_.write("CDB+", 4);
        detail::write_u32(os_, static_cast<std::uint32_t>(end - begin_));
        detail::write_u32(os_, chunk_version);
        detail::write_u32(os_, byteorder_check);
        std::uint64_t offset = cur_;
        for (const auto& pairs : tables_) {
            detail::write_u32(os_, pairs.empty() ? 0 : static_cast<std::uint32_t>(offset));
            detail::write_u32(os_, static_cast<std::uint32_t>(pairs.size() * 2));
            offset += pairs.size() * 16ull;
        }
        os_.seekp(end);
        return true;
    }

    // Nothing more is written, not even by the destructor: the chunk stays incomplete.
    void abandon() { finished_ = true; }

    bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

private:
    std::ostream& os_;
    const std::atomic<bool>* stop_;
    std::streampos begin_;
    std::uint64_t cur_ = header_size;
    std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, num_tables> tables_;
    bool finished_ = false;
};

// Reads a chunk from a memory image it normally borrows. Every reference in the image is
// checked before it is followed, and a probe walk ends after one pass over its table, so a
// damaged file raises cdbpp_exception instead of reading outside the image or looping.
template <class hash_function> class cdbpp_base
{
public:
    cdbpp_base() = default;

    // Copies borrow the image: only the original may own (and free) it.
    cdbpp_base(const cdbpp_base& other)
        : buffer_(other.buffer_), size_(other.size_), own_(false), tables_(other.tables_),
          nrecs_(other.nrecs_)
    {
    }
    cdbpp_base& operator=(const cdbpp_base& other)
    {
        if (this != &other) {
            detach();
            buffer_ = other.buffer_;
            size_ = other.size_;
            own_ = false;
            tables_ = other.tables_;
            nrecs_ = other.nrecs_;
        }
        return *this;
    }

    virtual ~cdbpp_base() { detach(); }

    // Checks the header and every table reference, then adopts the image. An owned image must
    // have been allocated with new char[]. Returns the chunk size.
    std::size_t attach(const void* image, std::size_t size, bool own = false)
    {
        const char* p = static_cast<const char*>(image);
        if (p == nullptr || size < header_size)
            throw cdbpp_exception("The memory image is smaller than a chunk header.");
        if (std::memcmp(p, "CDB+", 4) != 0)
            throw cdbpp_exception("Incorrect chunk header");
        if (detail::read_u32(p + 12) != byteorder_check)
            throw cdbpp_exception("Inconsistent byte order");
        if (detail::read_u32(p + 8) != chunk_version)
            throw cdbpp_exception("Incompatible CDB++ versions");
        const std::uint32_t chunk_size = detail::read_u32(p + 4);
        if (size < chunk_size)
            throw cdbpp_exception("The memory image is smaller than a chunk size.");
        if (chunk_size < header_size)
            throw cdbpp_exception("The chunk is smaller than its header.");

        std::array<table, num_tables> tables{};
        std::size_t buckets = 0;
        for (std::size_t i = 0; i < num_tables; ++i) {
            const std::uint32_t offset = detail::read_u32(p + 16 + i * 8);
            const std::uint32_t num = detail::read_u32(p + 20 + i * 8);
            if (offset == 0 && num == 0)
                continue;
            if (offset < header_size || num == 0 ||
                static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(num) * 8 > chunk_size)
                throw cdbpp_exception("A hash table lies outside the chunk.");
            tables[i] = table{p + offset, num};
            buckets += num;
        }

        detach();
        buffer_ = p;
        size_ = chunk_size;
        own_ = own;
        tables_ = tables;
        nrecs_ = buckets / 2;
        return chunk_size;
    }

    // The value stored under the key (pointer into the image) and its size; null and 0 when
    // the key is absent.
    const void* find(const void* key, std::size_t ksize, std::size_t* vsize) const
    {
        if (vsize != nullptr)
            *vsize = 0;
        if (buffer_ == nullptr)
            return nullptr;
        const std::uint32_t hv = hash_function()(key, ksize);
        const table& t = tables_[hv % num_tables];
        if (t.buckets == nullptr || t.num == 0)
            return nullptr;
        std::size_t k = (hv >> 8) % t.num;
        for (std::size_t probe = 0; probe < t.num; ++probe) {
            const char* bucket = t.buckets + k * 8;
            const std::uint32_t offset = detail::read_u32(bucket + 4);
            if (offset == 0)
                return nullptr;
            if (detail::read_u32(bucket) == hv) {
                const char* value = nullptr;
                std::uint32_t value_size = 0;
                if (read_record(offset, key, ksize, value, value_size)) {
                    if (vsize != nullptr)
                        *vsize = value_size;
                    return value;
                }
            }
            if (++k == t.num)
                k = 0;
        }
        throw cdbpp_exception("A hash table has no empty bucket.");
    }

    bool is_open() const { return buffer_ != nullptr; }
    std::size_t size() const { return size_; }
    std::size_t num_records() const { return nrecs_; }

    void detach()
    {
        if (own_ && buffer_ != nullptr)
            delete[] buffer_;
        buffer_ = nullptr;
        size_ = 0;
        own_ = false;
        tables_ = {};
        nrecs_ = 0;
    }

private:
    struct table
    {
        const char* buckets = nullptr;
        std::uint32_t num = 0;
    };

    // Whether the record at `offset` holds the key; on a match sets the value. A record
    // reaching past the chunk is damage, not a mismatch.
    bool read_record(std::uint32_t offset, const void* key, std::size_t ksize, const char*& value,
                     std::uint32_t& value_size) const
    {
        std::uint64_t pos = offset;
        if (pos < header_size || pos + 4 > size_)
            throw cdbpp_exception("A record lies outside the chunk.");
        const std::uint32_t record_ksize = detail::read_u32(buffer_ + pos);
        pos += 4;
        if (pos + record_ksize + 4 > size_)
            throw cdbpp_exception("A record lies outside the chunk.");
        if (record_ksize != ksize || (ksize != 0 && std::memcmp(buffer_ + pos, key, ksize) != 0))
            return false;
        pos += record_ksize;
        value_size = detail::read_u32(buffer_ + pos);
        pos += 4;
        if (pos + value_size > size_)
            throw cdbpp_exception("A record lies outside the chunk.");
        value = buffer_ + pos;
        return true;
    }

    const char* buffer_ = nullptr;
    std::size_t size_ = 0;
    bool own_ = false;
    std::array<table, num_tables> tables_{};
    std::size_t nrecs_ = 0;
};

using builder = builder_base<murmurhash2>;
using cdbpp = cdbpp_base<murmurhash2>;

} // namespace core2::cdbpp
