#include "prepare/media/tool_run.h"

#include <glib.h>

#include <algorithm>

#include "base/log.h"
#include "base/process.h"

namespace ktl::prepare::facts {

Result<std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, std::size_t cap) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Result<process::Child> child = process::Child::spawn({program, args, process::Stream::pipe});
  if (!child) {
    log::notice(child.error());
    return fail(std::string(tools_start_text));
  }
  process::Capture capture = child->capture_stdout(deadline, cap);
  switch (capture.end) {
    case process::Capture::End::exited:
      if (!capture.exit.success()) return fail(std::string(unreadable_text));
      if (!g_utf8_validate_len(capture.out.data(), capture.out.size(), nullptr)) return std::string();
      return std::move(capture.out);
    case process::Capture::End::timed_out:
      return fail(std::string(too_long_text));
    case process::Capture::End::over_cap:
      log::notice(program + " printed more than " + std::to_string(cap) + " bytes and was stopped");
      return fail(std::string(unreadable_text));
    case process::Capture::End::wait_failed:
      log::notice(capture.error);
      return fail(std::string(unreadable_text));
  }
  return fail(std::string(unreadable_text));
}

Result<std::string> run_tool(jobs::MediaTool tool, const std::vector<std::string>& args,
                             std::uint64_t limit_seconds) {
  Result<std::string> path = jobs::media_tool_path(tool);
  if (!path) return path.failure();
  // Limits far beyond any real run are held at a day rather than overflowing.
  std::uint64_t seconds = std::min<std::uint64_t>(limit_seconds, 86'400);
  return run_program(*path, args, std::chrono::seconds(seconds));
}

}  // namespace ktl::prepare::facts

namespace ktl::prepare::jobs {

bool run_quick(const std::vector<std::string>& args) {
  return facts::run_tool(MediaTool::ffmpeg, args, 60).ok();
}

}  // namespace ktl::prepare::jobs
