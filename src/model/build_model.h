// build_model: fetches the model repository's files and assembles a VeskModel.
//
// Thread-safety: may run on several threads at once; models share nothing but the
// ONNX Runtime environment and the files of a common cache directory.
#pragma once

#include <string>

#include "hub/hub_settings.h"
#include "model/vesk_model.h"
#include "vesk/model_options.h"
#include "vesk/result.h"

namespace vesk {

inline constexpr const char* MODEL_REPOSITORY = "Talvix/wordscore_encoder";

// Fetches model.onnx, the four tokenizer files and stopwords.txt (in that order) from
// MODEL_REPOSITORY at "main" through the cache under options.cache_dir, and builds the
// model, whose session runs options.threads intra-operation threads (the processors
// available when 0). Nothing partial survives a failure; cached files stay. When
// model.onnx or stopwords.txt cannot be retrieved, the error's cause is the hub
// client's error. Hub settings come from the environment
// (HubSettings::from_environment, read on the calling thread).
Result<VeskModel> build_model(const ModelOptions& options);
// Same, with the given hub settings instead of the environment's.
Result<VeskModel> build_model(const ModelOptions& options, const hub::HubSettings& settings);

}  // namespace vesk
