/*
 * Creates the three functions first and attaches them to the prototype with one
 * napi_define_properties call, so a failed creation leaves the prototype untouched.
 */
#include "binding/word_methods.h"

#include <iterator>

#include "binding/js_explain.h"
#include "binding/js_term_counts.h"

namespace vesk::binding {

napi_status define_word_methods(napi_env env, napi_value prototype) {
  constexpr auto ATTRIBUTES = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  // Plain functions rather than class methods, for the same reason as embed: a foreign
  // `this` must reach napi_unwrap.
  napi_value term_counts_function = nullptr;
  napi_value explain_function = nullptr;
  napi_value term_counts_async_function = nullptr;
  napi_status status =
      napi_create_function(env, "termCounts", NAPI_AUTO_LENGTH, term_counts, nullptr, &term_counts_function);
  // Runs only while status is napi_ok, so the status of the first failed creation is the one
  // returned.
  if (status == napi_ok) {
    status = napi_create_function(env, "explain", NAPI_AUTO_LENGTH, explain, nullptr, &explain_function);
  }
  if (status == napi_ok) {
    status = napi_create_function(env, "termCountsAsync", NAPI_AUTO_LENGTH, term_counts_async, nullptr,
                                  &term_counts_async_function);
  }
  if (status != napi_ok) return status;
  // Each function sits in the value slot with the method, getter and setter slots null, which
  // makes a plain data property; ATTRIBUTES then applies to it as given.
  const napi_property_descriptor methods[] = {
      {"termCounts", nullptr, nullptr, nullptr, nullptr, term_counts_function, ATTRIBUTES, nullptr},
      {"explain", nullptr, nullptr, nullptr, nullptr, explain_function, ATTRIBUTES, nullptr},
      {"termCountsAsync", nullptr, nullptr, nullptr, nullptr, term_counts_async_function, ATTRIBUTES, nullptr},
  };
  return napi_define_properties(env, prototype, std::size(methods), methods);
}

}  // namespace vesk::binding
