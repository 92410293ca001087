// JsVeskOptions: the constructor's options as JavaScript gave them, and their
// completion into the ModelOptions of one model construction.
//
// Thread-safety: plain values and a pure function; usable from any thread.
#pragma once

#include <optional>
#include <string>

#include "vesk/model_options.h"

namespace vesk::binding {

// Each field is absent when its property was undefined.
struct JsVeskOptions {
  std::optional<double> alpha;
  std::optional<std::string> cache_dir;  // every character kept, U+0000 included
  std::optional<bool> show_download_progress;
};

// Fills absent fields with the defaults (alpha 0.5, cache directory ".vesk_cache",
// progress display on) and rounds alpha to the nearest float. Validates nothing;
// execution_providers stays empty.
ModelOptions to_model_options(const std::optional<JsVeskOptions>& options);

}  // namespace vesk::binding
