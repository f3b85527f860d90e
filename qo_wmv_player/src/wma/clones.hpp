// WMA_CLONES: a hot function built twice, for AVX2 and for the baseline; the
// loader picks one per machine. ThreadSanitizer builds get the baseline only:
// the loader runs the picker before the sanitizer's runtime is set up, and an
// instrumented picker crashes the program at start.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define WMA_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WMA_CLONES
#endif
#endif
#ifndef WMA_CLONES
#define WMA_CLONES __attribute__((target_clones("avx2", "default")))
#endif
