/*
 * Builds the JavaScript class over a shared, read-only model: construction turns the options into
 * a model and attaches it to the new object, and the methods find it again from `this`. The embed
 * and queryEmbed callbacks compute before they return, while the Promise methods are records that
 * pair a compute function, which makes no Node-API call itself, with a writer for its result.
 * Construction has to tag, record and wrap the object, because some methods look for the tag and
 * others for the registry entry. The finalizer takes back the registry entry and the memory count.
 */
#include "binding/js_vesk.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/async_call.h"
#include "binding/callback_guard.h"
#include "binding/js_explain.h"
#include "binding/js_term_counts.h"
#include "binding/live_objects.h"
#include "binding/method_call.h"
#include "binding/read_options.h"
#include "binding/read_texts.h"
#include "binding/tagged_objects.h"
#include "binding/write_results.h"
#include "model/build_model.h"
#include "scoring/document_embedding.h"
#include "scoring/document_terms.h"
#include "scoring/query_embedding.h"
#include "scoring/whole_documents.h"

namespace vesk::binding {
namespace {

constexpr const char* CONSTRUCTION_FAILED = "Failed to initialize class `constructor`";

// Takes ownership back from the JavaScript object, so the JsVesk is deleted on return. The
// registry entry goes first: the allocator may hand the same address out again, and a stale entry
// would make find_live accept a pointer that is no JsVesk. The model itself lives on while a
// pending call still shares it.
void finalize_js_vesk(napi_env env, void* data, void* /*hint*/) {
  std::unique_ptr<JsVesk> native(static_cast<JsVesk*>(data));
  forget_live(native.get());
  int64_t ignored = 0;
  if (native->external_bytes != 0) napi_adjust_external_memory(env, -native->external_bytes, &ignored);
}

// Node-API counts external memory in int64_t; a model never comes near its end.
int64_t external_size(const VeskModel& model) {
  // The clamp comes before the cast, which would otherwise turn a footprint above the int64_t
  // maximum negative; it also keeps the finalizer's negation in range.
  constexpr uint64_t LIMIT = uint64_t{1} << 62;
  return static_cast<int64_t>(model.footprint_bytes < LIMIT ? model.footprint_bytes : LIMIT);
}

napi_value construct(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    // A plain call would wrap whatever `this` is (the global object, say), as no class allows.
    napi_value new_target = nullptr;
    const napi_status target_status = napi_get_new_target(env, info, &new_target);
    if (target_status != napi_ok) return napi_failure(target_status, "Failed to initialize napi function call.");
    if (new_target == nullptr) {
      napi_throw_type_error(env, nullptr, NOT_CONSTRUCTED);
      // The TypeError is already pending in the engine, so this error carries no message of its
      // own.
      return fail_with(BindingError{ErrorStatus::PendingException, {}, {}});
    }
    auto frame = read_call(env, info);
    if (!frame) return forward_error(std::move(frame));
    auto options = read_options(env, frame->arguments[0]);
    if (!options) return forward_error(std::move(options));
    auto model = build_model(to_model_options(*options));
    if (!model) return generic_failure(std::move(model).error());
    auto native = std::make_unique<JsVesk>();
    native->external_bytes = external_size(*model);
    native->model = std::make_shared<const VeskModel>(std::move(*model));
    // Until napi_wrap succeeds the unique_ptr owns the JsVesk, so each early return frees it
    // together with its share of the model. A failed tag needs no other undoing, as nothing is
    // recorded yet.
    if (auto tagged = tag_object(env, frame->self, ObjectTag::Vesk, CONSTRUCTION_FAILED); !tagged) {
      return forward_error(std::move(tagged));
    }
    remember_live(native.get());
    // The finalizer is tied to the object only when this succeeds. On failure it will not run for
    // this JsVesk, so the registry entry is removed here, before the unique_ptr frees the memory.
    const napi_status status = napi_wrap(env, frame->self, native.get(), finalize_js_vesk, nullptr, nullptr);
    if (status != napi_ok) {
      forget_live(native.get());
      return napi_failure(status, CONSTRUCTION_FAILED);
    }
    // The collector learns what the object holds, so that dropped models are collected
    // before native memory runs out. A failure here only loses that hint.
    int64_t ignored = 0;
    // Zero makes the finalizer skip its adjustment, so it gives back only what was really counted.
    if (napi_adjust_external_memory(env, native->external_bytes, &ignored) != napi_ok) native->external_bytes = 0;
    static_cast<void>(native.release());  // owned by the JavaScript object from here on
    return frame->self;
  });
}

