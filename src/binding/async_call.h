// The native half of the Promise methods of Vesk (embedAsync, queryEmbedAsync, ...); the
// JavaScript entry (lib/native/promise_methods.js) reads their options, wires the
// AbortSignal and makes the Promise the caller gets.
//
// A call `method(texts)` fetches `this` and the texts exactly as the synchronous methods
// do and returns the call, not started yet: an object with two methods.
// - start(report) queues the computation as Node-API async work on the libuv pool and
//   returns a Promise of its result. `report`, undefined or a function that does not
//   throw, gets `(done, total)` as ProgressBridge delivers it, the last report just
//   before the Promise resolves.
// - cancel() cancels the computation and rejects the Promise at once; the computation's
//   own outcome is then dropped.
// The computation holds its own owner of the model, so a Vesk object collected meanwhile
// is harmless; a terminated worker cancels the computations it waits for.
//
// Thread-safety: prepare_async_call, start, cancel and the result writers run on the
// environment's JavaScript thread; AsyncJob::run runs on a pool thread and touches nothing
// of Node-API.
#pragma once

#include <node_api.h>

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/binding_error.h"
#include "model/run_control.h"
#include "model/vesk_model.h"
#include "scoring/document_terms.h"
#include "vesk/result.h"

namespace vesk::binding {

// The part of one call that differs between methods.
class AsyncJob {
 public:
  virtual ~AsyncJob() = default;
  // On a pool thread, once. Never throws. `control` is cancelled, from the JavaScript
  // thread, when the call is cancelled or the call's worker is being terminated.
  // `progress` (may be empty) is told the texts done after each step.
  virtual void run(RunControl& control, const DocumentProgress& progress) noexcept = 0;
  // On the JavaScript thread after run: the value to resolve with, or the error.
  virtual BindingResult<napi_value> settle(napi_env env) = 0;
};

using JobFactory = std::function<std::unique_ptr<AsyncJob>(std::shared_ptr<const VeskModel>, std::vector<std::string>)>;

// The body of a Promise method's native callback; `name` names the async work's resource.
napi_value prepare_async_call(napi_env env, napi_callback_info info, const char* name, const JobFactory& make_job);

// One asynchronous method: a computation over the model and the texts, and the writer
// of its result.
template <typename T>
struct AsyncMethod {
  using Value = T;
  const char* name;
  Result<T> (*compute)(const VeskModel& model, const std::vector<std::string>& texts, RunControl& control,
                       const DocumentProgress& progress);
  BindingResult<napi_value> (*write)(napi_env env, const T& value);
};

namespace detail {

template <typename T>
class MethodJob final : public AsyncJob {
 public:
  MethodJob(const AsyncMethod<T>& method, std::shared_ptr<const VeskModel> model, std::vector<std::string> texts)
      : method_(method), model_(std::move(model)), texts_(std::move(texts)) {}

  void run(RunControl& control, const DocumentProgress& progress) noexcept override {
    try {
      outcome_.emplace(method_.compute(*model_, texts_, control, progress));
    } catch (const std::bad_alloc&) {
      thrown_ = "Out of memory";
    } catch (const std::exception& exception) {
      try {
        thrown_ = exception.what();
      } catch (...) {
        thrown_ = "Out of memory";
      }
    } catch (...) {
      thrown_ = "Native error";
    }
    texts_.clear();
    texts_.shrink_to_fit();
  }

  BindingResult<napi_value> settle(napi_env env) override {
    if (!outcome_) return generic_failure(thrown_.empty() ? "Native error" : thrown_);
    if (!*outcome_) return generic_failure(std::move(*outcome_).error());
    return method_.write(env, outcome_->value());
  }

 private:
  const AsyncMethod<T>& method_;
  std::shared_ptr<const VeskModel> model_;
  std::vector<std::string> texts_;
  std::optional<Result<T>> outcome_;
  std::string thrown_;
};

}  // namespace detail

// The native callback of `METHOD`, a constant: the table row of one Promise method.
template <const auto& METHOD>
napi_value async_method(napi_env env, napi_callback_info info) {
  using T = typename std::remove_cvref_t<decltype(METHOD)>::Value;
  return prepare_async_call(
      env, info, METHOD.name, [](std::shared_ptr<const VeskModel> model, std::vector<std::string> texts) {
        return std::unique_ptr<AsyncJob>(new detail::MethodJob<T>(METHOD, std::move(model), std::move(texts)));
      });
}

}  // namespace vesk::binding
