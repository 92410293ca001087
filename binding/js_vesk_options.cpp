/*
 * Completes the constructor's options by setting the defaults first and then overwriting those the
 * caller gave.
 */
#include "binding/js_vesk_options.h"

namespace vesk::binding {

ModelOptions to_model_options(const std::optional<JsVeskOptions>& options) {
  ModelOptions model_options;
  model_options.execution_providers.clear();
  model_options.alpha = 0.5f;
  model_options.cache_dir = ".vesk_cache";
  model_options.show_download_progress = true;
  if (!options) return model_options;
  // These checks test presence, not truth: an alpha of 0, an empty cache_dir or a false progress
  // flag still replaces its default.
  if (options->alpha) model_options.alpha = static_cast<float>(*options->alpha);
  if (options->cache_dir) model_options.cache_dir = *options->cache_dir;
  if (options->show_download_progress) model_options.show_download_progress = *options->show_download_progress;
  return model_options;
}

}  // namespace vesk::binding
