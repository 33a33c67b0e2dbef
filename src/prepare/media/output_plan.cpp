// The new picture of an encode: size, frame rate and video rate.
#include <algorithm>
#include <cmath>
#include <limits>

#include "prepare/media/decide.h"

namespace ktl::prepare::rules {
namespace {

// Truncates toward zero. NaN, zero and negatives give 0, and anything at or above the u32 maximum
// gives the maximum, so the cast is never out of range.
std::uint32_t saturate_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// An even side of at least 2: 2 × round(side × scale / 2).
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  // Halving before rounding makes the result even: a side of 1920 at scale 0.5625 gives round(540)
  // = 540, then 1080. The clamp keeps the doubling from overflowing, and a result of 0 becomes 2.
  std::uint32_t half = saturate_u32(std::round(side * scale / 2));
  std::uint32_t out = half > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max() - 1
                                                                          : half * 2;
  return out < 3 ? 2 : out;
}

// The source rate kept: the standard rate it is, or nearest to.
double snap_to_standard(double source, const std::vector<double>& standard) {
  // A listed rate within 0.01 of the source wins first. A source more than 1 below the first
  // listed rate keeps its own whole number (at least 1) instead of being pulled up. Otherwise the
  // nearest listed rate is taken, the earlier one on a tie.
  if (standard.empty()) return 30;
  for (double s : standard) {
    if (std::fabs(s - source) <= 0.01) return s;
  }
  if (source < standard.front() - 1) return std::max(1.0, std::round(source));
  double best = standard.front();
  for (double s : standard) {
    if (std::fabs(s - source) < std::fabs(best - source)) best = s;
  }
  return best;
}

}  // namespace

std::uint64_t saturate_u64(double value) {
  if (!(value > 0)) return 0;
  // 2^64 is the first double above every u64.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

OutputPlan output_size(const facts::VideoFacts& video, const types::Target& target) {
  const Rules& rules = load();
  std::vector<types::Platform> judged = target.platform == types::Platform::all
                                            ? target_platforms(rules, target.platforms)
                                            : std::vector<types::Platform>{target.platform};
  const types::Plan& plan = target.plan;
  const bool within_plan = !target.keep_above_plan;

  // Sides below 3 count as 2, so the divisions below never divide by zero.
  const std::uint32_t w = video.width < 3 ? 2 : video.width;
  const std::uint32_t h = video.height < 3 ? 2 : video.height;
  const double short_side = std::min(w, h);
  const double long_side = std::max(w, h);

  double scale = 1;
  // Starts from the chosen resolution, or 1. Each judged platform then caps the short side at its
  // max height and the long side at 16/9 of it. For 3840×2160 on a 1080 platform this gives
  // min(1080/2160, 1920/3840) = 0.5. The plan caps both sides too, unless keep_above_plan is set.
  if (auto chosen = types::resolution_short_side(target.resolution)) scale = *chosen / short_side;
  for (types::Platform p : judged) {
    const std::uint64_t m = platform_rules(rules, p).max_height;
    scale = std::min({scale, m / short_side, static_cast<double>(m * 16 / 9) / long_side});
  }
  if (within_plan) {
    scale = std::min({scale, std::min(plan.max_width, plan.max_height) / short_side,
                      std::max(plan.max_width, plan.max_height) / long_side});
  }

  OutputPlan out;
  out.width = scaled_side(w, scale);
  out.height = scaled_side(h, scale);

  // The frame-rate ceiling is the lowest max_fps of the judged platforms, or 60 when none are
  // judged. The plan and a fixed target rate can lower it further.
  double limit = 60;
  if (!judged.empty()) {
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    for (types::Platform p : judged) lowest = std::min(lowest, platform_rules(rules, p).max_fps);
    limit = lowest;
  }
  if (within_plan && plan.max_fps < limit) limit = plan.max_fps;
  if (target.frame_rate.kind == types::FrameRateJson::Kind::fixed && target.frame_rate.fps < limit) {
    limit = target.frame_rate.fps;
  }

  const double source = video.fps > 0 ? video.fps : 30;
  // At or under the ceiling, the source is snapped to a standard rate but never set above the
  // ceiling. Over the ceiling, the first divisor from 2 to 8 that brings the source within it is
  // used, and its quotient is kept only if it is a listed rate; otherwise the ceiling itself is
  // used. Example: 59.94 with a ceiling of 30 gives 29.97 if 29.97 is listed.
  if (limit + 0.01 >= source) {
    out.fps = std::min(limit, snap_to_standard(source, rules.standard_fps));
  } else {
    out.fps = limit;
    for (int divisor = 2; divisor <= 8; ++divisor) {
      const double part = source / divisor;
      if (part > limit + 0.01) continue;
      for (double s : rules.standard_fps) {
        if (std::fabs(s - part) <= 0.01) {
          out.fps = s;
          break;
        }
      }
      break;
    }
  }

  // The rate is the lowest recommendation among the judged platforms for the new short side and
  // frame rate. The tightest hard cap, scaled by the headroom, is floored to a multiple of 100:
  // with a headroom of 0.9, a cap of 8050 gives floor(72.45) × 100 = 7200.
  std::uint32_t kbps = 6000;
  if (!judged.empty()) {
    const std::uint32_t out_short = std::min(out.width, out.height);
    kbps = std::numeric_limits<std::uint32_t>::max();
    std::optional<std::uint32_t> hard_max;
    for (types::Platform p : judged) {
      const PlatformRules& pr = platform_rules(rules, p);
      kbps = std::min(kbps, recommended_kbps(pr, out_short, out.fps));
      if (pr.hard.max_video_kbps) hard_max = std::min(hard_max.value_or(*pr.hard.max_video_kbps), *pr.hard.max_video_kbps);
    }
    if (hard_max) {
      const double aimed = std::floor(*hard_max * rules.output.video.hard_rate_headroom / 100) * 100;
      kbps = std::min(kbps, saturate_u32(aimed));
    }
  }
  if (target.max_video_kbps) kbps = std::min(kbps, *target.max_video_kbps);
  out.video_kbps = kbps;

  // The transfer is carried only for HDR sources that have one.
  if (video.hdr && video.transfer) out.transfer = video.transfer;
  return out;
}

}  // namespace ktl::prepare::rules
