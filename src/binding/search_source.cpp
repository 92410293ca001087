/*
 * Answers the search core's requests for rows, chunks, documents, terms and ids by calling
 * functions of a JavaScript object and checking the shape of what they return. Each request builds
 * its argument, goes through call(), and has its result unpacked with the read_ helpers. Rows and
 * chunks come back as views of the JavaScript buffers' memory, while document entries, terms and
 * ids are copied out. A failure takes two forms: failed() keeps the full binding error in failure_
 * and returns an Error with its text, which callers then pass on with forward_error, without
 * recording it twice.
 */
#include "binding/search_source.h"

#include <string_view>
#include <utility>

#include "binding/search_values.h"

namespace vesk::binding {

namespace {

// Appends to `out` the `count` chunks of `run` whose sizes `sizes` lists: decimal numbers of at
// most ten digits joined by commas. False unless they are exactly the run's bytes.
bool split_run(std::span<const std::uint8_t> run, std::string_view sizes, std::uint32_t count,
               std::vector<std::span<const std::uint8_t>>& out) {
  // With sizes "3,5", count 2 and a run of 8 bytes, this yields bytes 0 to 2 and 3 to 7. A count
  // of 0 passes only with an empty list and an empty run.
  std::size_t at = 0;
  std::size_t read = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The end test comes before sizes[read++], so a list that stops early is not indexed past its
    // last character.
    if (i > 0 && (read == sizes.size() || sizes[read++] != ',')) return false;
    const std::size_t digits_from = read;
    std::size_t size = 0;
    // An eleventh digit is left unread, and then fails as a missing comma or as leftover text.
    for (; read < sizes.size() && sizes[read] >= '0' && sizes[read] <= '9' && read - digits_from < 10; ++read)
      size = size * 10 + static_cast<std::size_t>(sizes[read] - '0');
    // at never exceeds run.size(), so the subtraction cannot wrap. An empty entry, as in "3,,5",
    // is refused here too.
    if (read == digits_from || run.size() - at < size) return false;
    out.push_back(run.subspan(at, size));
    at += size;
  }
  // Sizes "3,4" for a run of 8 bytes stop with at at 7 and are refused.
  return read == sizes.size() && at == run.size();
}

}  // namespace

// Records the error and returns the core's form of it. The message is copied out before error is
// moved into failure_. A pending JavaScript exception comes with an empty message, so a general
// text stands in for it here, while failure_ keeps the PendingException status.
Failure<Error> JsIndexSource::failed(BindingError error) {
  std::string message = error.message.empty() ? "the index source failed" : error.message;
  failure_ = std::move(error);
  return fail(std::move(message));
}

Result<napi_value> JsIndexSource::call(Function which, std::span<napi_value> arguments) {
  // Indexed by Function, so the names must stay in the order of that enum.
  static constexpr const char* kNames[kFunctions] = {"term", "chunks", "document", "terms", "ids"};
  const char* name = kNames[which];
  if (functions_[which] == nullptr) {
    auto function = read_field(env_, source_, name);
    if (!function) return failed(std::move(function).error());
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env_, *function, &type) != napi_ok || type != napi_function) {
      return failed(BindingError{
          ErrorStatus::FunctionExpected, std::string("the index source's ") + name + " must be a function", {}});
    }
    // The handle is kept once its type is checked, so replacing the property on the source later
    // has no effect on this instance.
    functions_[which] = *function;
  }
  napi_value result = nullptr;
  // The source object is passed as the receiver, so its functions can use this.
  const napi_status status =
      napi_call_function(env_, source_, functions_[which], arguments.size(), arguments.data(), &result);
  if (status != napi_ok) return failed(pending_or(env_, status, name));
  return result;
}

Result<std::optional<search::TermRows>> JsIndexSource::term(std::uint32_t term) {
  napi_value argument = nullptr;
  // The term's bits are kept and read as signed: 4294967295 is passed as -1. terms() converts the
  // other way.
  if (napi_create_int32(env_, static_cast<std::int32_t>(term), &argument) != napi_ok) {
    return failed(BindingError{ErrorStatus::GenericFailure, "Failed to create a number", {}});
  }
  auto result = call(kTerm, argument);
  if (!result) return forward_error(std::move(result));
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, *result, &type) != napi_ok) return failed(pending_or(env_, napi_generic_failure, "term"));
  // Null is a valid answer and not a failure: a successful result holding an empty optional.
  if (type == napi_null || type == napi_undefined) return std::optional<search::TermRows>{};
  bool is_array = false;
  std::uint32_t length = 0;
  // Element 0 must exist for the df, so an empty array is refused; [df] alone passes and gives no
  // rows.
  if (napi_is_array(env_, *result, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env_, *result, &length) != napi_ok || length == 0) {
    return failed(
        BindingError{ErrorStatus::InvalidArg, "the index source's term() must give null or [df, ...rows]", {}});
  }
  search::TermRows rows;
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(env_, *result, i, &element) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "term"));
    if (i == 0) {
      auto df = read_number(env_, element, "a term's df");
      if (!df) return failed(std::move(df).error());
      rows.df = *df;
      continue;
    }
    auto row = row_of(element);
    // row_of() has already recorded the failure through failed().
    if (!row) return forward_error(std::move(row));
    rows.rows.push_back(*row);
  }
  // The comparison is negated so that NaN, which read_number() lets through, is refused as well.
  if (!(rows.df >= 1)) return failed(BindingError{ErrorStatus::InvalidArg, "a term's df must be at least 1", {}});
  return std::optional<search::TermRows>{std::move(rows)};
}

