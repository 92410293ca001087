// Embeds 10 000 Cranfield-sized documents in one embed_documents call and reports
// the peak resident memory. One run over the whole list would need an attention
// output of N x H x L x L floats (far beyond memory); the call must instead stay
// within a bounded peak, whatever N is.
//
// Usage: vesk_embed_memory_bench [REPO_DIR] [DOCUMENTS]
//   REPO_DIR defaults to .models/wordscore_encoder of the source tree; it is laid
//   into a temporary cache and built offline. The Cranfield documents are repeated
//   until DOCUMENTS (default 10000) texts are reached.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/build_model.h"
#include "cranfield.h"
#include "offline_model.h"
#include "scoring/batch_inference.h"
#include "scoring/document_embedding.h"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  const std::string repo = argc > 1 ? argv[1] : vesk::support::real_repository();
  const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  auto model = vesk::support::build_offline_model(repo);
  if (!model.ok()) {
    std::fprintf(stderr, "build_model: %s\n", model.error().message.c_str());
    return 1;
  }

  const std::vector<std::string> cranfield = vesk::support::cranfield_documents();
  if (cranfield.empty()) {
    std::fprintf(stderr, "no Cranfield documents in %s\n", vesk::support::cranfield_dir().c_str());
    return 1;
  }
  std::vector<std::string> texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) texts.push_back(cranfield[i % cranfield.size()]);
  size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  const double before = peak_rss_mib();

  const auto start = std::chrono::steady_clock::now();
  auto embedded = vesk::embed_documents(*model, texts);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!embedded.ok()) {
    std::fprintf(stderr, "embed_documents: %s\n", embedded.error().message.c_str());
    return 1;
  }
  size_t entries = 0;
  for (const auto& e : *embedded) entries += e.indices.size();

  std::printf("documents: %zu (%.1f MiB of text), vectors: %zu, entries: %zu\n", texts.size(), bytes / 1048576.0,
              embedded->size(), entries);
  std::printf("attention bound per run: %.0f MiB\n", vesk::MAX_ATTENTION_BYTES / 1048576.0);
  std::printf("peak RSS after loading the model: %.1f MiB\n", before);
  std::printf("peak RSS after embedding:         %.1f MiB\n", peak_rss_mib());
  std::printf("time: %.1f s (%.2f ms per document)\n", seconds, seconds * 1e3 / texts.size());
  return 0;
}
