// The kind of a file, judged from its extension by the rules document.
#pragma once

#include <cstdint>

namespace ktl::prepare::types {

// The numbers are the order of the variants; the page sees the kinds as the
// texts "video", "image", "audio" and "other".
enum class FileKind : std::uint8_t { video = 0, image = 1, audio = 2, other = 3 };

}  // namespace ktl::prepare::types
