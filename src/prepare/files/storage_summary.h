// Storage figures of the desk, computed before the notices are touched.
//
// The desk fills this from "files.json", the free space of the user folder's
// volume and the settings; the clean-up reminder and "notices_dismiss" read it.
#pragma once

#include <cstdint>

namespace ktl::prepare::commands {

enum class AutoClean : std::uint8_t {
  off = 0,
  on = 1,
  no_desk = 2,  // no desk registered: the byte figures carry nothing
};

struct StorageSummary {
  // Existing regular files that "files.json" records in the clean-up groups
  // "prepared" and "originals" (the user folder).
  std::uint64_t user_bytes = 0;
  // The same for the group "working" (the data folder's working area).
  std::uint64_t working_bytes = 0;
  // Existing prepared outputs already marked uploaded.
  std::uint64_t uploaded_bytes = 0;
  // Free space of the volume holding the user folder (or its nearest existing
  // ancestor); 0 when it cannot be read.
  std::uint64_t free_bytes = 0;
  // "workingLimitGb" x 1,000,000,000.
  std::uint64_t limit_bytes = 0;
  AutoClean auto_clean = AutoClean::no_desk;
};

}  // namespace ktl::prepare::commands
