/// @file
/// Linkage of the public interface: what the shared library exports, C
/// linkage for C++ callers, and inline helpers that C and C++ both accept.
#pragma once

/// Marks a public function or variable.  The library is compiled with hidden
/// visibility, so only declarations carrying this mark leave liblorq.so.
#if defined(__GNUC__)
#define LORQ_API __attribute__((visibility("default")))
#else
#define LORQ_API
#endif

/// Marks a printf-like function whose format is argument `fmt` and whose
/// values start at argument `first`, for the compiler's format checks.
#if defined(__GNUC__)
#define LORQ_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define LORQ_PRINTF(fmt, first)
#endif

// The public headers are plain C: C++ callers see every declaration with C
// linkage, and an inline helper is an ordinary inline function in C++ and a
// static inline one in C (which has no C++-style inline linkage).

/// @def LORQ_BEGIN_DECLS
/// Opens the declarations of a header: `extern "C" {` in C++, nothing in C.
/// @def LORQ_END_DECLS
/// Closes the declarations opened by #LORQ_BEGIN_DECLS.
/// @def LORQ_INLINE
/// Declares an inline helper: `inline` in C++, `static inline` in C.
#ifdef __cplusplus
#define LORQ_BEGIN_DECLS extern "C" {
#define LORQ_END_DECLS }
#define LORQ_INLINE inline
#else
#define LORQ_BEGIN_DECLS
#define LORQ_END_DECLS
#define LORQ_INLINE static inline
#endif
