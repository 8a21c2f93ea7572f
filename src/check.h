// Checks that stay active in every build: set-up steps the player cannot run without end the
// process with the C library's assertion diagnostic naming the condition.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void vt_check_failed(const char* text, const char* file, unsigned line, const char* function) {
  fflush(stdout);
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line, function, text);
  abort();
}

// VT_CHECK(cond) names the condition as written; VT_CHECK_TEXT(cond, "text") names `text`.
#define VT_CHECK(cond) ((cond) ? void(0) : vt_check_failed(#cond, __FILE__, __LINE__, __func__))
#define VT_CHECK_TEXT(cond, text) ((cond) ? void(0) : vt_check_failed(text, __FILE__, __LINE__, __func__))