enum class Scoring { Documents, Queries };

// The one body of embed and queryEmbed. `this` is checked before the texts are read, so a foreign
// receiver is reported even when the argument is bad as well. The model can be held by plain
// reference because the callback's handle to `this` keeps the object from being collected until
// the call returns.
napi_value run_method(napi_env env, napi_callback_info info, Scoring scoring) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto call = read_method_call(env, info, VeskCheck::Registry);
    if (!call) return forward_error(std::move(call));
    const VeskModel& model = *call->native->model;
    auto texts = read_texts(env, call->argument);
    if (!texts) return forward_error(std::move(texts));
    auto embeddings = scoring == Scoring::Documents ? embed_documents(model, *texts) : embed_queries(model, *texts);
    if (!embeddings) return generic_failure(std::move(embeddings).error());
    return write_embeddings(env, *embeddings);
  });
}

napi_value embed(napi_env env, napi_callback_info info) { return run_method(env, info, Scoring::Documents); }

napi_value query_embed(napi_env env, napi_callback_info info) { return run_method(env, info, Scoring::Queries); }

using Embeddings = std::vector<SparseEmbedding>;

// Without a progress callback the plain path is enough. embed_documents is given no way to report,
// so a call with progress takes the counted path instead, with false where compute_counted passes
// true, and hands on the vectors alone.
Result<Embeddings> compute_documents(const VeskModel& model, const std::vector<std::string>& texts, RunControl& control,
                                     const DocumentProgress& progress) {
  if (!progress) return embed_documents(model, texts, &control);
  auto counted = embed_documents_counted(model, texts, false, &control, progress);
  if (!counted) return forward_error(std::move(counted));
  return std::move(counted->vectors);
}

Result<Embeddings> compute_queries(const VeskModel& model, const std::vector<std::string>& texts, RunControl& control,
                                   const DocumentProgress& /*progress: the last report only*/) {
  return embed_queries(model, texts, &control);
}

Result<CountedDocuments> compute_counted(const VeskModel& model, const std::vector<std::string>& texts,
                                         RunControl& control, const DocumentProgress& progress) {
  return embed_documents_counted(model, texts, true, &control, progress);
}

// The index's form: vectors over every window of a text, counts over all of it.
Result<CountedDocuments> compute_whole(const VeskModel& model, const std::vector<std::string>& texts,
                                       RunControl& control, const DocumentProgress& progress) {
  return embed_whole_documents(model, texts, DEFAULT_WINDOWS, &control, progress);
}

// These records are template arguments of async_method in define_vesk_class, which fixes the
// method's work at compile time; the functions made there therefore need no data pointer.
constexpr AsyncMethod<Embeddings> EMBED_ASYNC{"embedAsync", compute_documents, write_embeddings};
constexpr AsyncMethod<Embeddings> QUERY_EMBED_ASYNC{"queryEmbedAsync", compute_queries, write_embeddings};

constexpr AsyncMethod<CountedDocuments> EMBED_WITH_TERMS_ASYNC{"embedWithTermsAsync", compute_counted,
                                                               write_counted_documents};

constexpr AsyncMethod<CountedDocuments> EMBED_WHOLE_WITH_TERMS_ASYNC{"embedWholeWithTermsAsync", compute_whole,
                                                                     write_counted_documents};

}  // namespace

