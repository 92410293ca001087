// JsVeskOptions: the constructor's options as JavaScript gave them, and their
// completion into the ModelOptions of one model construction.
//
// Thread-safety: plain values and a pure function; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vesk/model_options.h"

namespace vesk::binding {

// Each field is absent when its property was undefined.
struct JsVeskOptions {
  std::optional<double> alpha;
  std::optional<std::string> cache_dir;  // every character kept, U+0000 included
  std::optional<bool> show_download_progress;
  std::optional<uint32_t> threads;  // from 1 to MAX_THREADS when present
};

// Largest thread count the options accept: each thread is started with the model, and a
// count far beyond any machine's processors only exhausts the process.
inline constexpr uint32_t MAX_THREADS = 256;

// `value` rounded to the nearest float, ties to even, as Math.fround does: ±Infinity
// beyond the float range, NaN for NaN.
float round_to_float(double value);

// Fills absent fields with the defaults (alpha 0.5, the cache directory of
// hub::default_cache_dir, read from the environment; progress display on, threads 0 for
// the processors available) and rounds alpha to the nearest float. Validates nothing.
ModelOptions to_model_options(const std::optional<JsVeskOptions>& options);

}  // namespace vesk::binding
