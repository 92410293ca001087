/*
 * Exposes a model to JavaScript as a class with a constructor and two methods. Construction reads
 * the options, builds the model and attaches a heap-allocated JsVesk to the new object; a method
 * call gets that pointer back from its receiver, reads the texts, embeds them and converts the
 * result. The callbacks run inside guard_callback and pass failures along as BindingResult values,
 * so the first step that fails ends the call. define_vesk_class ties the callbacks to the
 * constructor and the prototype.
 */
#include "binding/js_vesk.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/callback_guard.h"
#include "binding/read_options.h"
#include "binding/read_texts.h"
#include "binding/write_embeddings.h"
#include "model/build_model.h"
#include "scoring/document_embedding.h"
#include "scoring/query_embedding.h"

namespace vesk::binding {
namespace {

struct CallFrame {
  napi_value self = nullptr;
  napi_value argument = nullptr;  // undefined when the caller gave none
};

// argc goes in as room for one argument. Node-API drops extra arguments and fills a missing one
// with undefined, so `argument` is set whenever the call succeeds.
BindingResult<CallFrame> read_call(napi_env env, napi_callback_info info) {
  CallFrame frame;
  size_t argc = 1;
  const napi_status status = napi_get_cb_info(env, info, &argc, &frame.argument, &frame.self, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  return frame;
}

void finalize_js_vesk(napi_env /*env*/, void* data, void* /*hint*/) { delete static_cast<JsVesk*>(data); }

// The wrap comes last, after the options and the model have succeeded, so a failed construction
// leaves `this` with nothing attached.
napi_value construct(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto frame = read_call(env, info);
    if (!frame) return fail_with(std::move(frame).error());
    auto options = read_options(env, frame->argument);
    if (!options) return fail_with(std::move(options).error());
    auto model = build_model(to_model_options(*options));
    if (!model) return generic_failure(std::move(model).error());
    auto native = std::make_unique<JsVesk>(JsVesk{std::move(*model)});
    // Until this succeeds the unique_ptr still owns the JsVesk, and the early return below frees
    // it. Releasing sooner would leak the model on failure; not releasing afterwards would delete
    // it twice.
    const napi_status status = napi_wrap(env, frame->self, native.get(), finalize_js_vesk, nullptr, nullptr);
    if (status != napi_ok) return napi_failure(status, "Failed to initialize class `constructor`");
    native.release();  // owned by the JavaScript object from here on
    return frame->self;
  });
}

enum class Scoring { Documents, Queries };

// Shared body of both methods. The receiver is unwrapped before the texts are read, so a call with
// both a foreign `this` and bad texts reports the receiver.
napi_value run_method(napi_env env, napi_callback_info info, Scoring scoring) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto frame = read_call(env, info);
    if (!frame) return fail_with(std::move(frame).error());
    void* data = nullptr;
    const napi_status status = napi_unwrap(env, frame->self, &data);
    if (status != napi_ok) {
      return napi_failure(status, "Failed to unwrap exclusive reference of `JsVesk` type from napi value");
    }
    const JsVesk& native = *static_cast<const JsVesk*>(data);
    auto texts = read_texts(env, frame->argument);
    if (!texts) return fail_with(std::move(texts).error());
    auto embeddings = scoring == Scoring::Documents ? embed_documents(native.model, *texts)
                                                    : embed_queries(native.model, *texts);
    if (!embeddings) return generic_failure(std::move(embeddings).error().message);
    return write_embeddings(env, *embeddings);
  });
}

napi_value embed(napi_env env, napi_callback_info info) { return run_method(env, info, Scoring::Documents); }

napi_value query_embed(napi_env env, napi_callback_info info) { return run_method(env, info, Scoring::Queries); }

}  // namespace

BindingResult<napi_value> define_vesk_class(napi_env env) {
  // The methods are made as plain functions and put on the prototype afterwards, rather
  // than passed to napi_define_class: class methods get a receiver check in the engine,
  // which would reject a foreign `this` with a TypeError before napi_unwrap can report it.
  constexpr auto METHOD_ATTRIBUTES =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  napi_value constructor = nullptr;
  napi_value prototype = nullptr;
  napi_value embed_function = nullptr;
  napi_value query_embed_function = nullptr;
  // From here `status` carries through a chain in which each step runs only while it is napi_ok.
  // The first failure skips the rest, and its code reaches the check at the end.
  napi_status status = napi_define_class(env, "Vesk", NAPI_AUTO_LENGTH, construct, nullptr, 0, nullptr, &constructor);
  if (status == napi_ok) status = napi_get_named_property(env, constructor, "prototype", &prototype);
  if (status == napi_ok) status = napi_create_function(env, "embed", NAPI_AUTO_LENGTH, embed, nullptr, &embed_function);
  if (status == napi_ok) {
    status = napi_create_function(env, "queryEmbed", NAPI_AUTO_LENGTH, query_embed, nullptr, &query_embed_function);
  }
  if (status == napi_ok) {
    // The ready-made functions go in the value slot, with method, getter and setter null, which
    // makes them plain data properties.
    const napi_property_descriptor methods[] = {
        {"embed", nullptr, nullptr, nullptr, nullptr, embed_function, METHOD_ATTRIBUTES, nullptr},
        {"queryEmbed", nullptr, nullptr, nullptr, nullptr, query_embed_function, METHOD_ATTRIBUTES, nullptr},
    };
    status = napi_define_properties(env, prototype, std::size(methods), methods);
  }
  if (status != napi_ok) return napi_failure(status, REGISTRATION_FAILED);
  return constructor;
}

}  // namespace vesk::binding
