#pragma once

// Builds a function once per listed instruction set, the loader picking the build that suits the
// processor. The picking function runs while the program is being loaded, before a
// ThreadSanitizer runtime is ready, and the sanitizer instruments it, so a ThreadSanitizer build
// would crash at start: there only the plain build is made.
#if defined(__SANITIZE_THREAD__)
#define SIMD_CLONES(...)
#else
#define SIMD_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
