// Whether this build runs under AddressSanitizer or ThreadSanitizer. The
// program is then several times slower, so checks of how soon a sound is
// heard on a busy machine print their figures there and check in the
// optimised build.
#pragma once

namespace velk::process_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace velk::process_test
