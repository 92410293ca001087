// JsIndexSource: an index's rows, documents and ids read through five JavaScript functions of
// a source object, called synchronously while a search runs:
//   term(t)        -> null when no live document holds t, else [df, row, row, ...] in segment
//                     order, a row a Buffer (a whole row) or [directory Buffer, first chunk] (a
//                     split row, search/posting_row.h); t is the term's int32 value
//   chunks(first, count) -> the `count` chunks numbered from `first` on: an array of their
//                     Buffers, or [run, sizes], a Buffer holding them in order and a string of
//                     their sizes in bytes as decimal numbers joined by commas (a run read by one
//                     statement, without a Buffer or a frame per chunk)
//   document(doc)  -> [entries Buffer, length]
//   terms(numbers) -> an Int32Array of the terms of the index's term numbers (a Uint32Array), in
//                     their order
//   ids(docs)      -> an array of the ids (strings) of the documents of the Uint32Array `docs`
// Values returned stay reachable from the call's handle scope until the search returns.
//
// Thread-safety: on the JavaScript thread of the call that made it, during that call only.
#pragma once

#include <node_api.h>

#include <array>
#include <span>
#include <string>
#include <utility>

#include "binding/binding_error.h"
#include "search/index_source.h"

namespace vesk::binding {

class JsIndexSource : public search::IndexSource {
 public:
  JsIndexSource(napi_env env, napi_value source) : env_(env), source_(source) {}

  Result<std::optional<search::TermRows>> term(std::uint32_t term) override;
  Result<std::vector<std::span<const std::uint8_t>>> chunks(std::int64_t first, std::uint32_t count) override;
  Result<search::StoredDocument> document(std::uint32_t doc) override;
  Result<std::vector<std::uint32_t>> terms(std::span<const std::uint32_t> numbers) override;
  Result<std::vector<std::u16string>> ids(std::span<const std::uint32_t> docs) override;

  // The failure behind the last error a method returned, as the binding reports it (a pending
  // exception stays pending).
  bool has_failure() const { return failure_.status != ErrorStatus::Ok; }
  BindingError take_failure() { return std::move(failure_); }

 private:
  enum Function : std::size_t { kTerm, kChunks, kDocument, kTerms, kIds, kFunctions };
  Result<napi_value> call(Function which, std::span<napi_value> arguments);
  Result<napi_value> call(Function which, napi_value argument) { return call(which, std::span(&argument, 1)); }
  // Calls `which` with `numbers` as a Uint32Array.
  Result<napi_value> call_with(Function which, std::span<const std::uint32_t> numbers);
  Result<search::TermRow> row_of(napi_value element);
  Failure<Error> failed(BindingError error);

  napi_env env_;
  napi_value source_;
  // The source's functions, looked up at their first call.
  std::array<napi_value, kFunctions> functions_{};
  BindingError failure_;
  // The sizes of the last run of chunks, kept for the next.
  std::string sizes_;
};

}  // namespace vesk::binding
