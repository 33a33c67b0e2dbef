// Walking text that may not be well-formed UTF-8.
#pragma once

#include <glib.h>

#include <string_view>

namespace ktl::utf8 {

// Calls `run(first, last)` with each well-formed run of `text` (GLib's check:
// no overlong forms, no surrogates, nothing past U+10FFFF; a NUL ends a run
// too), possibly empty, and `stray(byte)` with each byte that ends one, in
// order.
template <class Run, class Stray>
void runs(std::string_view text, Run run, Stray stray) {
  const char* p = text.data();
  const char* const stop = p + text.size();
  while (p < stop) {
    const char* valid_end = p;
    g_utf8_validate_len(p, static_cast<gsize>(stop - p), &valid_end);
    run(p, valid_end);
    if (valid_end == stop) break;
    stray(static_cast<unsigned char>(*valid_end));
    p = valid_end + 1;
  }
}

}  // namespace ktl::utf8
