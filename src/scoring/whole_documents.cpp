#include "scoring/whole_documents.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/processor_count.h"
#include "scoring/document_weighting.h"
#include "scoring/term_counter.h"
#include "scoring/word_pipeline.h"
#include "tokenizer/parallel_for.h"

namespace vesk {
namespace {

// Below this many bytes of text the texts are read on the calling thread alone; each
// worker should get at least as many.
constexpr size_t MIN_PARALLEL_BYTES = size_t{16} * 1024;

// The ids of a text the encoder sees in one window (SIZE_MAX when nothing truncates).
size_t window_capacity(const VeskModel& model) {
  const auto& truncation = model.tokenizer.truncation();
  if (!truncation) return SIZE_MAX;
  const size_t specials = model.tokenizer.special_token_count();
  return truncation->max_length > specials ? truncation->max_length - specials : 0;
}

size_t saturating_product(size_t a, size_t b) {
  size_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? SIZE_MAX : product;
}

// Where a window may end before id k: the next piece that is not skipped starts a word
// (or none follows).
std::vector<bool> cuts_of(const VeskModel& model, std::span<const uint32_t> ids) {
  std::vector<bool> cut(ids.size() + 1, true);
  for (size_t k = ids.size(); k-- > 0;) {
    auto token = model.tokenizer.id_to_token(ids[k]);
    const PieceRole role = token ? piece_role(*token, model.special_tokens) : PieceRole::Skipped;
    cut[k] = role == PieceRole::Skipped ? cut[k + 1] : role == PieceRole::Starts;
  }
  return cut;
}

struct ReadText {
  TermCounts terms;
  std::vector<EncodedText> windows;
};

// One text read whole: its counts, and its windows wrapped for the encoder.
Result<ReadText> read_text(const VeskModel& model, const std::string& text, const WindowOptions& options) {
  const size_t capacity = window_capacity(model);
  // The ids the windows can reach, and one more to know whether a word goes on there.
  const size_t reach = saturating_product(capacity, std::max<size_t>(options.max_windows, 1));
  const size_t held = reach == SIZE_MAX ? SIZE_MAX : reach + 1;
  TermCounter counter(model);
  std::vector<uint32_t> ids;
  auto take = [&](std::span<const uint32_t> piece) -> Status {
    counter.add_ids(piece);
    if (ids.size() < held) {
      const size_t room = std::min(held - ids.size(), piece.size());
      ids.insert(ids.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(room));
    }
    return {};
  };
  if (auto status = model.tokenizer.stream_ids(text, take); !status) {
    return forward_error("Failed to encode batch: ", status);
  }
  ReadText read;
  read.terms = counter.finish();
  std::vector<bool> cuts = cuts_of(model, ids);
  if (ids.size() > reach) cuts.resize(reach + 1);  // the held extra id only told the cut at the end
  for (const TokenWindow& window : plan_windows(cuts, capacity, options)) {
    const auto first = ids.begin() + static_cast<ptrdiff_t>(window.first);
    tok::Encoding encoding =
        model.tokenizer.wrap_ids(std::vector<uint32_t>(first, first + static_cast<ptrdiff_t>(window.count)));
    read.windows.push_back(EncodedText{std::move(encoding.ids), std::move(encoding.attention_mask)});
  }
  return read;
}

// The largest value of each index over a text's windows, in ascending index order.
SparseEmbedding strongest(const std::unordered_map<uint32_t, float>& values) {
  std::vector<std::pair<uint32_t, float>> entries(values.begin(), values.end());
  std::sort(entries.begin(), entries.end());
  SparseEmbedding embedding;
  embedding.indices.reserve(entries.size());
  embedding.values.reserve(entries.size());
  for (const auto& [index, value] : entries) {
    embedding.indices.push_back(index);
    embedding.values.push_back(value);
  }
  return embedding;
}

}  // namespace

Result<CountedDocuments> embed_whole_documents(const VeskModel& model, const std::vector<std::string>& texts,
                                               const WindowOptions& windows, RunControl* control,
                                               const DocumentProgress& progress, const BatchLimits& limits) {
  CountedDocuments counted;
  counted.vectors.resize(texts.size());
  counted.terms.resize(texts.size());
  if (texts.empty()) return counted;

  std::vector<std::optional<Result<ReadText>>> read(texts.size());
  size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  const size_t workers = bytes < MIN_PARALLEL_BYTES
                             ? 1
                             : std::max<size_t>(1, std::min(base::usable_processors(), bytes / MIN_PARALLEL_BYTES));
  Status read_all = tok::parallel_for(texts.size(), workers, [&](size_t i) {
    if (control != nullptr && control->cancelled()) return;
    read[i].emplace(read_text(model, texts[i], windows));
  });
  if (!read_all) return forward_error(std::move(read_all));
  if (control != nullptr && control->cancelled()) return fail(CANCELLED_MESSAGE);

  std::vector<EncodedText> encoded;
  std::vector<size_t> owner;                      // the text of each window
  std::vector<size_t> outstanding(texts.size());  // windows of each text not yet weighed
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!read[i]->ok()) return forward_error(std::move(*read[i]));
    ReadText& text = read[i]->value();
    counted.terms[i] = std::move(text.terms);
    outstanding[i] = text.windows.size();
    for (EncodedText& window : text.windows) {
      encoded.push_back(std::move(window));
      owner.push_back(i);
    }
    read[i].reset();
  }

  const DocumentRules rules = document_rules(model);
  std::unordered_map<size_t, std::unordered_map<uint32_t, float>> merging;  // texts of several windows
  size_t done = 0;
  auto weigh_run = [&](BatchOutput&& output, std::span<const size_t> window_indices) -> Status {
    const std::vector<int64_t>& shape = output.attention.shape();
    const AttentionView view{output.attention.data(), static_cast<size_t>(shape[0]), static_cast<size_t>(shape[1]),
                             static_cast<size_t>(shape[2]), static_cast<size_t>(shape[3])};
    const size_t done_before = done;
    for (size_t row = 0; row < output.encoded.size(); ++row) {
      const size_t text = owner[window_indices[row]];
      SparseEmbedding vector =
          weigh_document(view, row, output.encoded[row].ids, output.encoded[row].attention_mask, rules);
      if (outstanding[text] == 1 && merging.find(text) == merging.end()) {
        counted.vectors[text] = std::move(vector);
      } else {
        std::unordered_map<uint32_t, float>& values = merging[text];
        for (size_t k = 0; k < vector.indices.size(); ++k) {
          auto [entry, inserted] = values.try_emplace(vector.indices[k], vector.values[k]);
          if (!inserted && vector.values[k] > entry->second) entry->second = vector.values[k];
        }
        if (outstanding[text] == 1) {
          counted.vectors[text] = strongest(values);
          merging.erase(text);
        }
      }
      if (--outstanding[text] == 0) ++done;
    }
    if (progress && done > done_before) progress(done);
    return {};
  };
  if (auto status = run_planned_encoded(model, encoded, limits, weigh_run, control); !status) {
    return forward_error(std::move(status));
  }
  return counted;
}

}  // namespace vesk
