// ModelOptions: everything one model construction is told by its caller.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

struct ModelOptions {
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