// Tells the two forms of a row apart by whether the element is an array. Either way the bytes are
// a view, valid only while the JavaScript buffer behind them lives.
Result<search::TermRow> JsIndexSource::row_of(napi_value element) {
  bool is_array = false;
  if (napi_is_array(env_, element, &is_array) != napi_ok) return failed(pending_or(env_, napi_generic_failure, "term"));
  if (!is_array) {
    auto bytes = read_bytes(env_, element, "a posting row");
    if (!bytes) return failed(std::move(bytes).error());
    return search::TermRow{*bytes, false, 0};
  }
  std::uint32_t length = 0;
  napi_value directory = nullptr;
  napi_value first = nullptr;
  if (napi_get_array_length(env_, element, &length) != napi_ok || length != 2 ||
      napi_get_element(env_, element, 0, &directory) != napi_ok ||
      napi_get_element(env_, element, 1, &first) != napi_ok) {
    return failed(
        BindingError{ErrorStatus::InvalidArg, "a split posting row must be given as [directory, first chunk]", {}});
  }
  auto bytes = read_bytes(env_, directory, "a posting row's directory");
  if (!bytes) return failed(std::move(bytes).error());
  auto number = read_number(env_, first, "a row's first chunk");
  if (!number) return failed(std::move(number).error());
  // Chunks are numbered by integers that a double holds exactly.
  if (!(*number >= 0 && *number <= 9007199254740991.0) ||
      *number != static_cast<double>(static_cast<std::int64_t>(*number))) {
    return failed(BindingError{ErrorStatus::InvalidArg, "a row's first chunk must be a whole number", {}});
  }
  // The range test has to come before any cast, because converting NaN or a double outside the
  // int64 range is undefined. Comparing with the value cast back then refuses fractions: 2.5
  // becomes 2 and differs.
  return search::TermRow{*bytes, true, static_cast<std::int64_t>(*number)};
}

// Accepts both forms of the answer and returns exactly count views in the order asked for, or
// fails.
Result<std::vector<std::span<const std::uint8_t>>> JsIndexSource::chunks(std::int64_t first, std::uint32_t count) {
  napi_value arguments[2] = {nullptr, nullptr};
  // The first number goes as a double because it may exceed 32 bits; row_of() admits values up to
  // the largest integer below which doubles are exact.
  if (napi_create_double(env_, static_cast<double>(first), &arguments[0]) != napi_ok ||
      napi_create_uint32(env_, count, &arguments[1]) != napi_ok) {
    return failed(BindingError{ErrorStatus::GenericFailure, "Failed to create a number", {}});
  }
  auto result = call(kChunks, arguments);
  if (!result) return forward_error(std::move(result));
  auto malformed = [this] {
    return failed(BindingError{ErrorStatus::InvalidArg,
                               "the index source's chunks() must give the chunks asked for, as Buffers or [run, sizes]",
                               {}});
  };
  bool is_array = false;
  std::uint32_t length = 0;
  if (napi_is_array(env_, *result, &is_array) != napi_ok ||
      (is_array && napi_get_array_length(env_, *result, &length) != napi_ok))
    return failed(pending_or(env_, napi_generic_failure, "chunks"));
  if (!is_array) return malformed();
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(count);
  napi_value second = nullptr;
  napi_valuetype second_type = napi_undefined;
  // An array of length 2 may be [run, sizes] or two chunks, so the type of its second element
  // decides. For other lengths second_type stays undefined and the array is read as one Buffer per
  // chunk.
  if (length == 2 &&
      (napi_get_element(env_, *result, 1, &second) != napi_ok || napi_typeof(env_, second, &second_type) != napi_ok))
    return failed(pending_or(env_, napi_generic_failure, "chunks"));
  if (second_type == napi_string) {
    napi_value first_value = nullptr;
    if (napi_get_element(env_, *result, 0, &first_value) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "chunks"));
    auto run = read_bytes(env_, first_value, "a run of chunks");
    if (!run) return failed(std::move(run).error());
    // At most ten digits and a comma a chunk: a longer list cannot be the sizes asked for.
    std::size_t text_length = 0;
    // With a null buffer the call gives just the length, which is checked before sizes_ grows. For
    // 3 chunks the limit is 33 characters.
    if (napi_get_value_string_latin1(env_, second, nullptr, 0, &text_length) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "chunks"));
    if (text_length > std::size_t{count} * 11) return malformed();
    // The extra character is for the terminating null that Node-API writes; the view passed to
    // split_run() leaves it out.
    sizes_.resize(text_length + 1);
    if (napi_get_value_string_latin1(env_, second, sizes_.data(), sizes_.size(), &text_length) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "chunks"));
    if (!split_run(*run, std::string_view(sizes_.data(), text_length), count, out)) return malformed();
    return out;
  }
  // Reached when the second element is not a string, so the array itself must have one element per
  // chunk.
  if (length != count) return malformed();
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(env_, *result, i, &element) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "chunks"));
    auto bytes = read_bytes(env_, element, "a chunk");
    if (!bytes) return failed(std::move(bytes).error());
    out.push_back(*bytes);
  }
  return out;
}