// With TypeTag, the tag set by construct is what justifies the cast. With Registry, napi_unwrap
// may succeed on an object that another addon wrapped, so find_live only compares the address and
// nothing is read through it before it is recognised. An unknown pointer ends in InvalidArg with
// the same message as a failed unwrap.
BindingResult<const JsVesk*> unwrap_vesk(napi_env env, napi_value object, VeskCheck check) {
  if (check == VeskCheck::TypeTag) {
    auto data = unwrap_tagged(env, object, ObjectTag::Vesk, UNWRAP_FAILED);
    if (!data) return forward_error(std::move(data));
    return static_cast<const JsVesk*>(*data);
  }
  void* data = nullptr;
  const napi_status status = napi_unwrap(env, object, &data);
  if (status != napi_ok) return napi_failure(status, UNWRAP_FAILED);
  // Another addon may have wrapped the object: only pointers this module attached count.
  const JsVesk* native = find_live(data);
  if (native == nullptr) return napi_failure(napi_invalid_arg, UNWRAP_FAILED);
  return native;
}

// Defines the class with its constructor alone, then fetches the prototype and adds the methods in
// one call. A single status runs through all the steps: the first failure skips the remaining
// ones, and the check at the end reports it.
BindingResult<napi_value> define_vesk_class(napi_env env) {
  // The methods are made as plain functions and put on the prototype afterwards, rather
  // than passed to napi_define_class: class methods get a receiver check in the engine,
  // which would reject a foreign `this` with a TypeError before napi_unwrap can report it.
  // Only embed and queryEmbed are enumerable, so that the prototype's keys stay those two.
  constexpr auto METHOD_ATTRIBUTES =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  constexpr auto HIDDEN_ATTRIBUTES = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  struct Method {
    const char* name;
    napi_callback callback;
    napi_property_attributes attributes;
  };
  const Method methods[] = {
      {"embed", embed, METHOD_ATTRIBUTES},
      {"queryEmbed", query_embed, METHOD_ATTRIBUTES},
      {"embedAsync", async_method<EMBED_ASYNC>, HIDDEN_ATTRIBUTES},
      {"queryEmbedAsync", async_method<QUERY_EMBED_ASYNC>, HIDDEN_ATTRIBUTES},
      {"embedWithTermsAsync", async_method<EMBED_WITH_TERMS_ASYNC>, HIDDEN_ATTRIBUTES},
      {"embedWholeWithTermsAsync", async_method<EMBED_WHOLE_WITH_TERMS_ASYNC>, HIDDEN_ATTRIBUTES},
      {"termCounts", term_counts, HIDDEN_ATTRIBUTES},
      {"explain", explain, HIDDEN_ATTRIBUTES},
      {"termCountsAsync", async_method<TERM_COUNTS_ASYNC>, HIDDEN_ATTRIBUTES},
  };
  napi_value constructor = nullptr;
  napi_value prototype = nullptr;
  napi_status status = napi_define_class(env, "Vesk", NAPI_AUTO_LENGTH, construct, nullptr, 0, nullptr, &constructor);
  if (status == napi_ok) status = napi_get_named_property(env, constructor, "prototype", &prototype);
  // Zeroed descriptors leave the method, getter and setter fields null, so Node-API defines plain
  // data properties from `value`. If the loop stops early, the half-filled array is never used,
  // since the status guards the call below.
  napi_property_descriptor descriptors[std::size(methods)] = {};
  for (size_t k = 0; k < std::size(methods) && status == napi_ok; ++k) {
    descriptors[k].utf8name = methods[k].name;
    descriptors[k].attributes = methods[k].attributes;
    status = napi_create_function(env, methods[k].name, NAPI_AUTO_LENGTH, methods[k].callback, nullptr,
                                  &descriptors[k].value);
  }
  if (status == napi_ok) status = napi_define_properties(env, prototype, std::size(descriptors), descriptors);
  if (status != napi_ok) return napi_failure(status, REGISTRATION_FAILED);
  return constructor;
}

}  // namespace vesk::binding
