// The show monitor's request head parser: one hostile byte stream as a connection receives it,
// whole and cut at a point the input chooses, with small limits so every bound is reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/http.h"

namespace {

using vt::monitor::http::Head;

void check(const Head& h, std::string_view data, const vt::monitor::http::Limits& l) {
  if (h.state == Head::State::done) {
    if (h.size == 0 || h.size > data.size() || h.size > l.head_bytes) __builtin_trap();
    if (h.request.headers.size() > l.header_count) __builtin_trap();
    if (h.request.path.empty() || h.request.path[0] != '/') __builtin_trap();
    (void)h.request.keep_alive();
    (void)h.request.param("after");
  } else if (h.state == Head::State::error) {
    if (h.status != 400 && h.status != 414 && h.status != 431) __builtin_trap();
  } else if (data.size() > l.head_bytes) {
    __builtin_trap();  // more than a head's worth never waits for more
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vt::monitor::http::Limits limits{.request_line = 128, .header_count = 8, .head_bytes = 512};
  if (size < 1) return 0;
  const size_t cut = data[0] % size;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const Head whole = vt::monitor::http::parse_head(all, limits);
  check(whole, all, limits);
  // A head complete in a prefix is the same head once more bytes arrive (pipelining).
  const std::string_view prefix = all.substr(0, cut);
  const Head part = vt::monitor::http::parse_head(prefix, limits);
  check(part, prefix, limits);
  if (part.state == Head::State::done && (whole.state != Head::State::done || whole.size != part.size))
    __builtin_trap();
  return 0;
}
