// An allocator for the reader's big working arrays (a search over a large library scores and
// sorts a million items): blocks of several megabytes are mapped on their own, aligned to the
// 2 MiB of a large page and marked for transparent huge pages, so that filling them takes a
// few page faults instead of one for every 4 KiB. Smaller blocks come from the heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace core2::simstring {

template <class T> class large_page_allocator
{
public:
    using value_type = T;

    static constexpr std::size_t page = std::size_t{2} << 20;
    static constexpr std::size_t mapped_from = std::size_t{4} << 20;

    large_page_allocator() = default;
    template <class U> large_page_allocator(const large_page_allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > (SIZE_MAX - 2 * page) / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < mapped_from)
            return std::allocator<T>().allocate(n);
        const std::size_t length = rounded(bytes);
        // Mapped a page longer, then cut to the aligned part.
        void* mapped = mmap(nullptr, length + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + page - 1) & ~static_cast<std::uintptr_t>(page - 1);
        if (aligned > start)
            munmap(mapped, aligned - start);
        if (const std::size_t tail = start + page - aligned; tail > 0)
            munmap(reinterpret_cast<void*>(aligned + length), tail);
        // Only a hint: without huge pages the block works as any other.
        madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < mapped_from)
            std::allocator<T>().deallocate(p, n);
        else
            munmap(p, rounded(bytes));
    }

    template <class U> bool operator==(const large_page_allocator<U>&) const noexcept { return true; }

private:
    static std::size_t rounded(std::size_t bytes) { return (bytes + page - 1) & ~(page - 1); }
};

template <class T> using large_vector = std::vector<T, large_page_allocator<T>>;

} // namespace core2::simstring
