#include "binding/js_vesk_options.h"

#include <cmath>
#include <limits>

#include "hub/hub_settings.h"

namespace vesk::binding {

float round_to_float(double value) {
  constexpr double FLOAT_MAX = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on the nearest float, ties
  // to even, is infinity (the largest float's last bit is odd).
  constexpr double OVERFLOW_THRESHOLD = 0x1.ffffffp127;
  constexpr float INFINITE = std::numeric_limits<float>::infinity();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  if (magnitude >= OVERFLOW_THRESHOLD) return value > 0 ? INFINITE : -INFINITE;
  // Above the largest float but nearer to it than to infinity.
  if (magnitude > FLOAT_MAX) return static_cast<float>(std::copysign(FLOAT_MAX, value));
  return static_cast<float>(value);
}

ModelOptions to_model_options(const std::optional<JsVeskOptions>& options) {
  ModelOptions model_options;
  model_options.alpha = 0.5f;
  model_options.cache_dir = hub::default_cache_dir();
  model_options.show_download_progress = true;
  model_options.threads = 0;
  if (!options) return model_options;
  if (options->alpha) model_options.alpha = round_to_float(*options->alpha);
  if (options->cache_dir) model_options.cache_dir = *options->cache_dir;
  if (options->show_download_progress) model_options.show_download_progress = *options->show_download_progress;
  if (options->threads) model_options.threads = *options->threads;
  return model_options;
}

}  // namespace vesk::binding
