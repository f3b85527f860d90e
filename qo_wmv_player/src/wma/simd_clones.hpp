// WMV_AVX2_CLONES: function multiversioning for the float kernels, an AVX2 clone beside
// the default one, picked by an ifunc resolver when the program loads.
//
// Under ThreadSanitizer the resolver (instrumented like the rest) runs while the dynamic
// loader relocates the program, before the sanitizer's runtime is set up, and the
// program crashes before main: that build keeps the default version only.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define WMV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WMV_THREAD_SANITIZER 1
#endif
#endif

#if defined(WMV_THREAD_SANITIZER)
#define WMV_AVX2_CLONES
#else
#define WMV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
