/*
 * Decides how a file's path reaches the media tools and runs them under a deadline and an output
 * cap. A path whose extension is one of the image-sequence reader's picture types is opened here
 * and named by descriptor; any other path goes through path_argument, which keeps it from reading
 * as an option or a protocol address. The pattern tests copy the tools' own parsing of names.
 * run_tool looks up the tool's path and clamps the limit. run_program opens the input, starts the
 * child with that descriptor in its inherit list, then reads standard output and maps each way the
 * capture can end to one sentence for the user.
 */
#include "prepare/media/tool_run.h"

#include <fcntl.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/log.h"
#include "base/process.h"

namespace ktl::prepare::facts {
namespace {

// The picture types the image-sequence reader of the shipped tools (Debian's
// ffmpeg 5.1) takes by extension, compared without regard to case.
constexpr std::string_view kSequenceExtensions[] = {
    "jpeg", "jpg", "jps", "mpo", "ljpg", "jls", "png", "pns", "mng", "ppm", "pnm", "pgm", "pgmyuv", "pbm", "pam",
    "pix", "dds", "mpg1-img", "mpg2-img", "mpg4-img", "y", "raw", "bmp", "tga", "tiff", "tif", "sgi", "ptx", "pcx",
    "pic", "pct", "pict", "sun", "ras", "rs", "im1", "im8", "im24", "im32", "sunras", "svg", "svgz", "j2c", "jp2",
    "jpc", "j2k", "dpx", "exr", "yuv10", "webp", "xbm", "xpm", "xface", "xwd", "img", "ximg", "timg", "vbn", "jxl",
    "qoi", "cri", "phm", "pfm", "pcd"
};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool same_ascii_text(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal with three iterators stays in bounds.
  // g_ascii_tolower changes only ASCII letters, whatever the locale: "JPG" matches "jpg".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// The reader's type check: the text after the last "." of the whole argument.
bool sequence_extension(std::string_view argument) {
  // The search runs over the whole argument, not the last path part, so "dir.png/clip" yields
  // "png/clip" and matches nothing. "a.tar.png" yields "png", and a name ending in "." yields an
  // empty extension, which matches nothing.
  std::size_t dot = argument.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = argument.substr(dot + 1);
  return std::any_of(std::begin(kSequenceExtensions), std::end(kSequenceExtensions),
                     [&](std::string_view known) { return same_ascii_text(known, extension); });
}

// The tools' frame-number test: the name becomes a name of frame 1 when it
// holds exactly one "%d" (digits may stand between "%" and "d"), every other
// "%" is doubled, and the number fits in a name of 1,023 bytes.
bool frame_number_pattern(std::string_view argument) {
  constexpr std::size_t kNameBytes = 1023;
  // The width loop refuses before it multiplies once width reaches this, so width * 10 plus a
  // digit stays below int's maximum.
  constexpr int kWidthLimit = 2147483647 / 10 - 255;
  std::size_t written = 0;
  bool found = false;
  std::size_t i = 0;
  // Reads past the end as '\0', so a trailing "%" falls to the refusing branch.
  auto at = [&](std::size_t k) { return k < argument.size() ? argument[k] : '\0'; };
  // An embedded NUL ends the name, as it would for a C string.
  while (i < argument.size() && argument[i] != '\0') {
    char c = argument[i++];
    if (c != '%') {
      // Ordinary bytes are counted only up to the name limit; the count saturates instead of
      // failing.
      if (written < kNameBytes) ++written;
      continue;
    }
    int width = 0;
    while (ascii_digit(at(i))) {
      if (width >= kWidthLimit) return false;
      width = width * 10 + (at(i) - '0');
      ++i;
    }
    c = at(i++);
    if (c == '%') {
      if (written < kNameBytes) ++written;
    } else if (c == 'd') {
      // A second "%d" refuses the whole name, so "a%db%d.png" is not a pattern.
      if (found) return false;
      found = true;
      // The number 1 written at least `width` wide, in at most 19 bytes.
      std::size_t length = std::min<std::size_t>(std::max(width, 1), 19);
      // 1,021 counted bytes followed by "%03d" need 1,024 bytes, so the name is refused.
      if (written + length > kNameBytes) return false;
      written += length;
    } else {
      // Any other letter after "%" refuses the name: "100%.png" is not a pattern.
      return false;
    }
  }
  // "frame%d.png" is a pattern; "frame.png" has no "%d" and is not.
  return found;
}

// The tools' wildcard test: a "%" (not doubled) right before one of
// "*?[]{}".
bool escaped_wildcard(std::string_view argument) {
  std::size_t i = 0;
  while ((i = argument.find('%', i)) != std::string_view::npos) {
    ++i;
    // "%%*" is a doubled "%" followed by a plain "*" and is skipped here; the caller's own "*"
    // search still catches it.
    if (i < argument.size() && argument[i] == '%') {
      ++i;
      continue;
    }
    if (i < argument.size() && std::string_view("*?[]{}").find(argument[i]) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string path_argument(std::string_view path) {
  // An absolute path can't be read as an option or an address, so it is passed unchanged.
  if (path.starts_with('/')) return std::string(path);
  // The first part is everything before the first "/", or the whole path when there is none.
  std::string_view first = path.substr(0, path.find('/'));
  // "-x.mp4" becomes "./-x.mp4" and "a:b/c.mp4" becomes "./a:b/c.mp4"; "dir/a:b.mp4" is passed
  // unchanged because its colon is not in the first part.
  if (path.starts_with('-') || first.find(':') != std::string_view::npos) return "./" + std::string(path);
  return std::string(path);
}

bool read_as_image_sequence(std::string_view argument) {
  // Without a picture-type extension the reader is never chosen, so no pattern sign matters.
  if (!sequence_extension(argument)) return false;
  return frame_number_pattern(argument) || escaped_wildcard(argument) ||
         argument.find_first_of("*?{") != std::string_view::npos;
}

// Every such path goes by descriptor, a pattern or not, because the reader also cuts long names
// and picks the decoder by extension.
bool read_by_descriptor(std::string_view path) { return sequence_extension(path); }

std::string input_argument(std::string_view path) {
  if (read_by_descriptor(path)) return std::string(input_descriptor_name);
  return path_argument(path);
}

Result<UniqueFd> open_input(std::string_view path) {
  // An empty or ordinary path succeeds with an empty descriptor, and the run then passes nothing
  // to inherit.
  if (path.empty() || !read_by_descriptor(path)) return UniqueFd();
  const std::string text(path);
  UniqueFd fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail("opening a file for the media tools: " + std::string(std::strerror(errno)));
  return fd;
}

Result<std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, std::size_t cap, std::string_view input) {
  // The deadline is taken before opening and spawning, so both count against the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  Result<UniqueFd> opened = open_input(input);
  if (!opened) {
    log::notice(opened.error());
    return fail(std::string(unreadable_text));
  }
  process::Launch launch{program, args, process::Stream::pipe};
  if (opened->valid()) launch.inherit.push_back(opened->get());
  Result<process::Child> child = process::Child::spawn(launch);
  // The parent's copy is closed once spawn has returned, whether or not the spawn succeeded.
  opened->reset();
  if (!child) {
    log::notice(child.error());
    return fail(std::string(tools_start_text));
  }
  process::Capture capture = child->capture_stdout(deadline, cap);
  switch (capture.end) {
    case process::Capture::End::exited:
      if (!capture.exit.success()) return fail(std::string(unreadable_text));
      // Output that is not valid UTF-8 is an empty success, not a failure.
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
  // Reached only for an ending the switch does not list.
  return fail(std::string(unreadable_text));
}

Result<std::string> run_tool(jobs::MediaTool tool, const std::vector<std::string>& args,
                             std::uint64_t limit_seconds, std::string_view input) {
  Result<std::string> path = jobs::media_tool_path(tool);
  // The tool check's own failure text is passed through unchanged.
  if (!path) return path.failure();
  // Limits far beyond any real run are held at a day rather than overflowing.
  std::uint64_t seconds = std::min<std::uint64_t>(limit_seconds, 86'400);
  return run_program(*path, args, std::chrono::seconds(seconds), tool_output_cap, input);
}

}  // namespace ktl::prepare::facts

namespace ktl::prepare::jobs {

bool run_quick(const std::vector<std::string>& args, std::string_view input) {
  // Any printed output is dropped; only whether the run succeeded is kept.
  return facts::run_tool(MediaTool::ffmpeg, args, 60, input).ok();
}

}  // namespace ktl::prepare::jobs
