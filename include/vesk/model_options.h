// ModelOptions: everything one model construction is told by its caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

struct ModelOptions {
  // ONNX Runtime execution providers to register; the JavaScript surface always
  // passes an empty list, so the default CPU provider runs the model.
  std::vector<std::string> execution_providers;
  // Root of the local model cache; relative paths are relative to the working directory.
  std::string cache_dir = ".vesk_cache";
  // Exponent of the document weighting. Stored unchanged, whatever its value.
  float alpha = 0.5f;
  // Whether downloads draw a progress line on a terminal.
  bool show_download_progress = true;
  // Intra-operation threads of the inference session; 0 means the processors available
  // to the process.
  uint32_t threads = 0;
};

}  // namespace vesk