Result<search::StoredDocument> JsIndexSource::document(std::uint32_t doc) {
  napi_value argument = nullptr;
  if (napi_create_uint32(env_, doc, &argument) != napi_ok) {
    return failed(BindingError{ErrorStatus::GenericFailure, "Failed to create a number", {}});
  }
  auto result = call(kDocument, argument);
  if (!result) return forward_error(std::move(result));
  napi_value entries = nullptr;
  napi_value length = nullptr;
  bool is_array = false;
  // The array's length is not tested: a missing element reads as undefined, which read_bytes() or
  // read_number() then refuses.
  if (napi_is_array(env_, *result, &is_array) != napi_ok || !is_array ||
      napi_get_element(env_, *result, 0, &entries) != napi_ok ||
      napi_get_element(env_, *result, 1, &length) != napi_ok) {
    return failed(
        BindingError{ErrorStatus::InvalidArg, "the index source's document() must give [entries, length]", {}});
  }
  auto bytes = read_bytes(env_, entries, "a document's entries");
  if (!bytes) return failed(std::move(bytes).error());
  auto words = read_number(env_, length, "a document's length");
  if (!words) return failed(std::move(words).error());
  // The entries are copied here, so the stored document does not depend on the JavaScript buffer,
  // unlike rows and chunks.
  return search::StoredDocument{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), *words};
}

Result<napi_value> JsIndexSource::call_with(Function which, std::span<const std::uint32_t> numbers) {
  // The numbers are copied into a new ArrayBuffer, so the JavaScript function cannot alter the
  // caller's span. Three numbers make 12 bytes, and so 3 elements of 4.
  auto list = make_typed_array(env_, napi_uint32_array,
                               std::span(reinterpret_cast<const std::uint8_t*>(numbers.data()), numbers.size() * 4), 4);
  if (!list) return failed(std::move(list).error());
  return call(which, *list);
}

Result<std::vector<std::uint32_t>> JsIndexSource::terms(std::span<const std::uint32_t> numbers) {
  auto result = call_with(kTerms, numbers);
  if (!result) return forward_error(std::move(result));
  auto terms = read_int32s(env_, *result, "the terms of term numbers");
  if (!terms) return failed(std::move(terms).error());
  // Results are matched to numbers by position, so a list of another length cannot be used.
  if (terms->size() != numbers.size()) {
    return failed(
        BindingError{ErrorStatus::InvalidArg, "the index source's terms() must give one term per number", {}});
  }
  // Each int32 becomes the uint32 with the same bits, -1 giving 4294967295, as term() expects its
  // argument.
  return std::vector<std::uint32_t>(terms->begin(), terms->end());
}

Result<std::vector<std::u16string>> JsIndexSource::ids(std::span<const std::uint32_t> docs) {
  auto result = call_with(kIds, docs);
  if (!result) return forward_error(std::move(result));
  bool is_array = false;
  std::uint32_t length = 0;
  // No documents need an empty array in answer; null is refused even then.
  if (napi_is_array(env_, *result, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env_, *result, &length) != napi_ok || length != docs.size()) {
    return failed(BindingError{ErrorStatus::InvalidArg, "the index source's ids() must give one id per document", {}});
  }
  std::vector<std::u16string> out;
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(env_, *result, i, &element) != napi_ok)
      return failed(pending_or(env_, napi_generic_failure, "ids"));
    // A non-string id fails the whole request, so no partial list is returned.
    auto id = read_utf16(env_, element, "an id");
    if (!id) return failed(std::move(id).error());
    out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace vesk::binding
