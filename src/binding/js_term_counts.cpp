/*
 * Counts the terms of JavaScript texts through two entries that share one writer: a synchronous
 * callback that hands all texts to count_terms at once, and a record for the Promise form, whose
 * compute function goes text by text so that it can stop and report in between.
 */
#include "binding/js_term_counts.h"

#include <cstdint>
#include <string>
#include <utility>

#include "binding/async_call.h"
#include "binding/callback_guard.h"
#include "binding/method_call.h"
#include "binding/read_texts.h"
#include "binding/write_results.h"
#include "model/run_control.h"

namespace vesk::binding {

napi_value term_counts(napi_env env, napi_callback_info info) {
  return guard_callback(env, [&]() -> BindingResult<napi_value> {
    auto call = read_method_call(env, info, VeskCheck::TypeTag);
    if (!call) return forward_error(std::move(call));
    auto texts = read_texts(env, call->argument);
    if (!texts) return forward_error(std::move(texts));
    auto counted = count_terms(*call->native->model, *texts);
    if (!counted) return generic_failure(std::move(counted).error());
    return write_term_counts(env, *counted);
  });
}

namespace {

// Texts counted between two looks at the control.
constexpr size_t CANCEL_CHECK_EVERY = 64;

Result<std::vector<TermCounts>> compute_term_counts(const VeskModel& model, const std::vector<std::string>& texts,
                                                    RunControl& control, const DocumentProgress& progress) {
  std::vector<TermCounts> all;
  all.reserve(texts.size());
  for (const std::string& text : texts) {
    // With 130 texts the control is looked at before the texts at 0, 64 and 128, so a call
    // cancelled before it starts counts nothing.
    if (all.size() % CANCEL_CHECK_EVERY == 0 && control.cancelled()) return fail(CANCELLED_MESSAGE);
    auto counted = count_text_terms(model, text);
    if (!counted) return forward_error(std::move(counted));
    all.push_back(std::move(*counted));
    // The same 130 texts give reports of 64 and 128; the closing report is left to
    // ProgressBridge::finish.
    if (progress && all.size() % CANCEL_CHECK_EVERY == 0) progress(all.size());
  }
  return all;
}

}  // namespace

const AsyncMethod<std::vector<TermCounts>> TERM_COUNTS_ASYNC{"termCountsAsync", compute_term_counts, write_term_counts};

}  // namespace vesk::binding
